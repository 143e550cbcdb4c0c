// The fortress memory's global pressure as operators (see pressure.h): the ATen reference of each,
// which every device but the CPU runs, the CPU kernel that takes the same steps on host numbers
// when it can (pressure_host.cpp), Meta and Autograd.
#include "kernels/pressure.h"
#include "kernels/pressure_host.h"

#include "kernels/op_support.h"
#include "runtime/runtime.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kestrel::kernels {
namespace {


// ---------------------------------------------------------------------------------------------
// Arguments

void check_lists(const char* op, at::TensorList stats, const at::TensorList* state) {
  TORCH_CHECK(stats.size() == Stat::count, op, ": stats must hold the raw pressure's ", size_t(Stat::count),
              " buffers, got ", stats.size());
  if (state) {
    TORCH_CHECK(state->size() == State::count, op, ": state must hold the update's ", size_t(State::count),
                " buffers, got ", state->size());
  }
}

template <typename... Rest>
void check_zero_dim(const char* op, const char* names, const at::Tensor& first, const Rest&... rest) {
  if (first.dim() == 0 && ((rest.dim() == 0) && ...)) return;
  TORCH_CHECK(false, op, ": ", names, " must be zero-dimensional, got shapes ",
              listed([](const at::Tensor& t) { return t.sizes(); }, first, rest...));
}

void check_raw_args(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                    at::TensorList stats) {
  constexpr const char* op = "fortress_raw_pressure";
  constexpr const char* names = "conflict, surprisal and friction";
  check_lists(op, stats, nullptr);
  check_zero_dim(op, names, conflict, surprisal, friction);
  check_one_floating_dtype(op, names, conflict, surprisal, friction);
  check_one_device(op, names, conflict, surprisal, friction);
}

void check_measure_args(const at::Tensor& friction, const at::Tensor& surprisal, at::TensorList stats,
                        at::TensorList state) {
  constexpr const char* op = "fortress_pressure_measure";
  constexpr const char* names = "friction and surprisal";
  check_lists(op, stats, &state);
  check_zero_dim(op, names, friction, surprisal);
  check_one_floating_dtype(op, names, friction, surprisal);
  check_one_device(op, names, friction, surprisal);
}

// The raw pressure comes from _compute_pressure, which a subclass or an instance may replace: it is
// taken as the update has always taken it (any tensor its operations accept). Its copies into the
// zero-dimensional buffers take it zero-dimensional only, which is checked here, before the first
// buffer is written.
void check_settle_args(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                       const at::Tensor& centered, at::TensorList stats, at::TensorList state) {
  constexpr const char* op = "fortress_pressure_settle";
  constexpr const char* names = "friction, delta and centered";
  check_lists(op, stats, &state);
  check_zero_dim(op, names, friction, delta, centered);
  check_one_device(op, names, friction, delta, centered);
  TORCH_CHECK(raw.dim() == 0, op, ": raw must be zero-dimensional, got shape ", raw.sizes());
}

// ---------------------------------------------------------------------------------------------
// ATen reference

at::Tensor constant(double value, const at::TensorOptions& options) { return at::full({}, value, options); }

// An in-place copy of a detached value, cast to the buffer's own dtype.
void store(const at::Tensor& buffer, const at::Tensor& value) {
  buffer.copy_(value.detach().to(buffer.scalar_type()));
}

at::Tensor raw_pressure_reference(const at::Tensor& conflict_given, const at::Tensor& surprisal_given,
                                  const at::Tensor& friction_given, at::TensorList stats, double eps,
                                  double w_conflict, double w_surprisal, double w_sync) {
  check_raw_args(conflict_given, surprisal_given, friction_given, stats);
  const at::TensorOptions options = conflict_given.options();
  const at::Tensor conflict = at::nan_to_num(conflict_given, 0.0, 1.0, 0.0);
  const at::Tensor surprisal = at::nan_to_num(surprisal_given, 1.0, 5.0, 0.0);
  const at::Tensor friction = at::nan_to_num(friction_given, 1.0, 5.0, 0.0);

  // Running mean and mean absolute deviation of both signals; each deviation is measured from
  // the mean just updated. A signal given as a non-finite value takes part in this call's
  // pressure by its stand-in but leaves its running statistics as they were.
  const at::Tensor rate = constant(0.001, options);
  const at::Tensor keep = constant(1.0, options) - rate;
  at::Tensor surprisal_centered, sync_centered;
  {
    at::NoGradGuard no_grad;
    const at::Tensor& surprisal_mean = stats[Stat::surprisal_mean_ema];
    copy_if_finite(surprisal_mean, surprisal_mean * keep + rate * surprisal, surprisal_given);
    surprisal_centered = surprisal - surprisal_mean;
    const at::Tensor& surprisal_std = stats[Stat::surprisal_std_ema];
    copy_if_finite(surprisal_std, surprisal_std * keep + rate * surprisal_centered.abs(), surprisal_given);

    const at::Tensor& friction_mean = stats[Stat::dance_friction_mean_ema];
    copy_if_finite(friction_mean, friction_mean * keep + rate * friction, friction_given);
    sync_centered = friction - friction_mean;
    const at::Tensor& friction_std = stats[Stat::dance_friction_std_ema];
    copy_if_finite(friction_std, friction_std * keep + rate * sync_centered.abs(), friction_given);
  }

  // Surprisal is signed around 0.5; the disagreement counts by its size only.
  const at::Tensor surprisal_normalized =
      (at::clamp(surprisal_centered / (stats[Stat::surprisal_std_ema] + eps), -3.0, 3.0) + 3.0) / 6.0;
  const at::Tensor sync_normalized =
      at::clamp((sync_centered / (stats[Stat::dance_friction_std_ema] + eps)).abs(), 0.0, 3.0) / 3.0;

  const at::Tensor raw = w_conflict * conflict + w_surprisal * surprisal_normalized + w_sync * sync_normalized;
  const at::Tensor result = at::nan_to_num(at::sigmoid(raw), 1.0, 1.0, 0.0);

  store(stats[Stat::last_avg_conflict], conflict);
  store(stats[Stat::last_surprisal], surprisal);
  store(stats[Stat::last_dance_friction], friction);
  store(stats[Stat::last_pressure_raw], raw);
  return result;
}

std::tuple<at::Tensor, at::Tensor> measure_reference(const at::Tensor& friction_given, const at::Tensor& world,
                                                     at::TensorList stats, at::TensorList state, double eps,
                                                     double band_std_mult, double drift_std_mult,
                                                     double friction_ema_decay, double tension_high_z,
                                                     int64_t calm_window_steps) {
  check_measure_args(friction_given, world, stats, state);
  at::NoGradGuard no_grad;
  const at::TensorOptions options = friction_given.options();
  auto buffer = [&](size_t i) -> at::Tensor { return state[i]; };

  // Phase 1: measurement. A non-finite dance friction counts as 1.0 for this call's readings,
  // resets the calm flags and the streaks, and leaves every running statistic, the pressure and
  // the previous-call values as they are: the measurement ends after the readings (below).
  const bool nonfinite = !at::isfinite(friction_given).all().item<bool>();
  at::Tensor friction = friction_given, delta, centered;
  if (!nonfinite) {
    buffer(State::last_dance_friction_nonfinite).zero_();
    delta = friction - state[State::prev_dance_friction];
    const at::Tensor beta = constant(0.98, options);
    const at::Tensor keep = at::rsub(beta, 1);
    at::Tensor mean = buffer(State::dance_kl_ema_mean);
    mean.mul_(beta).add_(friction * keep);
    const at::Tensor kl_delta = friction - mean;
    buffer(State::dance_kl_ema_var).mul_(beta).add_(kl_delta * kl_delta * keep);
    at::Tensor delta_mean = buffer(State::delta_dance_kl_ema_mean);
    delta_mean.mul_(beta).add_(delta * keep);
    const at::Tensor delta_kl_delta = delta - delta_mean;
    buffer(State::delta_dance_kl_ema_var).mul_(beta).add_(delta_kl_delta * delta_kl_delta * keep);
    centered = friction - mean;
  } else {
    friction = constant(1.0, options);
    buffer(State::last_dance_friction_nonfinite).fill_(1.0);
    buffer(State::adaptive_calm_ok).zero_();
    buffer(State::bounded_calm_ok).zero_();
    buffer(State::trainer_calm_ok).zero_();
    delta = friction - state[State::prev_dance_friction];
    centered = at::zeros({}, options.dtype(at::promote_types(options.dtype().toScalarType(),
                                                             state[State::dance_kl_ema_mean].scalar_type())));
    buffer(State::tension_high_streak).zero_();
  }

  const at::Tensor mean = state[State::dance_kl_ema_mean];
  const at::Tensor delta_mean = state[State::delta_dance_kl_ema_mean];
  const at::Tensor kl_std = at::sqrt(state[State::dance_kl_ema_var] + 1e-08);
  const at::Tensor delta_kl_std = at::sqrt(state[State::delta_dance_kl_ema_var] + 1e-08);
  const at::Tensor band_thresh = mean + band_std_mult * kl_std;
  const at::Tensor drift_thresh = delta_mean + drift_std_mult * delta_kl_std;

  const at::Tensor sync_z = (friction - mean).abs() / (kl_std + 1e-08);
  const at::Tensor drift_z = (delta - delta_mean).abs() / (delta_kl_std + 1e-08);
  const at::Tensor world_z = at::nan_to_num(
      (world - stats[Stat::surprisal_mean_ema]).abs() / (stats[Stat::surprisal_std_ema] + eps), 0.0, 10.0, 0.0);
  const at::Tensor tension_z = at::nan_to_num(sync_z.abs(), 0.0, 10.0, 0.0);

  store(state[State::last_dance_z], sync_z);
  store(state[State::last_drift_z], drift_z);
  store(state[State::cosmic_surprisal_z], world_z);
  store(state[State::shakti_tension_z], tension_z);
  store(state[State::last_calm_band_thresh], band_thresh);
  store(state[State::last_calm_drift_thresh], drift_thresh);

  if (nonfinite) {
    // No reading of a drop, no streak, no spike; nothing that carries over to the next call.
    buffer(State::last_friction_drop_z).zero_();
    buffer(State::calm_streak).zero_();
    buffer(State::last_spike_applied).zero_();
    return {delta, centered};
  }

  // Friction average for the collapse test, in float32 whatever the default dtype; its drop score
  // is positive when the friction falls below the average.
  {
    const at::TensorOptions f32 = options.dtype(at::kFloat);
    const at::Tensor decay = constant(friction_ema_decay, f32);
    const at::Tensor keep = constant(1.0, f32) - decay;
    const at::Tensor fric = friction.detach().to(at::kFloat);
    const at::Tensor fric_ema = state[State::friction_ema].to(at::kFloat) * decay + fric * keep;
    const at::Tensor fric_absdev =
        state[State::friction_ema_absdev].to(at::kFloat) * decay + (fric - fric_ema).abs() * keep;
    const at::Tensor drop_z = at::nan_to_num((fric_ema - fric) / (fric_absdev + 1e-08), 0.0, 10.0, -10.0);
    store(state[State::friction_ema], fric_ema);
    store(state[State::friction_ema_absdev], fric_absdev);
    store(state[State::last_friction_drop_z], drop_z);
  }

  // Phase 2: tension streak.
  {
    at::Tensor streak = buffer(State::tension_high_streak);
    const at::Tensor high = at::ge(tension_z, tension_high_z);
    streak.copy_(at::where(high, streak + 1, at::zeros_like(streak)));
  }

  // Phase 3: calm streak and calm flags.
  {
    const at::Tensor in_band = at::lt(friction, band_thresh);
    const at::Tensor low_drift = at::lt(delta.abs(), drift_thresh.abs());
    const at::Tensor is_calm = at::logical_and(at::logical_and(in_band, low_drift), at::isfinite(friction));
    at::Tensor streak = buffer(State::calm_streak);
    streak.copy_(at::where(is_calm, streak + 1, at::zeros_like(streak)));
    const at::Tensor steps = at::full({}, calm_window_steps, streak.options().device(friction.device()));
    at::Tensor calm_ok = buffer(State::adaptive_calm_ok);
    calm_ok.copy_(at::ge(streak, steps).to(state[State::global_pressure].scalar_type()));
    buffer(State::bounded_calm_ok).copy_(calm_ok);
  }
  return {delta, centered};
}

void settle_reference(const at::Tensor& raw_given, const at::Tensor& friction, const at::Tensor& delta,
                      const at::Tensor& centered, at::TensorList stats, at::TensorList state, bool spike_on,
                      double spike_tau, double spike_epsilon, double spike_multiplier, int64_t spike_warmup_steps,
                      double max_pressure_delta, double pressure_ema_decay) {
  check_settle_args(raw_given, friction, delta, centered, stats, state);
  at::NoGradGuard no_grad;
  const at::TensorOptions options = friction.options();
  auto buffer = [&](size_t i) -> at::Tensor { return state[i]; };
  at::Tensor raw = at::nan_to_num(raw_given, 1.0, 1.0, 0.0);

  // Phase 5: nonlinear spike after the warm-up, on a sudden change away from the running mean.
  if (spike_on) {
    const at::Tensor& step = state[State::global_step];
    const at::Tensor warmup = at::full({}, spike_warmup_steps, step.options().device(friction.device()));
    const at::Tensor spike =
        at::logical_and(at::logical_and(at::gt(step, warmup), at::gt(delta.abs(), constant(spike_tau, options))),
                        at::gt(centered.abs(), constant(spike_epsilon, options)));
    const at::Tensor factor = at::where(spike, constant(spike_multiplier, options), constant(1.0, options));
    raw = at::clamp(raw * factor, 0.0, 1.0);
    store(state[State::last_spike_applied], spike);
  } else {
    buffer(State::last_spike_applied).zero_();
  }

  // Phase 6: bookkeeping for the next update and the diagnostics.
  const at::Tensor delta_raw = raw - state[State::prev_pressure_raw];
  store(state[State::last_dance_friction_centered], centered);
  store(state[State::last_delta_dance_friction], delta);
  store(state[State::last_delta_pressure_raw], delta_raw);
  store(state[State::prev_dance_friction], friction);
  store(state[State::prev_pressure_raw], raw);
  store(stats[Stat::last_pressure_raw], raw);

  // Phase 7: the target is pulled to within max_delta of the current pressure, which then moves
  // by the fraction 1 - decay of that distance.
  at::Tensor global = buffer(State::global_pressure);
  at::Tensor previous = buffer(State::pressure_prev);
  const at::Tensor max_delta = constant(max_pressure_delta, options);
  const at::Tensor limited = previous + at::clamp(raw - previous, -max_delta, max_delta);
  const at::Tensor decay = constant(pressure_ema_decay, options);
  global.mul_(decay).add_(limited * at::rsub(decay, 1.0));
  previous.copy_(global);
}

// ---------------------------------------------------------------------------------------------
// CPU kernels: host numbers of float or double when everything is such a number, else the reference.

at::Tensor raw_pressure_cpu(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                            at::TensorList stats, double eps, double w_conflict, double w_surprisal, double w_sync) {
  check_raw_args(conflict, surprisal, friction, stats);
  const RawPressureSettings s{eps, w_conflict, w_surprisal, w_sync};
  c10::optional<at::Tensor> result;
  if (conflict.scalar_type() == at::kFloat) result = raw_pressure_on_scalars<float>(conflict, surprisal, friction, stats, s);
  if (conflict.scalar_type() == at::kDouble) result = raw_pressure_on_scalars<double>(conflict, surprisal, friction, stats, s);
  if (result) return *result;
  return raw_pressure_reference(conflict, surprisal, friction, stats, eps, w_conflict, w_surprisal, w_sync);
}

std::tuple<at::Tensor, at::Tensor> measure_cpu(const at::Tensor& friction, const at::Tensor& world,
                                               at::TensorList stats, at::TensorList state, double eps,
                                               double band_std_mult, double drift_std_mult,
                                               double friction_ema_decay, double tension_high_z,
                                               int64_t calm_window_steps) {
  check_measure_args(friction, world, stats, state);
  const MeasureSettings s{eps, band_std_mult, drift_std_mult, friction_ema_decay, tension_high_z, calm_window_steps};
  c10::optional<std::tuple<at::Tensor, at::Tensor>> result;
  if (friction.scalar_type() == at::kFloat) result = measure_on_scalars<float>(friction, world, stats, state, s);
  if (friction.scalar_type() == at::kDouble) result = measure_on_scalars<double>(friction, world, stats, state, s);
  if (result) return *result;
  return measure_reference(friction, world, stats, state, eps, band_std_mult, drift_std_mult, friction_ema_decay,
                           tension_high_z, calm_window_steps);
}

void settle_cpu(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                at::TensorList stats, at::TensorList state, bool spike, double spike_tau, double spike_epsilon,
                double spike_multiplier, int64_t spike_warmup_steps, double max_pressure_delta,
                double pressure_ema_decay) {
  check_settle_args(raw, friction, delta, centered, stats, state);
  const SettleSettings s{spike, spike_tau, spike_epsilon, spike_multiplier, spike_warmup_steps, max_pressure_delta,
                         pressure_ema_decay};
  const at::ScalarType dtype = friction.scalar_type();
  if (dtype == at::kFloat && settle_on_scalars<float>(raw, friction, delta, centered, stats, state, s)) return;
  if (dtype == at::kDouble && settle_on_scalars<double>(raw, friction, delta, centered, stats, state, s)) return;
  settle_reference(raw, friction, delta, centered, stats, state, spike, spike_tau, spike_epsilon, spike_multiplier,
                   spike_warmup_steps, max_pressure_delta, pressure_ema_decay);
}

// ---------------------------------------------------------------------------------------------
// Meta kernels: the checks and the results' dtypes (those of the reference's arithmetic).

at::ScalarType promoted(std::initializer_list<at::ScalarType> dtypes) {
  at::ScalarType result = *dtypes.begin();
  for (at::ScalarType d : dtypes) result = at::promote_types(result, d);
  return result;
}

at::Tensor raw_pressure_meta(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                             at::TensorList stats, double eps, double w_conflict, double w_surprisal, double w_sync) {
  check_raw_args(conflict, surprisal, friction, stats);
  const at::ScalarType dtype =
      promoted({conflict.scalar_type(), stats[Stat::surprisal_mean_ema].scalar_type(),
                stats[Stat::surprisal_std_ema].scalar_type(), stats[Stat::dance_friction_mean_ema].scalar_type(),
                stats[Stat::dance_friction_std_ema].scalar_type()});
  return at::empty({}, conflict.options().dtype(dtype));
}

std::tuple<at::Tensor, at::Tensor> measure_meta(const at::Tensor& friction, const at::Tensor& world,
                                                at::TensorList stats, at::TensorList state, double eps,
                                                double band_std_mult, double drift_std_mult,
                                                double friction_ema_decay, double tension_high_z,
                                                int64_t calm_window_steps) {
  check_measure_args(friction, world, stats, state);
  const at::ScalarType dtype = friction.scalar_type();
  return {at::empty({}, friction.options().dtype(promoted({dtype, state[State::prev_dance_friction].scalar_type()}))),
          at::empty({}, friction.options().dtype(promoted({dtype, state[State::dance_kl_ema_mean].scalar_type()})))};
}

void settle_meta(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                 at::TensorList stats, at::TensorList state, bool spike, double spike_tau, double spike_epsilon,
                 double spike_multiplier, int64_t spike_warmup_steps, double max_pressure_delta,
                 double pressure_ema_decay) {
  check_settle_args(raw, friction, delta, centered, stats, state);
}

// ---------------------------------------------------------------------------------------------
// Autograd

using RawSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, at::TensorList, double,
                                double, double, double);
using RawBackwardSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);
using MeasureSignature = std::tuple<at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&, at::TensorList,
                                                            at::TensorList, double, double, double, double, double,
                                                            int64_t);
using SettleSignature = void(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                             at::TensorList, at::TensorList, bool, double, double, double, int64_t, double, double);

// The kernels below autograd; the operations of a reference run within them bump the version
// counters of the buffers they write as always.
constexpr c10::DispatchKeySet kBelowAutograd = c10::after_ADInplaceOrView_keyset;

// d result / d conflict = sigmoid'(raw) * w_conflict where the conflict is finite, else 0. The
// result stands for sigmoid(raw): where that is NaN the result is 1 and the slope 1 * (1 - 1) = 0.
// A composition of ATen operations, so that its own derivative follows from them.
at::Tensor raw_pressure_backward(const at::Tensor& grad, const at::Tensor& conflict, const at::Tensor& result,
                                 double w_conflict) {
  return at::sigmoid_backward(grad, result) * w_conflict * at::isfinite(conflict);
}

class RawPressureFunction : public torch::autograd::Function<RawPressureFunction> {
 public:
  // Only the conflict is an input of the graph: the signals' statistics take no gradient.
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& conflict,
                            const std::vector<at::Tensor>& signals, const std::vector<at::Tensor>& stats,
                            c10::DispatchKeySet keys, double eps, double w_conflict, double w_surprisal,
                            double w_sync) {
    static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
    at::Tensor out = op.redispatch(keys & kBelowAutograd, conflict, signals[0], signals[1], stats, eps, w_conflict,
                                   w_surprisal, w_sync);
    ctx->save_for_backward({conflict, out});
    ctx->saved_data["w_conflict"] = w_conflict;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    torch::autograd::variable_list result(8);
    if (!grads[0].defined()) return result;
    auto saved = ctx->get_saved_variables();
    static auto op = kestrel_op<RawBackwardSignature>("kestrel::_fortress_raw_pressure_backward");
    result[0] = op.call(grads[0], saved[0], saved[1], ctx->saved_data["w_conflict"].toDouble());
    return result;
  }
};

at::Tensor raw_pressure_autograd(c10::DispatchKeySet keys, const at::Tensor& conflict, const at::Tensor& surprisal,
                                 const at::Tensor& friction, at::TensorList stats, double eps, double w_conflict,
                                 double w_surprisal, double w_sync) {
  if (at::GradMode::is_enabled() && conflict.requires_grad()) {
    return RawPressureFunction::apply(conflict, std::vector<at::Tensor>{surprisal, friction}, stats.vec(), keys, eps,
                                      w_conflict, w_surprisal, w_sync);
  }
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
  return op.redispatch(keys & kBelowAutograd, conflict, surprisal, friction, stats, eps, w_conflict, w_surprisal,
                       w_sync);
}

// The measurement and the settling write statistics: no graph, whatever their inputs carry.
std::tuple<at::Tensor, at::Tensor> measure_autograd(c10::DispatchKeySet keys, const at::Tensor& friction,
                                                    const at::Tensor& world, at::TensorList stats,
                                                    at::TensorList state, double eps, double band_std_mult,
                                                    double drift_std_mult, double friction_ema_decay,
                                                    double tension_high_z, int64_t calm_window_steps) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<MeasureSignature>("kestrel::fortress_pressure_measure");
  return op.redispatch(keys & kBelowAutograd, friction, world, stats, state, eps, band_std_mult, drift_std_mult,
                       friction_ema_decay, tension_high_z, calm_window_steps);
}

void settle_autograd(c10::DispatchKeySet keys, const at::Tensor& raw, const at::Tensor& friction,
                     const at::Tensor& delta, const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                     bool spike, double spike_tau, double spike_epsilon, double spike_multiplier,
                     int64_t spike_warmup_steps, double max_pressure_delta, double pressure_ema_decay) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<SettleSignature>("kestrel::fortress_pressure_settle");
  op.redispatch(keys & kBelowAutograd, raw, friction, delta, centered, stats, state, spike, spike_tau, spike_epsilon,
                spike_multiplier, spike_warmup_steps, max_pressure_delta, pressure_ema_decay);
}

}  // namespace

// Microseconds of work on host numbers: called with the interpreter lock held, as the module's
// other bookkeeping is. While a trace is recorded the references run directly, so that the trace
// holds their operations on the buffers: it would drop an operator's node, whose writes to the
// buffers it does not follow.
at::Tensor fortress_raw_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                 at::TensorList stats, const RawPressureSettings& s) {
  if (torch::jit::tracer::isTracing())
    return raw_pressure_reference(conflict, surprisal, friction, stats, s.eps, s.w_conflict, s.w_surprisal, s.w_sync);
  static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
  return op.call(conflict, surprisal, friction, stats, s.eps, s.w_conflict, s.w_surprisal, s.w_sync);
}

std::tuple<at::Tensor, at::Tensor> fortress_pressure_measure(const at::Tensor& friction, const at::Tensor& surprisal,
                                                             at::TensorList stats, at::TensorList state,
                                                             const MeasureSettings& s) {
  if (torch::jit::tracer::isTracing())
    return measure_reference(friction, surprisal, stats, state, s.eps, s.band_std_mult, s.drift_std_mult,
                             s.friction_ema_decay, s.tension_high_z, s.calm_window_steps);
  static auto op = kestrel_op<MeasureSignature>("kestrel::fortress_pressure_measure");
  return op.call(friction, surprisal, stats, state, s.eps, s.band_std_mult, s.drift_std_mult, s.friction_ema_decay,
                 s.tension_high_z, s.calm_window_steps);
}

void fortress_pressure_settle(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                              const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                              const SettleSettings& s) {
  if (torch::jit::tracer::isTracing())
    return settle_reference(raw, friction, delta, centered, stats, state, s.spike, s.spike_tau, s.spike_epsilon,
                            s.spike_multiplier, s.spike_warmup_steps, s.max_pressure_delta, s.pressure_ema_decay);
  static auto op = kestrel_op<SettleSignature>("kestrel::fortress_pressure_settle");
  op.call(raw, friction, delta, centered, stats, state, s.spike, s.spike_tau, s.spike_epsilon, s.spike_multiplier,
          s.spike_warmup_steps, s.max_pressure_delta, s.pressure_ema_decay);
}

#define KESTREL_RAW_PRESSURE_ARGS \
  "(Tensor conflict, Tensor surprisal, Tensor friction, Tensor(a!)[] stats, float eps, float w_conflict, " \
  "float w_surprisal, float w_sync) -> Tensor"
#define KESTREL_MEASURE_ARGS \
  "(Tensor friction, Tensor surprisal, Tensor[] stats, Tensor(a!)[] state, float eps, float band_std_mult, " \
  "float drift_std_mult, float friction_ema_decay, float tension_high_z, int calm_window_steps) -> (Tensor, Tensor)"
#define KESTREL_SETTLE_ARGS \
  "(Tensor raw, Tensor friction, Tensor delta, Tensor centered, Tensor(a!)[] stats, Tensor(b!)[] state, " \
  "bool spike, float spike_tau, float spike_epsilon, float spike_multiplier, int spike_warmup_steps, " \
  "float max_pressure_delta, float pressure_ema_decay) -> ()"

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("fortress_raw_pressure" KESTREL_RAW_PRESSURE_ARGS);
  m.def("fortress_raw_pressure_reference" KESTREL_RAW_PRESSURE_ARGS);
  m.def("_fortress_raw_pressure_backward(Tensor grad, Tensor conflict, Tensor result, float w_conflict) -> Tensor");
  m.def("fortress_pressure_measure" KESTREL_MEASURE_ARGS);
  m.def("fortress_pressure_measure_reference" KESTREL_MEASURE_ARGS);
  m.def("fortress_pressure_settle" KESTREL_SETTLE_ARGS);
  m.def("fortress_pressure_settle_reference" KESTREL_SETTLE_ARGS);
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_cpu);
  m.impl("fortress_pressure_measure", &measure_cpu);
  m.impl("fortress_pressure_settle", &settle_cpu);
}

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_reference);
  m.impl("fortress_pressure_measure", &measure_reference);
  m.impl("fortress_pressure_settle", &settle_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_meta);
  m.impl("fortress_pressure_measure", &measure_meta);
  m.impl("fortress_pressure_settle", &settle_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_autograd);
  m.impl("fortress_pressure_measure", &measure_autograd);
  m.impl("fortress_pressure_settle", &settle_autograd);
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("fortress_raw_pressure_reference", &raw_pressure_reference);
  m.impl("fortress_pressure_measure_reference", &measure_reference);
  m.impl("fortress_pressure_settle_reference", &settle_reference);
  m.impl("_fortress_raw_pressure_backward", &raw_pressure_backward);
}

}  // namespace kestrel::kernels
