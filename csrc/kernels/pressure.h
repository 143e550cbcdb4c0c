// The global pressure of the fortress memory as three operators on its zero-dimensional buffers:
//
//   fortress_raw_pressure       the raw pressure from conflict, surprisal and dance friction,
//                               updating the signals' running statistics and records;
//   fortress_pressure_measure   the measurement of the dance friction (phases 1-3): its running
//                               statistics, the calm and tension readings, streaks and flags;
//   fortress_pressure_settle    the settling of a raw pressure (phases 5-7): the optional spike,
//                               the bookkeeping and the rate-limited, smoothed global pressure.
//
// The memory's update runs measure, raw pressure (or an override of it) and settle in turn. Each
// operator takes the buffers as lists in the orders below; the inputs are zero-dimensional and on
// one device. On the CPU, when every input and buffer is a zero-dimensional host tensor of one
// floating dtype (float or double; the counters int64), the arithmetic runs on those numbers, one
// operation at a time as the tensor kernels round it; everything else takes the ATen reference,
// which is also the kernel for other devices. The raw pressure is differentiable in the conflict;
// the measurement and the settling take no part in autograd.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace kestrel::kernels {

// The raw pressure's buffers, in the order of its `stats` list.
#define KESTREL_PRESSURE_STATS(X)                                                                   \
  X(surprisal_mean_ema) X(surprisal_std_ema) X(dance_friction_mean_ema) X(dance_friction_std_ema) \
  X(last_avg_conflict) X(last_surprisal) X(last_dance_friction) X(last_pressure_raw)

// The update's other buffers, in the order of its `state` list: values of the pressure's dtype, then
// the int64 counters.
#define KESTREL_PRESSURE_VALUES(X)                                                                     \
  X(last_dance_friction_nonfinite) X(dance_kl_ema_mean) X(dance_kl_ema_var) X(delta_dance_kl_ema_mean)  \
  X(delta_dance_kl_ema_var) X(adaptive_calm_ok) X(bounded_calm_ok) X(trainer_calm_ok) X(last_dance_z)   \
  X(last_drift_z) X(cosmic_surprisal_z) X(shakti_tension_z) X(last_calm_band_thresh)                    \
  X(last_calm_drift_thresh) X(friction_ema) X(friction_ema_absdev) X(last_friction_drop_z)              \
  X(global_pressure) X(pressure_prev) X(prev_dance_friction) X(last_spike_applied) X(prev_pressure_raw) \
  X(last_dance_friction_centered) X(last_delta_dance_friction) X(last_delta_pressure_raw)
#define KESTREL_PRESSURE_COUNTERS(X) X(tension_high_streak) X(calm_streak) X(global_step)
#define KESTREL_PRESSURE_STATE(X) KESTREL_PRESSURE_VALUES(X) KESTREL_PRESSURE_COUNTERS(X)

struct RawPressureSettings {
  double eps, w_conflict, w_surprisal, w_sync;
};

struct MeasureSettings {
  double eps, band_std_mult, drift_std_mult, friction_ema_decay, tension_high_z;
  int64_t calm_window_steps;
};

struct SettleSettings {
  bool spike;
  double spike_tau, spike_epsilon, spike_multiplier;
  int64_t spike_warmup_steps;
  double max_pressure_delta, pressure_ema_decay;
};

// torch.ops.kestrel.fortress_raw_pressure: sigmoid of the weighted conflict, normalised surprisal
// and normalised disagreement, non-finite results replaced (NaN and +inf by 1, -inf by 0). Each
// signal's running mean and mean absolute deviation move unless the signal is not finite.
at::Tensor fortress_raw_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                 at::TensorList stats, const RawPressureSettings& s);

// torch.ops.kestrel.fortress_pressure_measure: (delta, centered), the friction's change since the
// last finite one and its distance from its running mean, for the settling. A non-finite friction
// counts as 1.0 for the readings and leaves every running statistic as it is.
std::tuple<at::Tensor, at::Tensor> fortress_pressure_measure(const at::Tensor& friction, const at::Tensor& surprisal,
                                                             at::TensorList stats, at::TensorList state,
                                                             const MeasureSettings& s);

// torch.ops.kestrel.fortress_pressure_settle, after a measurement of a finite friction.
void fortress_pressure_settle(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                              const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                              const SettleSettings& s);

}  // namespace kestrel::kernels
