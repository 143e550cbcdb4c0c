// torch.ops.kestrel.symmetric_kl: the bounded symmetric KL divergence (see symmetric_kl.h).
//
// On the CPU the rows of both inputs (of one shape, any floating dtype, taken in float32) run in
// one pass a row: the tempered scores, their maximum and the log of their exponentials' sum, the
// clamped log-probabilities and their exponentials on eight lanes, and the row's sum, added in
// double precision in blocks of rows (the same sum on any thread count). The backward recomputes a
// row the same way and writes both gradients. Up to a million elements the rows stay on one
// thread. Everything else, and every other device, takes the composition.
#include "kernels/symmetric_kl.h"

#include "kernels/op_support.h"
#include "kernels/row_lanes.h"

#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace {

using namespace lanes;

constexpr double kMinTemperature = 1e-6;
constexpr double kLogFloor = -30.0;
constexpr double kLogCeiling = 30.0;
constexpr int64_t kBlockRows = 64;

// max(temperature, 1e-6) with the interpreter's argument order: a NaN temperature passes.
double effective_temperature(double temperature) {
  return kMinTemperature > temperature ? kMinTemperature : temperature;
}

// The clamped log-probabilities of both inputs, in float32.
std::array<at::Tensor, 2> clamped_log_probs(const at::Tensor& fast, const at::Tensor& slow, double t) {
  return {at::log_softmax(converted(fast, fast.device(), at::kFloat) / t, -1).clamp(kLogFloor, kLogCeiling),
          at::log_softmax(converted(slow, slow.device(), at::kFloat) / t, -1).clamp(kLogFloor, kLogCeiling)};
}

// The composition: the quotient, the clamped log-probabilities and the rows' sums of
// (p - q)(log p - log q), halved and averaged over the rows.
at::Tensor composite(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  const auto [lp, lq] = clamped_log_probs(fast, slow, effective_temperature(temperature));
  const at::Tensor rows = ((lp.exp() - lq.exp()) * (lp - lq)).sum(-1);
  // No rows means no disagreement: 0, not the NaN of a mean over nothing.
  return 0.5 * (rows.numel() == 0 ? rows.sum() : rows.mean());
}

// ---------------------------------------------------------------------------------------------
// CPU

// Inputs of one shape with at least one dimension, floating, in host memory.
bool symmetric_kl_fused_covers(const at::Tensor& fast, const at::Tensor& slow) {
  return fast.device().is_cpu() && slow.device().is_cpu() && fast.layout() == at::kStrided &&
         slow.layout() == at::kStrided && at::isFloatingType(fast.scalar_type()) &&
         at::isFloatingType(slow.scalar_type()) && fast.dim() > 0 && fast.sizes() == slow.sizes();
}

at::Tensor float_rows(const at::Tensor& t) { return converted(t, t.device(), at::kFloat).contiguous(); }

KESTREL_INLINE Floats clamp_log(const Floats& x) {
  const Floats floor = splat(static_cast<float>(kLogFloor)), ceiling = splat(static_cast<float>(kLogCeiling));
  const Floats low = x < floor ? floor : x;  // NaN passes both comparisons
  return low > ceiling ? ceiling : low;
}

// |x| on every lane (NaN stays NaN).
KESTREL_INLINE Floats magnitude(const Floats& x) {
  return reinterpret_cast<Floats>(reinterpret_cast<Ints>(x) & 0x7fffffff);
}

// x where the mask is set, 0 elsewhere.
KESTREL_INLINE Floats where_set(const Ints& mask, const Floats& x) {
  return reinterpret_cast<Floats>(reinterpret_cast<Ints>(x) & mask);
}

// One row of one input: the tempered scores (in `scores`), their maximum and the log of the sum
// of their exponentials less the maximum (`exps` is scratch).
struct RowLogSoftmax {
  float top, log_sum;
};

KESTREL_INLINE RowLogSoftmax tempered(const float* x, float t, float* scores, float* exps, int64_t V) {
  for (int64_t j = 0; j < V; ++j) scores[j] = x[j] / t;
  const float top = row_max(scores, V);
  const float sum = exp_row(scores, top, exps, V);
  return {top, std::log(sum)};
}

// The clamped log-probability of lanes of scores, and the unclamped one in `raw`.
KESTREL_INLINE Floats log_prob(const float* scores, const RowLogSoftmax& r, Floats& raw) {
  raw = (load(scores) - r.top) - r.log_sum;
  return clamp_log(raw);
}

KESTREL_INLINE Floats log_prob_part(const float* scores, int64_t n, const RowLogSoftmax& r, Floats& raw) {
  raw = (load_part(scores, n, 0.0f) - r.top) - r.log_sum;
  return clamp_log(raw);
}

// Scratch for two rows of V scores and their exponentials.
struct Scratch {
  std::vector<float> data;
  explicit Scratch(int64_t V) : data(static_cast<size_t>(4 * V + kLanes)) {}
  float* at(int k, int64_t V) { return data.data() + k * V; }
};

struct ForwardRows {
  const float* fast;
  const float* slow;
  float t;
  int64_t V;
  double* row_sums;  // per block of kBlockRows rows

  KESTREL_INLINE void run(int64_t first_block, int64_t last_block, int64_t rows) const {
    Scratch scratch(V);
    float *sp = scratch.at(0, V), *ep = scratch.at(1, V), *sq = scratch.at(2, V), *eq = scratch.at(3, V);
    for (int64_t b = first_block; b < last_block; ++b) {
      double block_sum = 0.0;
      for (int64_t i = b * kBlockRows, end = std::min(rows, (b + 1) * kBlockRows); i < end; ++i) {
        const RowLogSoftmax rp = tempered(fast + i * V, t, sp, ep, V);
        const RowLogSoftmax rq = tempered(slow + i * V, t, sq, eq, V);
        Floats acc = Floats{};
        Floats raw;
        int64_t j = 0;
        for (; j + kLanes <= V; j += kLanes) {
          const Floats lp = log_prob(sp + j, rp, raw), lq = log_prob(sq + j, rq, raw);
          // The two factors share their sign; their magnitudes keep a rounding from making it negative.
          acc += magnitude(exp_nonpositive(lp) - exp_nonpositive(lq)) * magnitude(lp - lq);
        }
        if (j < V) {
          const Floats lp = log_prob_part(sp + j, V - j, rp, raw), lq = log_prob_part(sq + j, V - j, rq, raw);
          Floats term = magnitude(exp_nonpositive(lp) - exp_nonpositive(lq)) * magnitude(lp - lq);
          for (int64_t k = V - j; k < kLanes; ++k) term[k] = 0.0f;
          acc += term;
        }
        double row = 0.0;
        for (int64_t k = 0; k < kLanes; ++k) row += static_cast<double>(acc[k]);
        block_sum += row;
      }
      row_sums[b] = block_sum;
    }
  }
};

// Rows of both inputs for the backward: d fast and d slow of c * the row's sum, c the incoming
// gradient's share of a row.
struct BackwardRows {
  const float* fast;
  const float* slow;
  float t, c;
  int64_t V;
  float* d_fast;  // null when not wanted
  float* d_slow;

  // The gradients of the clamped log-probabilities of lanes [j, j + n), into gp and gq.
  KESTREL_INLINE void lane_grads(const float* sp, const float* sq, const RowLogSoftmax& rp, const RowLogSoftmax& rq,
                                 int64_t j, int64_t n, Floats& gp, Floats& gq) const {
    Floats raw_p, raw_q;
    const Floats lp = n == kLanes ? log_prob(sp + j, rp, raw_p) : log_prob_part(sp + j, n, rp, raw_p);
    const Floats lq = n == kLanes ? log_prob(sq + j, rq, raw_q) : log_prob_part(sq + j, n, rq, raw_q);
    const Floats P = exp_nonpositive(lp), Q = exp_nonpositive(lq), D = lp - lq, A = P - Q;
    const Floats floor = splat(static_cast<float>(kLogFloor)), ceiling = splat(static_cast<float>(kLogCeiling));
    // The clamp passes the gradient where the log-probability lies within its bounds.
    gp = where_set((raw_p >= floor) & (raw_p <= ceiling), c * (D * P + A));
    gq = where_set((raw_q >= floor) & (raw_q <= ceiling), c * (-D * Q - A));
  }

  // Through the log-softmax, grad - softmax * sum(grad), and the quotient by t.
  KESTREL_INLINE void input_grads(const float* scores, const RowLogSoftmax& r, const float* g, float sum_g,
                                  float* out) const {
    int64_t j = 0;
    Floats raw;
    for (; j + kLanes <= V; j += kLanes) {
      log_prob(scores + j, r, raw);
      store(out + j, (load(g + j) - exp_nonpositive(raw) * sum_g) / t);
    }
    if (j < V) {
      log_prob_part(scores + j, V - j, r, raw);
      store_part(out + j, (load_part(g + j, V - j, 0.0f) - exp_nonpositive(raw) * sum_g) / t, V - j);
    }
  }

  KESTREL_INLINE void run(int64_t first_row, int64_t last_row) const {
    Scratch scratch(V);
    float *sp = scratch.at(0, V), *ep = scratch.at(1, V), *sq = scratch.at(2, V), *eq = scratch.at(3, V);
    for (int64_t i = first_row; i < last_row; ++i) {
      const RowLogSoftmax rp = tempered(fast + i * V, t, sp, ep, V);
      const RowLogSoftmax rq = tempered(slow + i * V, t, sq, eq, V);
      // ep and eq take the log-probabilities' gradients (the exponentials are not needed again).
      Floats sum_p = Floats{}, sum_q = Floats{};
      for (int64_t j = 0; j < V; j += kLanes) {
        const int64_t n = std::min<int64_t>(kLanes, V - j);
        Floats gp, gq;
        lane_grads(sp, sq, rp, rq, j, n, gp, gq);
        for (int64_t k = n; k < kLanes; ++k) gp[k] = gq[k] = 0.0f;
        store_part(ep + j, gp, n);
        store_part(eq + j, gq, n);
        sum_p += gp;
        sum_q += gq;
      }
      float total_p = 0.0f, total_q = 0.0f;
      for (int64_t k = 0; k < kLanes; ++k) {
        total_p += sum_p[k];
        total_q += sum_q[k];
      }
      if (d_fast) input_grads(sp, rp, ep, total_p, d_fast + i * V);
      if (d_slow) input_grads(sq, rq, eq, total_q, d_slow + i * V);
    }
  }
};

// The forward's blocks as run_lanes takes them: [begin, end) of the blocks.
struct ForwardBlocks {
  const ForwardRows& rows;
  int64_t count;
  KESTREL_INLINE void run(int64_t begin, int64_t end) const { rows.run(begin, end, count); }
};

at::Tensor symmetric_kl_cpu(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  if (!symmetric_kl_fused_covers(fast, slow)) return composite(fast, slow, temperature);
  const at::Tensor f = float_rows(fast), s = float_rows(slow);
  const int64_t V = f.size(-1);
  const int64_t rows = V == 0 ? 0 : f.numel() / V;
  at::Tensor out = at::empty({}, f.options());
  if (rows == 0 || V == 0) return out.zero_();  // nothing to disagree over
  const int64_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<double> sums(static_cast<size_t>(blocks), 0.0);
  const float t = static_cast<float>(effective_temperature(temperature));
  const ForwardRows body{f.data_ptr<float>(), s.data_ptr<float>(), t, V, sums.data()};
  run_lanes(ForwardBlocks{body, rows}, blocks, 1, f.numel() < kSerialElements);
  double total = 0.0;
  for (double b : sums) total += b;
  *out.data_ptr<float>() = static_cast<float>(0.5 * (total / static_cast<double>(rows)));
  return out;
}

using Grads2 = std::tuple<at::Tensor, at::Tensor>;

// The composition's gradients written out: the clamp passes the gradient inside its bounds, the
// log-softmax takes grad - softmax * sum(grad), each summed back to its input's shape and dtype.
Grads2 backward_reference(const at::Tensor& grad, const at::Tensor& fast, const at::Tensor& slow, double temperature,
                          std::array<bool, 2> mask) {
  const double t = effective_temperature(temperature);
  const at::Tensor a = converted(fast, fast.device(), at::kFloat) / t;
  const at::Tensor b = converted(slow, slow.device(), at::kFloat) / t;
  const at::Tensor raw_p = at::log_softmax(a, -1), raw_q = at::log_softmax(b, -1);
  const at::Tensor lp = raw_p.clamp(kLogFloor, kLogCeiling), lq = raw_q.clamp(kLogFloor, kLogCeiling);
  const at::Tensor P = lp.exp(), Q = lq.exp(), D = lp - lq, A = P - Q;
  const int64_t rows = D.dim() == 0 || D.size(-1) == 0 ? 0 : D.numel() / D.size(-1);
  const at::Tensor c = grad.to(at::kFloat) * 0.5 / static_cast<double>(std::max<int64_t>(rows, 1));
  const auto inside = [](const at::Tensor& raw) { return raw.ge(kLogFloor).logical_and(raw.le(kLogCeiling)); };
  const auto through = [&](const at::Tensor& g, const at::Tensor& raw, const at::Tensor& input) {
    const at::Tensor da = g - raw.exp() * g.sum(-1, /*keepdim=*/true);
    return at::sum_to(da / t, input.sizes()).to(input.scalar_type());
  };
  at::Tensor d_fast, d_slow;
  if (mask[0]) d_fast = through(at::where(inside(raw_p), c * (D * P + A), at::zeros({}, c.options())), raw_p, fast);
  if (mask[1]) d_slow = through(at::where(inside(raw_q), c * (-D * Q - A), at::zeros({}, c.options())), raw_q, slow);
  return {d_fast, d_slow};
}

struct BackwardBody {
  const BackwardRows& rows;
  KESTREL_INLINE void run(int64_t begin, int64_t end) const { rows.run(begin, end); }
};

Grads2 backward_cpu(const at::Tensor& grad, const at::Tensor& fast, const at::Tensor& slow, double temperature,
                    std::array<bool, 2> mask) {
  if (!symmetric_kl_fused_covers(fast, slow) || !grad.device().is_cpu()) {
    return backward_reference(grad, fast, slow, temperature, mask);
  }
  const at::Tensor f = float_rows(fast), s = float_rows(slow);
  const int64_t V = f.size(-1);
  const int64_t rows = V == 0 ? 0 : f.numel() / V;
  at::Tensor d_fast = mask[0] ? at::zeros(f.sizes(), f.options()) : at::Tensor();
  at::Tensor d_slow = mask[1] ? at::zeros(s.sizes(), s.options()) : at::Tensor();
  if (rows > 0) {
    const float c = static_cast<float>(scalar_to_double(grad.to(at::kFloat)) * 0.5f) / static_cast<float>(rows);
    const BackwardRows body{f.data_ptr<float>(), s.data_ptr<float>(),
                            static_cast<float>(effective_temperature(temperature)), c, V,
                            mask[0] ? d_fast.data_ptr<float>() : nullptr, mask[1] ? d_slow.data_ptr<float>() : nullptr};
    run_lanes(BackwardBody{body}, rows, std::max<int64_t>(1, 16384 / V), f.numel() < kSerialElements);
  }
  return {mask[0] ? converted(d_fast, fast.device(), fast.scalar_type()) : d_fast,
          mask[1] ? converted(d_slow, slow.device(), slow.scalar_type()) : d_slow};
}

Grads2 backward_meta(const at::Tensor& grad, const at::Tensor& fast, const at::Tensor& slow, double temperature,
                     std::array<bool, 2> mask) {
  return {mask[0] ? at::empty_like(fast) : at::Tensor(), mask[1] ? at::empty_like(slow) : at::Tensor()};
}

using Signature = at::Tensor(const at::Tensor&, const at::Tensor&, double);
using BackwardSignature = Grads2(const at::Tensor&, const at::Tensor&, const at::Tensor&, double, std::array<bool, 2>);

class SymmetricKlFunction : public torch::autograd::Function<SymmetricKlFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& fast, const at::Tensor& slow,
                            double temperature) {
    at::Tensor out;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<Signature>("kestrel::symmetric_kl");
      out = op.call(fast, slow, temperature);
    }
    ctx->save_for_backward({fast, slow});
    ctx->saved_data["temperature"] = temperature;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const double temperature = ctx->saved_data["temperature"].toDouble();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the composition.
      auto d = reference_vjp(
          [temperature](const std::vector<at::Tensor>& x) { return composite(x[0], x[1], temperature); },
          {saved[0], saved[1]}, grad);
      return {d[0], d[1], at::Tensor()};
    }
    static auto op = kestrel_op<BackwardSignature>("kestrel::_symmetric_kl_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    auto [d_fast, d_slow] =
        op.call(grad, saved[0], saved[1], temperature, {ctx->needs_input_grad(0), ctx->needs_input_grad(1)});
    return {d_fast, d_slow, at::Tensor()};
  }
};

at::Tensor symmetric_kl_autograd(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  return SymmetricKlFunction::apply(fast, slow, temperature);
}

}  // namespace

at::Tensor symmetric_kl(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  static auto handle = kestrel_op<Signature>("kestrel::symmetric_kl");
  return handle.call(fast, slow, temperature);
}

at::Tensor symmetric_kl_reference(const at::Tensor& fast, const at::Tensor& slow, double temperature) {
  const double t = effective_temperature(temperature);
  at::Tensor fast_fp32 = fast.to(at::kFloat) / t;
  at::Tensor slow_fp32 = slow.to(at::kFloat) / t;
  at::Tensor p_log = at::log_softmax(fast_fp32, -1).clamp(kLogFloor, kLogCeiling);
  at::Tensor q_log = at::log_softmax(slow_fp32, -1).clamp(kLogFloor, kLogCeiling);
  at::Tensor p = p_log.exp();
  at::Tensor q = q_log.exp();
  at::Tensor kl_pq = (p * (p_log - q_log)).sum(-1);
  at::Tensor kl_qp = (q * (q_log - p_log)).sum(-1);
  return 0.5 * (kl_pq + kl_qp).mean();
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("symmetric_kl(Tensor fast, Tensor slow, float temperature) -> Tensor");
  m.def("symmetric_kl_reference(Tensor fast, Tensor slow, float temperature) -> Tensor");
  m.def("_symmetric_kl_backward(Tensor grad, Tensor fast, Tensor slow, float temperature, bool[2] output_mask) "
        "-> (Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("symmetric_kl", &symmetric_kl_cpu);
  m.impl("_symmetric_kl_backward", &backward_cpu);
}

// Other devices: the composition forwards and its gradients written out.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("symmetric_kl", &composite);
  m.impl("_symmetric_kl_backward", &backward_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("symmetric_kl", &composite);
  m.impl("_symmetric_kl_backward", &backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("symmetric_kl", &symmetric_kl_autograd);
  m.impl("_symmetric_kl_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("symmetric_kl_reference", &symmetric_kl_reference);
}

}  // namespace kestrel::kernels
