// The global pressure of the fortress memory as three operators on its zero-dimensional buffers:
//
//   fortress_raw_pressure       the raw pressure from conflict, surprisal and dance friction,
//                               updating the signals' running statistics and records;
//   fortress_pressure_measure   the measurement of the dance friction (phases 1-3): its running
//                               statistics, the calm and tension readings, streaks and flags;
//   fortress_pressure_settle    the settling of a raw pressure (phases 5-7): the optional spike,
//                               the bookkeeping and the rate-limited, smoothed global pressure.
//
// The memory's update runs measure, raw pressure (or an override of it) and settle in turn. The
// inputs are zero-dimensional and on one device. Each step is written once, over a number type: on
// the CPU, when every input and buffer is a zero-dimensional host tensor of one floating dtype
// (float or double; the counters int64), the steps run on those numbers, each operation rounded as
// the tensor kernels round it; otherwise they run on the tensors themselves (the ATen reference,
// which is also the kernel for other devices). The raw pressure is differentiable in the conflict;
// the measurement and the settling take no part in autograd.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace kestrel::kernels {

// The update's buffers by name, each held as a C (the int64 counters as a K): tensors here, cells of
// numbers inside the kernels.
template <typename C, typename K = C>
struct PressureBuffersOf {
  // The raw pressure's: the signals' running statistics and the records of its last call.
  C surprisal_mean_ema, surprisal_std_ema, dance_friction_mean_ema, dance_friction_std_ema;
  C last_avg_conflict, last_surprisal, last_dance_friction, last_pressure_raw;
  // The measurement's and the settling's, of the pressure's dtype...
  C last_dance_friction_nonfinite, dance_kl_ema_mean, dance_kl_ema_var, delta_dance_kl_ema_mean,
      delta_dance_kl_ema_var;
  C adaptive_calm_ok, bounded_calm_ok, trainer_calm_ok;
  C last_dance_z, last_drift_z, cosmic_surprisal_z, shakti_tension_z, last_calm_band_thresh, last_calm_drift_thresh;
  C friction_ema, friction_ema_absdev, last_friction_drop_z;
  C global_pressure, pressure_prev, prev_dance_friction, last_spike_applied, prev_pressure_raw;
  C last_dance_friction_centered, last_delta_dance_friction, last_delta_pressure_raw;
  // ...and the counters.
  K tension_high_streak, calm_streak, global_step;
};
using PressureBuffers = PressureBuffersOf<at::Tensor>;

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
                                 const PressureBuffers& buffers, const RawPressureSettings& s);

// torch.ops.kestrel.fortress_pressure_measure: (delta, centered), the friction's change since the
// last finite one and its distance from its running mean, for the settling. A non-finite friction
// counts as 1.0 for the readings and leaves every running statistic as it is.
std::tuple<at::Tensor, at::Tensor> fortress_pressure_measure(const at::Tensor& friction, const at::Tensor& surprisal,
                                                             const PressureBuffers& buffers, const MeasureSettings& s);

// torch.ops.kestrel.fortress_pressure_settle, after a measurement of a finite friction.
void fortress_pressure_settle(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                              const at::Tensor& centered, const PressureBuffers& buffers, const SettleSettings& s);

}  // namespace kestrel::kernels
