// torch.ops.kestrel.dance_kl (see dance_kl.h): the composition, the CPU's rows and an Autograd
// kernel that refuses a gradient.
#include "kernels/dance_kl.h"

#include "kernels/op_support.h"
#include "kernels/row_lanes.h"

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace kestrel::kernels {
namespace {

using namespace lanes;

constexpr double kFloor = 1e-08;  // under the probabilities' logarithms
constexpr int64_t kBlockRows = 64;

at::Tensor reference(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  const at::Tensor p = at::softmax(fast / temperature, -1);
  const at::Tensor q = at::softmax(slow / temperature, -1);
  const at::Tensor log_p = at::log(p + kFloor);
  const at::Tensor log_q = at::log(q + kFloor);
  return 0.5 * ((p - q) * (log_p - log_q)).sum(-1).mean();
}

// float32 inputs of one shape with at least one dimension, in host memory.
bool dance_kl_fused_covers(const at::Tensor& fast, const at::Tensor& slow) {
  return fast.device().is_cpu() && slow.device().is_cpu() && fast.layout() == at::kStrided &&
         slow.layout() == at::kStrided && fast.scalar_type() == at::kFloat && slow.scalar_type() == at::kFloat &&
         fast.dim() > 0 && fast.sizes() == slow.sizes();
}

// One row's probabilities: the tempered scores' exponentials less their maximum, times the
// reciprocal of their sum, as the library's softmax takes them.
KESTREL_INLINE void probabilities(const float* x, float t, float* p, int64_t V) {
  for (int64_t j = 0; j < V; ++j) p[j] = x[j] / t;
  const float top = row_max(p, V);
  const float scale = 1.0f / exp_row(p, top, p, V);
  for (int64_t j = 0; j < V; ++j) p[j] *= scale;
}

struct Blocks {
  const float* fast;
  const float* slow;
  float t;
  int64_t V, rows;
  double* sums;  // per block of kBlockRows rows

  KESTREL_INLINE void run(int64_t first, int64_t last) const {
    std::vector<float> scratch(static_cast<size_t>(2 * V));
    float* p = scratch.data();
    float* q = p + V;
    for (int64_t b = first; b < last; ++b) {
      double block = 0.0;
      for (int64_t i = b * kBlockRows, end = std::min(rows, (b + 1) * kBlockRows); i < end; ++i) {
        probabilities(fast + i * V, t, p, V);
        probabilities(slow + i * V, t, q, V);
        Floats acc = Floats{};
        for (int64_t j = 0; j < V; j += kLanes) {
          const int64_t n = std::min<int64_t>(kLanes, V - j);
          // The lanes past the row's end hold equal probabilities: they add 0.
          const Floats pv = n == kLanes ? load(p + j) : load_part(p + j, n, 0.0f);
          const Floats qv = n == kLanes ? load(q + j) : load_part(q + j, n, 0.0f);
          acc += (pv - qv) * (log_normal(pv + static_cast<float>(kFloor)) - log_normal(qv + static_cast<float>(kFloor)));
        }
        double row = 0.0;
        for (int64_t k = 0; k < kLanes; ++k) row += static_cast<double>(acc[k]);
        block += row;
      }
      sums[b] = block;
    }
  }
};

at::Tensor cpu(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  if (!dance_kl_fused_covers(fast, slow)) return reference(fast, slow, temperature);
  const at::Tensor f = fast.contiguous(), s = slow.contiguous();
  const int64_t V = f.size(-1);
  const int64_t rows = c10::multiply_integers(f.sizes().slice(0, f.dim() - 1));
  at::Tensor out = at::empty({}, f.options());
  // A mean over no rows is NaN; rows without classes add 0.
  if (rows == 0) return out.fill_(std::numeric_limits<double>::quiet_NaN());
  if (V == 0) return out.zero_();
  const int64_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<double> sums(static_cast<size_t>(blocks), 0.0);
  const Blocks body{f.data_ptr<float>(), s.data_ptr<float>(), static_cast<float>(temperature), V, rows, sums.data()};
  run_lanes(body, blocks, 1, f.numel() < kSerialElements);
  double total = 0.0;
  for (double b : sums) total += b;
  *out.data_ptr<float>() = static_cast<float>(0.5 * (total / static_cast<double>(rows)));
  return out;
}

}  // namespace

at::Tensor dance_kl(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  static auto handle = kestrel_op<at::Tensor(const at::Tensor&, const at::Tensor&, double)>("kestrel::dance_kl");
  return handle.call(fast, slow, temperature);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("dance_kl(Tensor fast, Tensor slow, float temperature) -> Tensor");
  m.def("dance_kl_reference(Tensor fast, Tensor slow, float temperature) -> Tensor");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) { m.impl("dance_kl", &cpu); }

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) { m.impl("dance_kl", &reference); }

// A reading: a graph through it is refused when its backward runs.
TORCH_LIBRARY_IMPL(kestrel, Autograd, m) { m.impl("dance_kl", torch::autograd::autogradNotImplementedFallback()); }

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) { m.impl("dance_kl_reference", &reference); }

}  // namespace kestrel::kernels
