// The pressure operators' formula, written once over the numbers it works on (pressure_numbers.h),
// and what the operators' files share: the buffer lists of their arguments, the checks of those
// arguments, the settings taken loose or whole, and the ATen reference every other kernel falls
// back on.
#pragma once

#include "kernels/op_support.h"
#include "kernels/pressure.h"
#include "kernels/pressure_numbers.h"

#include <ATen/ATen.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace kestrel::kernels::pressure {

// ---------------------------------------------------------------------------------------------
// The operators' lists: `stats` holds the raw pressure's buffers and `state` the others, in the
// table's order (f returns whether to go on).

template <typename B, typename F>
constexpr bool for_each_stat(B& b, F&& f) {
#define KESTREL_X(name, kind, measure, settle) f(b.name) &&
  return KESTREL_PRESSURE_STATS(KESTREL_X) true;
#undef KESTREL_X
}

template <typename B, typename F>
constexpr bool for_each_state(B& b, F&& f) {
#define KESTREL_X(name, kind, measure, settle) f(b.name) &&
  return KESTREL_PRESSURE_STATE(KESTREL_X) true;
#undef KESTREL_X
}

// The lengths of the two lists.
#define KESTREL_X(name, kind, measure, settle) +1
constexpr size_t kStats = 0 KESTREL_PRESSURE_STATS(KESTREL_X);
constexpr size_t kState = 0 KESTREL_PRESSURE_STATE(KESTREL_X);
#undef KESTREL_X

// ---------------------------------------------------------------------------------------------
// Settings: the schema takes them loose, after the tensors; the kernels take them whole. For a
// kernel R f(Lead..., const S&), Loose<S>::Of<R, Lead...>::kernel<f> is that kernel with the
// schema's arguments (Signature), and with_values(s, g) calls g with the values of s in order.

template <typename S, typename Values = typename S::Values>
struct Loose;
template <typename S, typename... V>
struct Loose<S, std::tuple<V...>> {
  template <typename R, typename... Lead>
  struct Of {
    using Signature = R(Lead..., V...);
    template <R (*F)(Lead..., const S&)>
    static R kernel(Lead... lead, V... v) {
      return F(std::forward<Lead>(lead)..., S{v...});
    }
  };
};

template <typename S, typename G>
decltype(auto) with_values(const S& s, G&& g) {
  return std::apply(std::forward<G>(g), s.values());
}

// ---------------------------------------------------------------------------------------------
// Arguments

inline void check_lists(const char* op, at::TensorList stats, const at::TensorList* state) {
  TORCH_CHECK(stats.size() == kStats, op, ": stats must hold the raw pressure's ", kStats, " buffers, got ",
              stats.size());
  if (state) {
    TORCH_CHECK(state->size() == kState, op, ": state must hold the update's ", kState, " buffers, got ",
                state->size());
  }
}

template <typename... Rest>
void check_zero_dim(const char* op, const char* names, const at::Tensor& first, const Rest&... rest) {
  if (first.dim() == 0 && ((rest.dim() == 0) && ...)) return;
  TORCH_CHECK(false, op, ": ", names, " must be zero-dimensional, got shapes ",
              listed([](const at::Tensor& t) { return t.sizes(); }, first, rest...));
}

inline void check_raw_args(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                    at::TensorList stats) {
  constexpr const char* op = "fortress_raw_pressure";
  constexpr const char* names = "conflict, surprisal and friction";
  check_lists(op, stats, nullptr);
  check_zero_dim(op, names, conflict, surprisal, friction);
  check_one_floating_dtype(op, names, conflict, surprisal, friction);
  check_one_device(op, names, conflict, surprisal, friction);
}

inline void check_measure_args(const at::Tensor& friction, const at::Tensor& surprisal, at::TensorList stats,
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
inline void check_settle_args(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                       const at::Tensor& centered, at::TensorList stats, at::TensorList state) {
  constexpr const char* op = "fortress_pressure_settle";
  constexpr const char* names = "friction, delta and centered";
  check_lists(op, stats, &state);
  check_zero_dim(op, names, friction, delta, centered);
  check_one_device(op, names, friction, delta, centered);
  TORCH_CHECK(raw.dim() == 0, op, ": raw must be zero-dimensional, got shape ", raw.sizes());
}

// ---------------------------------------------------------------------------------------------
// The steps

template <typename N>
typename N::Number raw_pressure_steps(const N& k, const typename N::Number& conflict_given,
                                      const typename N::Number& surprisal_given,
                                      const typename N::Number& friction_given, const BuffersOf<N>& b,
                                      const RawPressureSettings& s) {
  using X = typename N::Number;
  const X conflict = num::nan_to_num(conflict_given, 0.0, 1.0, 0.0);
  const X surprisal = num::nan_to_num(surprisal_given, 1.0, 5.0, 0.0);
  const X friction = num::nan_to_num(friction_given, 1.0, 5.0, 0.0);

  // Running mean and mean absolute deviation of both signals; each deviation is measured from
  // the mean just updated. A signal given as a non-finite value takes part in this call's
  // pressure by its stand-in but leaves its running statistics as they were.
  const X rate = k.number(0.001);
  const X keep = k.number(1.0) - rate;
  X surprisal_centered{}, sync_centered{};
  {
    [[maybe_unused]] typename N::NoGrad no_grad;
    b.surprisal_mean_ema.set_if_finite(b.surprisal_mean_ema.get() * keep + rate * surprisal, surprisal_given);
    surprisal_centered = surprisal - b.surprisal_mean_ema.get();
    b.surprisal_std_ema.set_if_finite(b.surprisal_std_ema.get() * keep + rate * num::abs(surprisal_centered),
                                      surprisal_given);

    b.dance_friction_mean_ema.set_if_finite(b.dance_friction_mean_ema.get() * keep + rate * friction, friction_given);
    sync_centered = friction - b.dance_friction_mean_ema.get();
    b.dance_friction_std_ema.set_if_finite(b.dance_friction_std_ema.get() * keep + rate * num::abs(sync_centered),
                                           friction_given);
  }

  // Surprisal is signed around 0.5; the disagreement counts by its size only.
  const X surprisal_normalized =
      (num::clamp(surprisal_centered / (b.surprisal_std_ema.get() + k.scalar(s.eps)), -3.0, 3.0) + k.scalar(3.0)) /
      k.scalar(6.0);
  const X sync_normalized =
      num::clamp(num::abs(sync_centered / (b.dance_friction_std_ema.get() + k.scalar(s.eps))), 0.0, 3.0) /
      k.scalar(3.0);

  const X raw = k.scalar(s.w_conflict) * conflict + k.scalar(s.w_surprisal) * surprisal_normalized +
                k.scalar(s.w_sync) * sync_normalized;
  const X result = num::nan_to_num(num::sigmoid(raw), 1.0, 1.0, 0.0);

  b.last_avg_conflict.set(conflict);
  b.last_surprisal.set(surprisal);
  b.last_dance_friction.set(friction);
  b.last_pressure_raw.set(raw);
  return result;
}

template <typename N>
std::pair<typename N::Number, typename N::Number> measure_steps(const N& k, const typename N::Number& friction_given,
                                                                const typename N::Number& world,
                                                                const BuffersOf<N>& b, const MeasureSettings& s) {
  using X = typename N::Number;
  [[maybe_unused]] typename N::NoGrad no_grad;

  // Phase 1: measurement. A non-finite dance friction counts as 1.0 for this call's readings,
  // resets the calm flags and the streaks, and leaves every running statistic, the pressure and
  // the previous-call values as they are: the measurement ends after the readings (below).
  const bool nonfinite = !num::all_finite(friction_given);
  X friction = friction_given, delta{}, centered{};
  if (!nonfinite) {
    b.last_dance_friction_nonfinite.fill(0.0);
    delta = friction - b.prev_dance_friction.get();
    const X beta = k.number(0.98);
    const X keep = num::one_minus(beta);
    b.dance_kl_ema_mean.scale_add(beta, friction * keep);
    const X kl_delta = friction - b.dance_kl_ema_mean.get();
    b.dance_kl_ema_var.scale_add(beta, kl_delta * kl_delta * keep);
    b.delta_dance_kl_ema_mean.scale_add(beta, delta * keep);
    const X delta_kl_delta = delta - b.delta_dance_kl_ema_mean.get();
    b.delta_dance_kl_ema_var.scale_add(beta, delta_kl_delta * delta_kl_delta * keep);
    centered = friction - b.dance_kl_ema_mean.get();
  } else {
    friction = k.number(1.0);
    b.last_dance_friction_nonfinite.fill(1.0);
    b.adaptive_calm_ok.fill(0.0);
    b.bounded_calm_ok.fill(0.0);
    b.trainer_calm_ok.fill(0.0);
    delta = friction - b.prev_dance_friction.get();
    centered = k.zero_with(b.dance_kl_ema_mean.get());
    b.tension_high_streak.fill(0.0);
  }

  const X mean = b.dance_kl_ema_mean.get();
  const X delta_mean = b.delta_dance_kl_ema_mean.get();
  const X kl_std = num::sqrt(b.dance_kl_ema_var.get() + k.scalar(1e-08));
  const X delta_kl_std = num::sqrt(b.delta_dance_kl_ema_var.get() + k.scalar(1e-08));
  const X band_thresh = mean + k.scalar(s.band_std_mult) * kl_std;
  const X drift_thresh = delta_mean + k.scalar(s.drift_std_mult) * delta_kl_std;

  const X sync_z = num::abs(friction - mean) / (kl_std + k.scalar(1e-08));
  const X drift_z = num::abs(delta - delta_mean) / (delta_kl_std + k.scalar(1e-08));
  const X world_z = num::nan_to_num(
      num::abs(world - b.surprisal_mean_ema.get()) / (b.surprisal_std_ema.get() + k.scalar(s.eps)), 0.0, 10.0, 0.0);
  const X tension_z = num::nan_to_num(num::abs(sync_z), 0.0, 10.0, 0.0);

  b.last_dance_z.set(sync_z);
  b.last_drift_z.set(drift_z);
  b.cosmic_surprisal_z.set(world_z);
  b.shakti_tension_z.set(tension_z);
  b.last_calm_band_thresh.set(band_thresh);
  b.last_calm_drift_thresh.set(drift_thresh);

  if (nonfinite) {
    // No reading of a drop, no streak, no spike; nothing that carries over to the next call.
    b.last_friction_drop_z.fill(0.0);
    b.calm_streak.fill(0.0);
    b.last_spike_applied.fill(0.0);
    return {delta, centered};
  }

  // Friction average for the collapse test, in float32 whatever the default dtype; its drop score
  // is positive when the friction falls below the average.
  {
    const auto f32 = k.float32();
    const auto decay = f32.number(s.friction_ema_decay);
    const auto keep = f32.number(1.0) - decay;
    const auto fric = f32.cast(friction);
    const auto fric_ema = f32.cast(b.friction_ema.get()) * decay + fric * keep;
    const auto fric_absdev = f32.cast(b.friction_ema_absdev.get()) * decay + num::abs(fric - fric_ema) * keep;
    const auto drop_z = num::nan_to_num((fric_ema - fric) / (fric_absdev + f32.scalar(1e-08)), 0.0, 10.0, -10.0);
    b.friction_ema.set(fric_ema);
    b.friction_ema_absdev.set(fric_absdev);
    b.last_friction_drop_z.set(drop_z);
  }

  // Phase 2: tension streak.
  b.tension_high_streak.extend_streak(tension_z >= k.scalar(s.tension_high_z));

  // Phase 3: calm streak and calm flags.
  const auto in_band = friction < band_thresh;
  const auto low_drift = num::abs(delta) < num::abs(drift_thresh);
  b.calm_streak.extend_streak(num::both(num::both(in_band, low_drift), num::isfinite(friction)));
  b.adaptive_calm_ok.set(b.calm_streak.get() >= k.count_like(s.calm_window_steps, b.calm_streak.get()));
  b.bounded_calm_ok.set(b.adaptive_calm_ok.get());
  return {delta, centered};
}

template <typename N>
void settle_steps(const N& k, const typename N::Number& raw_given, const typename N::Number& friction,
                  const typename N::Number& delta, const typename N::Number& centered, const BuffersOf<N>& b,
                  const SettleSettings& s) {
  using X = typename N::Number;
  [[maybe_unused]] typename N::NoGrad no_grad;
  X raw = num::nan_to_num(raw_given, 1.0, 1.0, 0.0);

  // Phase 5: nonlinear spike after the warm-up, on a sudden change away from the running mean.
  if (s.spike) {
    const auto warm = b.global_step.get() > k.count_like(s.spike_warmup_steps, b.global_step.get());
    const auto spike = num::both(num::both(warm, num::abs(delta) > k.number(s.spike_tau)),
                                 num::abs(centered) > k.number(s.spike_epsilon));
    const X factor = num::where(spike, k.number(s.spike_multiplier), k.number(1.0));
    raw = num::clamp(raw * factor, 0.0, 1.0);
    b.last_spike_applied.set(spike);
  } else {
    b.last_spike_applied.fill(0.0);
  }

  // Phase 6: bookkeeping for the next update and the diagnostics.
  const X delta_raw = raw - b.prev_pressure_raw.get();
  b.last_dance_friction_centered.set(centered);
  b.last_delta_dance_friction.set(delta);
  b.last_delta_pressure_raw.set(delta_raw);
  b.prev_dance_friction.set(friction);
  b.prev_pressure_raw.set(raw);
  b.last_pressure_raw.set(raw);

  // Phase 7: the target is pulled to within max_delta of the current pressure, which then moves
  // by the fraction 1 - decay of that distance.
  const X max_delta = k.number(s.max_pressure_delta);
  const X limited =
      b.pressure_prev.get() + num::clamp_between(raw - b.pressure_prev.get(), -max_delta, max_delta);
  const X decay = k.number(s.pressure_ema_decay);
  b.global_pressure.scale_add(decay, limited * num::one_minus(decay));
  b.pressure_prev.set(b.global_pressure.get());
}


// ---------------------------------------------------------------------------------------------
// The ATen reference (pressure_reference.cpp): the kernel of every device but the CPU, and the
// CPU's for the arguments its kernels do not take.

// The buffers of the lists as tensor cells; `state` may be null (the raw pressure's call).
BuffersOf<OnTensors> tensor_buffers(at::TensorList stats, const at::TensorList* state);

at::Tensor raw_pressure_reference(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                  at::TensorList stats, const RawPressureSettings& s);
std::tuple<at::Tensor, at::Tensor> measure_reference(const at::Tensor& friction, const at::Tensor& world,
                                                     at::TensorList stats, at::TensorList state,
                                                     const MeasureSettings& s);
void settle_reference(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                      const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                      const SettleSettings& s);

// The operators' signatures, settings loose (the schema's) and whole (the kernels').
using RawArgs = Loose<RawPressureSettings>::Of<at::Tensor, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                               at::TensorList>;
using MeasureArgs = Loose<MeasureSettings>::Of<std::tuple<at::Tensor, at::Tensor>, const at::Tensor&,
                                               const at::Tensor&, at::TensorList, at::TensorList>;
using SettleArgs = Loose<SettleSettings>::Of<void, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                             const at::Tensor&, at::TensorList, at::TensorList>;

}  // namespace kestrel::kernels::pressure
