// The mean row variance as an operator (see row_variance.h): the ATen reference, the CPU kernel,
// and an Autograd kernel that refuses a gradient.
#include "kernels/row_variance.h"

#include "kernels/op_support.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrel::kernels {
namespace {

// Rows per block of the CPU kernel.
constexpr int64_t kBlockRows = 64;

// The sum of all squared deviations from their rows' means, over rows * (S - 1).
at::Tensor reference(const at::Tensor& t) {
  const int64_t S = t.dim() == 0 ? 1 : t.size(-1);
  const at::Tensor centered = t - t.mean(-1, /*keepdim=*/true);
  return (centered * centered).sum() / static_cast<double>((t.numel() / std::max<int64_t>(S, 1)) * (S - 1));
}

// One row's squared deviations from its mean, each pass in kLanes independent sums (so that the
// additions need not wait for one another) added in lane order.
constexpr int64_t kLanes = 8;

template <typename T>
double squared_deviations(const T* row, int64_t S) {
  double lanes[kLanes] = {};
  const int64_t whole = S - S % kLanes;
  for (int64_t j = 0; j < whole; j += kLanes) {
    for (int64_t k = 0; k < kLanes; ++k) lanes[k] += static_cast<double>(row[j + k]);
  }
  for (int64_t j = whole; j < S; ++j) lanes[j - whole] += static_cast<double>(row[j]);
  double mean = 0.0;
  for (double lane : lanes) mean += lane;
  mean /= static_cast<double>(S);
  std::fill(lanes, lanes + kLanes, 0.0);
  for (int64_t j = 0; j < whole; j += kLanes) {
    for (int64_t k = 0; k < kLanes; ++k) {
      const double d = static_cast<double>(row[j + k]) - mean;
      lanes[k] += d * d;
    }
  }
  for (int64_t j = whole; j < S; ++j) {
    const double d = static_cast<double>(row[j]) - mean;
    lanes[j - whole] += d * d;
  }
  double sum = 0.0;
  for (double lane : lanes) sum += lane;
  return sum;
}

at::Tensor cpu(const at::Tensor& t) {
  if (t.scalar_type() != at::kFloat && t.scalar_type() != at::kDouble) return reference(t);
  const at::Tensor x = t.contiguous();
  const int64_t S = x.dim() == 0 ? 1 : x.size(-1);
  const int64_t rows = S == 0 ? 0 : x.numel() / S;
  at::Tensor out = at::empty({}, x.options());
  AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "mean_row_variance", [&] {
    const scalar_t* data = x.data_ptr<scalar_t>();
    const int64_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    std::vector<double> partial(static_cast<size_t>(blocks), 0.0);
    const auto run = [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b) {
        const int64_t last = std::min(rows, (b + 1) * kBlockRows);
        double sum = 0.0;
        for (int64_t r = b * kBlockRows; r < last; ++r) sum += squared_deviations(data + r * S, S);
        partial[static_cast<size_t>(b)] = sum;
      }
    };
    if (x.numel() < kSerialElements) {
      run(0, blocks);
    } else {
      at::parallel_for(0, blocks, 1, run);
    }
    double total = 0.0;
    for (double p : partial) total += p;
    // A variance beyond the dtype's range becomes infinite, as the dtype's own sum would.
    const double count = static_cast<double>(rows) * static_cast<double>(S - 1);
    *out.data_ptr<scalar_t>() = static_cast<scalar_t>(total / count);
  });
  return out;
}

}  // namespace

at::Tensor mean_row_variance(const at::Tensor& t) {
  static auto op = kestrel_op<at::Tensor(const at::Tensor&)>("kestrel::mean_row_variance");
  return op.call(t);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("mean_row_variance(Tensor t) -> Tensor");
  m.def("mean_row_variance_reference(Tensor t) -> Tensor");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) { m.impl("mean_row_variance", &cpu); }

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) { m.impl("mean_row_variance", &reference); }

// A statistic: a graph through it is refused when its backward runs.
TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("mean_row_variance", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) { m.impl("mean_row_variance_reference", &reference); }

}  // namespace kestrel::kernels
