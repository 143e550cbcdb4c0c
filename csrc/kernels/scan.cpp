/*
 * Computes a gated exponential scan over time, sigma_t = a sigma_{t-1} + (1 - a) gate_t delta_t,
 * for inputs of shape [B, T, S], as a dispatcher operator with its own backward operator. The CPU
 * kernels split the work into tasks of one batch row and one run of channels. Each task steps
 * through time with its state held in the accumulation type. Other devices and dtypes take the
 * reference written in ATen operations. The Autograd kernel calls the operator below autograd and
 * saves the inputs and output. Its backward then calls _gated_scan_backward, or differentiates the
 * reference when a graph of the backward is wanted, while Meta kernels give shapes and dtypes
 * without data.
 */
#include "kernels/scan.h"

#include "kernels/op_support.h"

#include <ATen/OpMathType.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace {

// Work split: one task per (batch row, run of contiguous channels), sequential in time. Each task
// streams its run of every time step, so runs are kept long (whole rows when the batch alone
// gives every thread work) and a multiple of a cache line.
constexpr int64_t kMinRun = 64;

// Task i takes batch row i / runs and the channels starting at (i % runs) * run.
struct Split {
  int64_t runs;  // channel runs per batch row
  int64_t run;   // channels per run (the last one may be shorter)
  int64_t batch;
  int64_t tasks() const { return batch * runs; }
  // Tasks a thread takes at least: about 2^15 channel steps, so a small scan runs on one thread
  // rather than paying for a parallel region that costs more than its work.
  int64_t grain(int64_t T) const { return std::max<int64_t>(1, (int64_t(1) << 15) / std::max<int64_t>(1, T * run)); }
};

// Callers skip empty problems: B and S are positive here.
Split split_work(int64_t B, int64_t S) {
  // The divisions below need both sizes positive. gated_scan_cpu and gated_scan_backward_cpu
  // return before reaching this when the output has no elements.
  TORCH_INTERNAL_ASSERT(B > 0 && S > 0, "split_work: empty problem");
  const int64_t threads = std::max<int64_t>(1, at::get_num_threads());
  const int64_t max_runs = std::max<int64_t>(1, (S + kMinRun - 1) / kMinRun);
  // Aims for about two tasks per thread: ceil(2 * threads / B) runs per row, at least 1 and at
  // most ceil(S / 64), so runs stay near kMinRun or longer. Example: B = 2, S = 1000 and 8 threads
  // give min(16, ceil(16 / 2)) = 8 runs wanted.
  const int64_t wanted = std::min(max_runs, std::max<int64_t>(1, (2 * threads + B - 1) / B));
  int64_t run = (S + wanted - 1) / wanted;
  // Rounded up to a multiple of 16 channels; in the example 125 becomes 128.
  run = (run + 15) / 16 * 16;
  // Rounding can leave fewer runs than wanted, so runs is recomputed from the rounded length:
  // ceil(1000 / 128) = 8, the last run holding 104 channels.
  return {std::max<int64_t>(1, (S + run - 1) / run), std::max<int64_t>(run, 1), B};
}

void check_inputs(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                  const at::Tensor& retention) {
  TORCH_CHECK(delta.dim() == 3, "gated_scan: delta must be [B, T, S], got ", delta.sizes());
  TORCH_CHECK(gate.sizes() == delta.sizes(), "gated_scan: gate ", gate.sizes(),
              " does not match delta ", delta.sizes());
  // A [1, S] start is shared by every batch row; the kernels expand it to [B, S].
  TORCH_CHECK(start.dim() == 2 && start.size(1) == delta.size(2) &&
                  (start.size(0) == 1 || start.size(0) == delta.size(0)),
              "gated_scan: start must be [B, S] or [1, S] for delta ", delta.sizes(), ", got ",
              start.sizes());
  TORCH_CHECK(retention.numel() == 1, "gated_scan: retention must have one element, got ",
              retention.sizes());
  check_one_device("gated_scan", "delta, gate and start", delta, gate, start);
  // The retention multiplies as a scalar: on the scan's device or on the host.
  TORCH_CHECK(retention.device() == delta.device() || retention.device().is_cpu(),
              "gated_scan: retention must be on delta's device (", delta.device(), ") or on the host, got ",
              retention.device());
}

// One time step of a run of n channels. Separate functions with restrict-qualified parameters, so
// the compiler knows the rows do not overlap and vectorises the loops without alias checks.
template <typename scalar_t, typename acc_t>
inline void forward_step(const scalar_t* __restrict delta, const scalar_t* __restrict gate,
                         scalar_t* __restrict out, acc_t* __restrict state, int64_t n,
                         const acc_t a, const acc_t one_minus_a) {
  for (int64_t c = 0; c < n; ++c) {
    // The product and the update run in acc_t, which is float for half and bfloat16. The state
    // keeps that precision across time steps, so only each stored output is rounded to scalar_t.
    const acc_t u = static_cast<acc_t>(gate[c]) * static_cast<acc_t>(delta[c]);
    state[c] = a * state[c] + one_minus_a * u;
    out[c] = static_cast<scalar_t>(state[c]);
  }
}

template <typename scalar_t, typename acc_t>
inline void backward_step(const scalar_t* __restrict grad, const scalar_t* __restrict delta,
                          const scalar_t* __restrict gate, const scalar_t* __restrict prev,
                          scalar_t* __restrict d_delta, scalar_t* __restrict d_gate,
                          acc_t* __restrict lam, acc_t* __restrict d_a, int64_t n, const acc_t a,
                          const acc_t one_minus_a) {
  for (int64_t c = 0; c < n; ++c) {
    // On entry lam holds lambda_{t+1}, which is zero at the last step. l is lambda_t, the gradient
    // reaching sigma_t both from the output at t and through sigma_{t+1}.
    const acc_t l = static_cast<acc_t>(grad[c]) + a * lam[c];
    const acc_t gv = static_cast<acc_t>(gate[c]);
    const acc_t dv = static_cast<acc_t>(delta[c]);
    const acc_t du = one_minus_a * l;
    lam[c] = l;
    d_delta[c] = static_cast<scalar_t>(du * gv);
    d_gate[c] = static_cast<scalar_t>(du * dv);
    // d a adds lambda_t times d sigma_t / d a, which is sigma_{t-1} - u_t; prev is sigma_{t-1}, or
    // the start row at t = 0.
    d_a[c] += l * (static_cast<acc_t>(prev[c]) - gv * dv);
  }
}

// Forward: sigma_t = a sigma_{t-1} + (1 - a) gate_t delta_t.
template <typename scalar_t>
void scan_forward_cpu(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                      double a_value, at::Tensor& out) {
  using acc_t = at::opmath_type<scalar_t>;
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  const Split split = split_work(B, S);
  const scalar_t* d = delta.data_ptr<scalar_t>();
  const scalar_t* g = gate.data_ptr<scalar_t>();
  const scalar_t* s0 = start.data_ptr<scalar_t>();
  scalar_t* o = out.data_ptr<scalar_t>();
  const acc_t a = static_cast<acc_t>(a_value);
  // 1 - a is formed in double before narrowing, so a and one_minus_a each round only once to
  // acc_t.
  const acc_t one_minus_a = static_cast<acc_t>(1.0 - a_value);
  // Tasks write disjoint channels of out, so they need no synchronisation. Example: T = 100 and
  // run = 128 give a grain of 32768 / 12800 = 2 tasks.
  at::parallel_for(0, split.tasks(), split.grain(T), [&](int64_t begin, int64_t end) {
    // One state buffer per parallel chunk, reused by each of its tasks; n never exceeds split.run.
    std::vector<acc_t> buffer(static_cast<size_t>(split.run));
    acc_t* state = buffer.data();
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / split.runs;
      const int64_t c0 = (task % split.runs) * split.run;
      const int64_t n = std::min(split.run, S - c0);
      // The state starts from the start row, which the caller has already expanded to [B, S] and
      // made contiguous.
      for (int64_t c = 0; c < n; ++c) state[c] = static_cast<acc_t>(s0[b * S + c0 + c]);
      // In contiguous [B, T, S], batch b, time t and channel c0 sit at b * T * S + t * S + c0; one
      // run's successive time steps lie S elements apart.
      const int64_t base = b * T * S + c0;
      for (int64_t t = 0; t < T; ++t) {
        const int64_t off = base + t * S;
        forward_step(d + off, g + off, o + off, state, n, a, one_minus_a);
      }
    }
  });
}

// Backward, a reverse scan with lambda_t = g_t + a * lambda_{t+1}:
//   d u_t = (1 - a) lambda_t,  d delta_t = d u_t * gate_t,  d gate_t = d u_t * delta_t,
//   d start = a lambda_0,      d a = sum_t <lambda_t, sigma_{t-1} - u_t>.
template <typename scalar_t>
void scan_backward_cpu(const at::Tensor& grad, const at::Tensor& delta, const at::Tensor& gate,
                       const at::Tensor& start, const at::Tensor& sigma, double a_value,
                       at::Tensor& d_delta, at::Tensor& d_gate, at::Tensor& d_start,
                       double& d_a) {
  using acc_t = at::opmath_type<scalar_t>;
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  const Split split = split_work(B, S);
  const scalar_t* gr = grad.data_ptr<scalar_t>();
  const scalar_t* d = delta.data_ptr<scalar_t>();
  const scalar_t* g = gate.data_ptr<scalar_t>();
  const scalar_t* s0 = start.data_ptr<scalar_t>();
  const scalar_t* sg = sigma.data_ptr<scalar_t>();
  scalar_t* dd = d_delta.data_ptr<scalar_t>();
  scalar_t* dg = d_gate.data_ptr<scalar_t>();
  scalar_t* ds = d_start.data_ptr<scalar_t>();
  const acc_t a = static_cast<acc_t>(a_value);
  const acc_t one_minus_a = static_cast<acc_t>(1.0 - a_value);
  // One partial sum of d a per task, added in task order after the parallel region, so the
  // retention's gradient does not depend on how tasks fall to threads.
  std::vector<double> partial(static_cast<size_t>(split.tasks()), 0.0);
  at::parallel_for(0, split.tasks(), split.grain(T), [&](int64_t begin, int64_t end) {
    std::vector<acc_t> buffer(static_cast<size_t>(2 * split.run));
    acc_t* lam = buffer.data();
    acc_t* da = lam + split.run;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / split.runs;
      const int64_t c0 = (task % split.runs) * split.run;
      const int64_t n = std::min(split.run, S - c0);
      // Both buffers are reset for each task, because the chunk reuses them.
      for (int64_t c = 0; c < n; ++c) lam[c] = da[c] = acc_t(0);
      const int64_t base = b * T * S + c0;
      for (int64_t t = T - 1; t >= 0; --t) {
        const int64_t off = base + t * S;
        // sigma_{t-1} is read from the saved forward output; at t = 0 it is the start row.
        const scalar_t* prev = t > 0 ? sg + off - S : s0 + b * S + c0;
        backward_step(gr + off, d + off, g + off, prev, dd + off, dg + off, lam, da, n, a,
                      one_minus_a);
      }
      double sum = 0.0;
      for (int64_t c = 0; c < n; ++c) {
        // After the loop lam holds lambda_0, and sigma_0 depends on the start through the factor
        // a.
        ds[b * S + c0 + c] = static_cast<scalar_t>(a * lam[c]);
        sum += static_cast<double>(da[c]);
      }
      partial[static_cast<size_t>(task)] = sum;
    }
  });
  // d a is always accumulated and returned in double, whatever scalar_t is.
  d_a = 0.0;
  for (double p : partial) d_a += p;
}

// The fused kernels need a floating delta and a gate of the same dtype. start is converted to that
// dtype and retention is read as a double, so their dtypes are not tested here.
bool fused_path_covers(const at::Tensor& delta, const at::Tensor& gate) {
  return delta.device().is_cpu() && at::isFloatingType(delta.scalar_type()) &&
         gate.scalar_type() == delta.scalar_type();
}

// The dtype of a * state + (1 - a) * gate * delta for a zero-dimensional retention a.
at::ScalarType result_dtype(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& retention) {
  // Meta tensors give ATen's promotion without any data. A zero-dimensional retention widens the
  // result only across categories, so float32 delta and gate with a float64 retention stay
  // float32.
  const auto u = at::promote_types(delta.scalar_type(), gate.scalar_type());
  return at::result_type(at::empty({0}, at::TensorOptions().dtype(u).device(at::kMeta)),
                         at::empty({}, at::TensorOptions().dtype(retention.scalar_type()).device(at::kMeta)));
}

using ScanSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&);
using ScanGrads = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor>;
using ScanBackwardSignature = ScanGrads(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                        const at::Tensor&, const at::Tensor&, const at::Tensor&);

at::Tensor gated_scan_cpu(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                          const at::Tensor& retention) {
  check_inputs(delta, gate, start, retention);
  // Integer inputs, or a gate of another dtype, take the reference, which promotes as ATen does.
  if (!fused_path_covers(delta, gate)) return gated_scan_reference(delta, gate, start, retention);
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  at::Tensor out = at::empty({B, T, S}, delta.options());
  // A zero B, T or S ends here, before split_work, which requires B and S positive.
  if (out.numel() == 0) return out;
  // retention is read once as a double; it may live on the host.
  const double a = scalar_to_double(retention);
  at::Tensor d = delta.contiguous(), g = gate.contiguous();
  at::Tensor s0 = converted(start, start.device(), delta.scalar_type());
  // A [1, S] start is expanded to [B, S] and then made contiguous, a copy per batch row, so the
  // kernel indexes b * S + c the same way for both shapes.
  if (s0.size(0) != B) s0 = s0.expand({B, S});
  s0 = s0.contiguous();
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, delta.scalar_type(), "gated_scan", [&] {
    scan_forward_cpu<scalar_t>(d, g, s0, a, out);
  });
  return out;
}

at::Tensor gated_scan_meta(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                           const at::Tensor& retention) {
  check_inputs(delta, gate, start, retention);
  return at::empty(delta.sizes(), delta.options().dtype(result_dtype(delta, gate, retention)));
}

// The gradients in the inputs' own shapes and dtypes; d_start_rows is the gradient of the start
// state as broadcast over the batch, [B, S].
ScanGrads shaped_grads(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                       const at::Tensor& retention, const at::Tensor& d_delta, const at::Tensor& d_gate,
                       const at::Tensor& d_start_rows, const at::Tensor& d_a) {
  // A [1, S] start was broadcast over the batch, so its gradient is the sum of the [B, S] rows.
  at::Tensor d_start = start.size(0) == d_start_rows.size(0) ? d_start_rows : d_start_rows.sum(0, true);
  // Each gradient is converted to its input's dtype. The retention's gradient is also reshaped
  // from zero-dimensional to the retention's own shape, such as [1, 1].
  return {converted(d_delta, d_delta.device(), delta.scalar_type()), converted(d_gate, d_gate.device(), gate.scalar_type()),
          converted(d_start, d_start.device(), start.scalar_type()),
          converted(d_a.sizes() == retention.sizes() ? d_a : d_a.reshape(retention.sizes()), d_a.device(),
                    retention.scalar_type())};
}

// The backward written out in ATen operations, for every device: the reverse scan one step at a time.
ScanGrads gated_scan_backward_reference(const at::Tensor& grad, const at::Tensor& delta, const at::Tensor& gate,
                                        const at::Tensor& start, const at::Tensor& retention,
                                        const at::Tensor& out) {
  check_inputs(delta, gate, start, retention);
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  // Works in out's dtype, which the forward's promotion chose; a, grad and the start are cast to
  // it.
  at::Tensor a = retention.reshape({}).to(out.scalar_type());
  at::Tensor u = gate * delta;
  at::Tensor g = grad.to(out.scalar_type());
  at::Tensor lam = at::zeros({B, S}, out.options());
  at::Tensor d_a = at::zeros({}, out.options());
  at::Tensor start_rows = start.to(out.scalar_type()).expand({B, S});
  std::vector<at::Tensor> d_delta(static_cast<size_t>(T)), d_gate(static_cast<size_t>(T));
  for (int64_t t = T - 1; t >= 0; --t) {
    // lam becomes lambda_t = grad_t + a lambda_{t+1}, starting from zeros at t = T - 1.
    lam = g.select(1, t) + a * lam;
    at::Tensor du = (1 - a) * lam;
    d_delta[static_cast<size_t>(t)] = du * gate.select(1, t);
    d_gate[static_cast<size_t>(t)] = du * delta.select(1, t);
    // prev is sigma_{t-1}: the saved output at t - 1, or the start expanded over the batch at t =
    // 0.
    at::Tensor prev = t > 0 ? out.select(1, t - 1) : start_rows;
    d_a = d_a + (lam * (prev - u.select(1, t))).sum();
  }
  // With no time steps, stack would be given an empty list, so zero gradients of shape [B, 0, S]
  // are made instead.
  at::Tensor dd = T > 0 ? at::stack(d_delta, 1) : at::zeros({B, 0, S}, out.options());
  at::Tensor dg = T > 0 ? at::stack(d_gate, 1) : at::zeros({B, 0, S}, out.options());
  // lam now holds lambda_0, so a * lam is the start's gradient for each batch row; with T = 0 it
  // stays zero.
  return shaped_grads(delta, gate, start, retention, dd, dg, a * lam, d_a);
}

ScanGrads gated_scan_backward_cpu(const at::Tensor& grad, const at::Tensor& delta, const at::Tensor& gate,
                                  const at::Tensor& start, const at::Tensor& retention, const at::Tensor& out) {
  check_inputs(delta, gate, start, retention);
  // The fused backward also needs out in delta's dtype, because it reads sigma with delta's scalar
  // type.
  if (!fused_path_covers(delta, gate) || out.scalar_type() != delta.scalar_type()) {
    return gated_scan_backward_reference(grad, delta, gate, start, retention, out);
  }
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  const at::ScalarType dtype = delta.scalar_type();
  at::Tensor d_delta = at::empty({B, T, S}, delta.options());
  at::Tensor d_gate = at::empty({B, T, S}, delta.options());
  // The reverse scan writes every row of the start's gradient; without time steps it is zero.
  at::Tensor d_start = d_delta.numel() > 0 ? at::empty({B, S}, delta.options()) : at::zeros({B, S}, delta.options());
  double d_a = 0.0;
  // When B, T or S is zero, the gradients keep their empty or zero contents and d_a stays 0.
  if (d_delta.numel() > 0) {
    const double a = scalar_to_double(retention);
    at::Tensor g = converted(grad, grad.device(), dtype).contiguous();
    at::Tensor d = delta.contiguous(), gt = gate.contiguous(), sigma = out.contiguous();
    at::Tensor s0 = converted(start, start.device(), dtype);
    if (s0.size(0) != B) s0 = s0.expand({B, S});
    s0 = s0.contiguous();
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, "gated_scan_backward", [&] {
      scan_backward_cpu<scalar_t>(g, d, gt, s0, sigma, a, d_delta, d_gate, d_start, d_a);
    });
  }
  const at::ScalarType a_dtype = retention.scalar_type();
  if (a_dtype == at::kFloat || a_dtype == at::kDouble) {
    // The retention's gradient made in its own dtype directly: the rounding the conversion from
    // double gives.
    at::Tensor d_retention = at::empty(retention.sizes(), retention.options());
    fill_scalar(d_retention, d_a);
    return shaped_grads(delta, gate, start, retention, d_delta, d_gate, d_start, d_retention);
  }
  // Other retention dtypes, such as half, get the gradient as a double scalar, which shaped_grads
  // reshapes and converts to the retention's dtype.
  return shaped_grads(delta, gate, start, retention, d_delta, d_gate, d_start,
                      at::full({}, d_a, retention.options().dtype(at::kDouble)));
}

ScanGrads gated_scan_backward_meta(const at::Tensor& grad, const at::Tensor& delta, const at::Tensor& gate,
                                   const at::Tensor& start, const at::Tensor& retention, const at::Tensor& out) {
  check_inputs(delta, gate, start, retention);
  // Shapes and dtypes only: each gradient is shaped like its input, the retention included.
  return {at::empty_like(delta), at::empty_like(gate), at::empty_like(start), at::empty_like(retention)};
}

class GatedScanFunction : public torch::autograd::Function<GatedScanFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& delta,
                            const at::Tensor& gate, const at::Tensor& start, const at::Tensor& retention) {
    at::Tensor out;
    {
      // Calls below the Autograd key, so dispatch reaches the device kernel instead of re-entering
      // gated_scan_autograd.
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<ScanSignature>("kestrel::gated_scan");
      out = op.call(delta, gate, start, retention);
    }
    // out is saved because the backward reads sigma_{t-1} from it for the retention's gradient.
    ctx->save_for_backward({delta, gate, start, retention, out});
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& grad = grads[0];
    // No gradient reached the output, so none of the four inputs gets one.
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      return reference_vjp(
          [](const std::vector<at::Tensor>& x) { return gated_scan_reference(x[0], x[1], x[2], x[3]); },
          {saved[0], saved[1], saved[2], saved[3]}, grad);
    }
    // The backward operator's own Autograd kernel refuses a graph, so it is only called with grad
    // mode off.
    static auto op = kestrel_op<ScanBackwardSignature>("kestrel::_gated_scan_backward");
    auto [d_delta, d_gate, d_start, d_retention] = op.call(grad, saved[0], saved[1], saved[2], saved[3], saved[4]);
    return {d_delta, d_gate, d_start, d_retention};
  }
};

at::Tensor gated_scan_autograd(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                               const at::Tensor& retention) {
  // The Autograd kernel: apply records GatedScanFunction in the graph when an input requires a
  // gradient.
  return GatedScanFunction::apply(delta, gate, start, retention);
}

}  // namespace

at::Tensor gated_scan(const at::Tensor& delta, const at::Tensor& gate, const at::Tensor& start,
                      const at::Tensor& retention) {
  // Looked up once and kept in a static. The call goes through the dispatcher, so the kernel is
  // chosen by the inputs' device and autograd state.
  static auto op = kestrel_op<ScanSignature>("kestrel::gated_scan");
  return op.call(delta, gate, start, retention);
}

at::Tensor gated_scan_reference(const at::Tensor& delta, const at::Tensor& gate,
                                const at::Tensor& start, const at::Tensor& retention) {
  check_inputs(delta, gate, start, retention);
  const int64_t B = delta.size(0), T = delta.size(1), S = delta.size(2);
  at::Tensor a = retention.reshape({});
  at::Tensor u = gate * delta;
  // With no time steps, stack would have nothing to join, so an empty [B, 0, S] tensor of the
  // promoted dtype is returned.
  if (T == 0) return at::empty({B, 0, S}, u.options().dtype(result_dtype(delta, gate, retention)));
  // The start in u's dtype, broadcast to [B, S] without a copy; the first update gives each row
  // its own state tensor.
  at::Tensor state = start.to(u.scalar_type()).expand({B, S});
  std::vector<at::Tensor> steps;
  steps.reserve(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) {
    // Each step promotes with the zero-dimensional a as ATen does, giving result_dtype's dtype.
    // Every step's tensor is kept for the final stack.
    state = a * state + (1 - a) * u.select(1, t);
    steps.push_back(state);
  }
  return at::stack(steps, 1);
}

// The single TORCH_LIBRARY block for the kestrel namespace; other files add their operators with
// TORCH_LIBRARY_FRAGMENT.
TORCH_LIBRARY(kestrel, m) {
  m.def("gated_scan(Tensor delta, Tensor gate, Tensor start, Tensor retention) -> Tensor");
  m.def("gated_scan_reference(Tensor delta, Tensor gate, Tensor start, Tensor retention) -> Tensor");
  m.def("_gated_scan_backward(Tensor grad, Tensor delta, Tensor gate, Tensor start, Tensor retention, "
        "Tensor out) -> (Tensor, Tensor, Tensor, Tensor)");
}

// CPU inputs take the fused kernels, which themselves fall back to the references for inputs they
// do not cover.
TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("gated_scan", &gated_scan_cpu);
  m.impl("_gated_scan_backward", &gated_scan_backward_cpu);
}

// Every other backend takes the ATen references.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("gated_scan", &gated_scan_reference);
  m.impl("_gated_scan_backward", &gated_scan_backward_reference);
}

// Shapes and dtypes for tracing without data.
TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("gated_scan", &gated_scan_meta);
  m.impl("_gated_scan_backward", &gated_scan_backward_meta);
}

// A graph through _gated_scan_backward is refused when its own backward runs. Higher orders go
// through the reference in GatedScanFunction::backward instead.
TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("gated_scan", &gated_scan_autograd);
  m.impl("_gated_scan_backward", torch::autograd::autogradNotImplementedFallback());
}

// The reference has no autograd kernel of its own, so autograd differentiates its ATen operations.
TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("gated_scan_reference", &gated_scan_reference);
}

}  // namespace kestrel::kernels
