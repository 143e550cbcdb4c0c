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
//
// This header owns the update's buffers and settings: each is named once, in the tables below, and
// every list of them (the structs here, the operators' schemas and argument lists, the buffers each
// operator binds, the fortress memory's binding of its own buffers) is generated from them. A new
// buffer or setting touches its table and the formula that uses it (pressure_steps.h).
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <tuple>
#include <type_traits>

namespace kestrel::kernels {

// ---------------------------------------------------------------------------------------------
// Buffers
//
// X(name, kind, measure, settle): kind is Real (a number of the pressure's dtype) or Count (an int64
// counter); `measure` and `settle` are 1 where that operator's steps read or write the buffer. The
// raw pressure's buffers form the operators' `stats` list (the raw pressure reads and writes every
// one of them), the others their `state` list, each in the order written here.
#define KESTREL_PRESSURE_STATS(X)                  \
  X(surprisal_mean_ema,            Real,  1, 0)    \
  X(surprisal_std_ema,             Real,  1, 0)    \
  X(dance_friction_mean_ema,       Real,  0, 0)    \
  X(dance_friction_std_ema,        Real,  0, 0)    \
  X(last_avg_conflict,             Real,  0, 0)    \
  X(last_surprisal,                Real,  0, 0)    \
  X(last_dance_friction,           Real,  0, 0)    \
  X(last_pressure_raw,             Real,  0, 1)

#define KESTREL_PRESSURE_STATE(X)                  \
  X(last_dance_friction_nonfinite, Real,  1, 0)    \
  X(dance_kl_ema_mean,             Real,  1, 0)    \
  X(dance_kl_ema_var,              Real,  1, 0)    \
  X(delta_dance_kl_ema_mean,       Real,  1, 0)    \
  X(delta_dance_kl_ema_var,        Real,  1, 0)    \
  X(adaptive_calm_ok,              Real,  1, 0)    \
  X(bounded_calm_ok,               Real,  1, 0)    \
  X(trainer_calm_ok,               Real,  1, 0)    \
  X(last_dance_z,                  Real,  1, 0)    \
  X(last_drift_z,                  Real,  1, 0)    \
  X(cosmic_surprisal_z,            Real,  1, 0)    \
  X(shakti_tension_z,              Real,  1, 0)    \
  X(last_calm_band_thresh,         Real,  1, 0)    \
  X(last_calm_drift_thresh,        Real,  1, 0)    \
  X(friction_ema,                  Real,  1, 0)    \
  X(friction_ema_absdev,           Real,  1, 0)    \
  X(last_friction_drop_z,          Real,  1, 0)    \
  X(global_pressure,               Real,  0, 1)    \
  X(pressure_prev,                 Real,  0, 1)    \
  X(prev_dance_friction,           Real,  1, 1)    \
  X(last_spike_applied,            Real,  1, 1)    \
  X(prev_pressure_raw,             Real,  0, 1)    \
  X(last_dance_friction_centered,  Real,  0, 1)    \
  X(last_delta_dance_friction,     Real,  0, 1)    \
  X(last_delta_pressure_raw,       Real,  0, 1)    \
  X(tension_high_streak,           Count, 1, 0)    \
  X(calm_streak,                   Count, 1, 0)    \
  X(global_step,                   Count, 0, 1)

#define KESTREL_PRESSURE_BUFFERS(X) KESTREL_PRESSURE_STATS(X) KESTREL_PRESSURE_STATE(X)

enum class PressureKind { Real, Count };

// The update's buffers by name, each held as a C (the counters as a K): tensors here, cells of
// numbers inside the kernels.
template <typename C, typename K = C>
struct PressureBuffersOf {
#define KESTREL_PRESSURE_CELL_Real C
#define KESTREL_PRESSURE_CELL_Count K
#define KESTREL_X(name, kind, measure, settle) KESTREL_PRESSURE_CELL_##kind name;
  KESTREL_PRESSURE_BUFFERS(KESTREL_X)
#undef KESTREL_X
#undef KESTREL_PRESSURE_CELL_Real
#undef KESTREL_PRESSURE_CELL_Count
};
using PressureBuffers = PressureBuffersOf<at::Tensor>;

// ---------------------------------------------------------------------------------------------
// Settings
//
// X(name, type), in each operator's argument order; type is the schema's (float, int or bool),
// held as a double, an int64 or a bool.
#define KESTREL_RAW_PRESSURE_SETTINGS(X) \
  X(eps, float) X(w_conflict, float) X(w_surprisal, float) X(w_sync, float)

#define KESTREL_MEASURE_SETTINGS(X)                                                                  \
  X(eps, float) X(band_std_mult, float) X(drift_std_mult, float) X(friction_ema_decay, float)        \
  X(tension_high_z, float) X(calm_window_steps, int)

#define KESTREL_SETTLE_SETTINGS(X)                                                                   \
  X(spike, bool) X(spike_tau, float) X(spike_epsilon, float) X(spike_multiplier, float)              \
  X(spike_warmup_steps, int) X(max_pressure_delta, float) X(pressure_ema_decay, float)

// The C++ type of a schema's scalar type.
template <typename SchemaType> struct PressureSetting;
template <> struct PressureSetting<float> { using type = double; };
template <> struct PressureSetting<int> { using type = int64_t; };
template <> struct PressureSetting<bool> { using type = bool; };

// A settings struct from its table: the fields, their names, and their values as one tuple in the
// operator's argument order. KESTREL_PRESSURE_SETTING_SCHEMA gives the schema's text of them
// (", float eps, ...").
#define KESTREL_PRESSURE_SETTING_FIELD(name, schema) typename PressureSetting<schema>::type name;
#define KESTREL_PRESSURE_SETTING_NAME(name, schema) #name,
#define KESTREL_PRESSURE_SETTING_SCHEMA(name, schema) ", " #schema " " #name
#define KESTREL_PRESSURE_SETTING_TYPE(name, schema) , std::tuple<typename PressureSetting<schema>::type>()
#define KESTREL_PRESSURE_SETTING_VALUE(name, schema) , std::make_tuple(name)
#define KESTREL_PRESSURE_SETTINGS_STRUCT(Struct, TABLE)                                                 \
  struct Struct {                                                                                     \
    TABLE(KESTREL_PRESSURE_SETTING_FIELD)                                                             \
    static constexpr const char* kNames[] = {TABLE(KESTREL_PRESSURE_SETTING_NAME)};                   \
    using Values = decltype(std::tuple_cat(std::tuple<>() TABLE(KESTREL_PRESSURE_SETTING_TYPE)));     \
    Values values() const { return std::tuple_cat(std::tuple<>() TABLE(KESTREL_PRESSURE_SETTING_VALUE)); } \
  };

KESTREL_PRESSURE_SETTINGS_STRUCT(RawPressureSettings, KESTREL_RAW_PRESSURE_SETTINGS)
KESTREL_PRESSURE_SETTINGS_STRUCT(MeasureSettings, KESTREL_MEASURE_SETTINGS)
KESTREL_PRESSURE_SETTINGS_STRUCT(SettleSettings, KESTREL_SETTLE_SETTINGS)

// ---------------------------------------------------------------------------------------------
// Operators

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
