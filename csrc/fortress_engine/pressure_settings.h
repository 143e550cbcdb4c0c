// The pressure operators' settings as the memory's: for each operator of kernels/pressure.h, which
// of the memory's settings feeds each of its settings (checked at compile time against the
// operator's table), and the set of the memory's settings each operator reads, made from that.
#pragma once

#include "fortress_engine/call_settings.h"
#include "fortress_engine/record_tables.h"
#include "kernels/pressure.h"

#include <cstddef>
#include <iterator>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// X(the operator's setting, the memory's), in the operator's order.
#define KESTREL_RAW_PRESSURE_FROM(X) \
  X(eps, eps) X(w_conflict, w_conflict_pressure) X(w_surprisal, w_surprisal_pressure) X(w_sync, w_sync_pressure)
#define KESTREL_MEASURE_FROM(X)                                                                                   \
  X(eps, eps) X(band_std_mult, calm_band_std_mult) X(drift_std_mult, calm_drift_std_mult)                        \
  X(friction_ema_decay, collapse_friction_ema_decay) X(tension_high_z, collapse_tension_high_z)                  \
  X(calm_window_steps, calm_window_steps)
#define KESTREL_SETTLE_FROM(X)                                                                                    \
  X(spike, enable_nonlinear_spike) X(spike_tau, dance_spike_tau) X(spike_epsilon, dance_spike_epsilon)           \
  X(spike_multiplier, spike_multiplier) X(spike_warmup_steps, spike_warmup_steps)                                \
  X(max_pressure_delta, max_pressure_delta) X(pressure_ema_decay, pressure_ema_decay)

namespace pressure_mapping {

constexpr bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
// Whether `names` are the operator's settings, each once, in its order.
template <typename S, size_t N>
constexpr bool in_table_order(const char* const (&names)[N]) {
  if (N != std::size(S::kNames)) return false;
  for (size_t i = 0; i < N; ++i)
    if (!same_text(names[i], S::kNames[i])) return false;
  return true;
}
#define KESTREL_OP_NAME(op, memory) #op,
inline constexpr const char* kRawPressureFrom[] = {KESTREL_RAW_PRESSURE_FROM(KESTREL_OP_NAME)};
inline constexpr const char* kMeasureFrom[] = {KESTREL_MEASURE_FROM(KESTREL_OP_NAME)};
inline constexpr const char* kSettleFrom[] = {KESTREL_SETTLE_FROM(KESTREL_OP_NAME)};
#undef KESTREL_OP_NAME
static_assert(in_table_order<kernels::RawPressureSettings>(kRawPressureFrom), "the raw pressure's settings");
static_assert(in_table_order<kernels::MeasureSettings>(kMeasureFrom), "the measurement's settings");
static_assert(in_table_order<kernels::SettleSettings>(kSettleFrom), "the settling's settings");

}  // namespace pressure_mapping

// The memory's settings each operator reads.
#define KESTREL_MEMORY_SETTING(op, memory) Cfg::memory,
inline constexpr SettingSet kRawPressureReads{KESTREL_RAW_PRESSURE_FROM(KESTREL_MEMORY_SETTING)};
inline constexpr SettingSet kMeasureReads{KESTREL_MEASURE_FROM(KESTREL_MEMORY_SETTING)};
inline constexpr SettingSet kSettleReads{KESTREL_SETTLE_FROM(KESTREL_MEMORY_SETTING)};
#undef KESTREL_MEMORY_SETTING

}  // namespace fortress
}  // namespace kestrel
