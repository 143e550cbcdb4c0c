// The buffer table of FortressUnbrokenMemory (registration and state-dict order) and the buffer
// enumeration and specs generated from it.
#pragma once

#include "runtime/runtime.h"

#include <cstddef>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// ---------------------------------------------------------------------------------------------
// FortressUnbrokenMemory buffers
//
// X(name, dtype, initial, shape), in registration (and state-dict) order. `Default` is the
// default floating dtype at construction; Vector and Matrix are `d_state` and `d_state`^2.
#define KESTREL_FORTRESS_BUFFERS(X)                                  \
  X(z_mu_ema,                                        Default, 1.5,  Scalar) \
  X(z_m2_ema,                                        Default, 0.5,  Scalar) \
  X(stable_steps,                                    Int64,   0,    Scalar) \
  X(stable_streak,                                   Int64,   0,    Scalar) \
  X(cov_C,                                           Default, 0,    Matrix) \
  X(cov_mean,                                        Default, 0,    Vector) \
  X(cov_n,                                           Int64,   0,    Scalar) \
  X(global_step,                                     Int64,   0,    Scalar) \
  X(next_engram_id,                                  Int64,   0,    Scalar) \
  X(sacred_engrams,                                  Int64,   0,    Scalar) \
  X(global_pressure,                                 Default, 0,    Scalar) \
  X(pressure_prev,                                   Default, 0,    Scalar) \
  X(last_avg_conflict,                               Default, 0,    Scalar) \
  X(last_surprisal,                                  Default, 0,    Scalar) \
  X(last_dance_friction,                             Default, 0,    Scalar) \
  X(last_pressure_raw,                               Default, 0,    Scalar) \
  X(dance_friction_baseline,                         Default, 0,    Scalar) \
  X(prev_dance_friction,                             Default, 0,    Scalar) \
  X(prev_pressure_raw,                               Default, 0,    Scalar) \
  X(last_dance_friction_centered,                    Default, 0,    Scalar) \
  X(last_delta_dance_friction,                       Default, 0,    Scalar) \
  X(last_delta_pressure_raw,                         Default, 0,    Scalar) \
  X(last_spike_applied,                              Default, 0,    Scalar) \
  X(last_dance_friction_nonfinite,                   Default, 0,    Scalar) \
  X(trainer_calm_run,                                Int32,   0,    Scalar) \
  X(trainer_calm_ok,                                 Default, 0,    Scalar) \
  X(ema_abs_delta_dance,                             Default, 0,    Scalar) \
  X(calm_streak,                                     Int64,   0,    Scalar) \
  X(bounded_calm_ok,                                 Default, 0,    Scalar) \
  X(dance_kl_ema_mean,                               Default, 0,    Scalar) \
  X(dance_kl_ema_var,                                Default, 1.0,  Scalar) \
  X(delta_dance_kl_ema_mean,                         Default, 0,    Scalar) \
  X(delta_dance_kl_ema_var,                          Default, 1.0,  Scalar) \
  X(adaptive_calm_ok,                                Default, 0,    Scalar) \
  X(last_can_promote,                                Default, 0,    Scalar) \
  X(last_promotion_event,                            Default, 0,    Scalar) \
  X(last_promotion_reason_code,                      Int64,   0,    Scalar) \
  X(promotion_happened_any,                          Default, 0,    Scalar) \
  X(last_cov_trace,                                  Default, 0,    Scalar) \
  X(last_cov_isfinite,                               Default, 1.0,  Scalar) \
  X(last_candidate_norm,                             Default, 0,    Scalar) \
  X(last_candidate_rank,                             Int64,   -1,   Scalar) \
  X(last_promotion_blocker_code,                     Int64,   0,    Scalar) \
  X(last_dance_z,                                    Default, 0,    Scalar) \
  X(last_drift_z,                                    Default, 0,    Scalar) \
  X(last_calm_band_thresh,                           Default, 0,    Scalar) \
  X(last_calm_drift_thresh,                          Default, 0,    Scalar) \
  X(cosmic_surprisal_z,                              Default, 0,    Scalar) \
  X(shakti_tension_z,                                Default, 0,    Scalar) \
  X(cosmic_shock,                                    Default, 0,    Scalar) \
  X(shakti_flash,                                    Default, 0,    Scalar) \
  X(friction_ema,                                    Default, 0,    Scalar) \
  X(friction_ema_absdev,                             Default, 1.0,  Scalar) \
  X(tension_high_streak,                             Int64,   0,    Scalar) \
  X(last_union_step,                                 Int64,   -1000000, Scalar) \
  X(last_union_mode,                                 Int64,   0,    Scalar) \
  X(last_collapse_ok,                                Default, 0,    Scalar) \
  X(last_friction_drop_z,                            Default, 0,    Scalar) \
  X(structural_quality_ema,                          Float32, 0,    Scalar) \
  X(collapse_quality_ema,                            Float32, 0,    Scalar) \
  X(last_structural_quality_score,                   Float32, -1.0, Scalar) \
  X(last_collapse_quality_score,                     Float32, -1.0, Scalar) \
  X(post_union_loss_delta,                           Float32, 0,    Scalar) \
  X(post_union_steps_left,                           Int64,   0,    Scalar) \
  X(post_union_baseline_loss,                        Float32, -1.0, Scalar) \
  X(last_union_mode_code,                            Int64,   0,    Scalar) \
  X(last_candidate_quality_score_raw,                Float32, 0,    Scalar) \
  X(last_structural_trigger_value,                   Default, 0,    Scalar) \
  X(last_stable_ready_value,                         Default, 0,    Scalar) \
  X(last_trainer_ok_value,                           Default, 0,    Scalar) \
  X(last_structural_would_promote_if_quality_ge_040, Default, 0,    Scalar) \
  X(collapse_cond_tension_ok,                        Default, 0,    Scalar) \
  X(collapse_cond_drop_ok,                           Default, 0,    Scalar) \
  X(collapse_cond_delta_ok,                          Default, 0,    Scalar) \
  X(collapse_cond_quality_ok,                        Default, 0,    Scalar) \
  X(collapse_cond_stable_ok,                         Default, 0,    Scalar) \
  X(collapse_cond_cooldown_ok,                       Default, 0,    Scalar) \
  X(collapse_bottleneck_code,                        Int64,   0,    Scalar) \
  X(max_engram_usage,                                Default, 0,    Scalar) \
  X(active_engram_count,                             Int64,   0,    Scalar) \
  X(engram_usage_available,                          Default, 1.0,  Scalar) \
  X(surprisal_mean_ema,                              Default, 1.5,  Scalar) \
  X(surprisal_std_ema,                               Default, 1.0,  Scalar) \
  X(dance_friction_mean_ema,                         Default, 0,    Scalar) \
  X(dance_friction_std_ema,                          Default, 1.0,  Scalar)

// Each enumerator's value is its row's position in the table, so it indexes kBuffers directly:
// z_mu_ema is 0, cov_C is 4, global_step is 7. Memory::operator[] and HeldBuffers take a Buf, and
// HeldBuffers names a missing buffer by looking up kBuffers at that index.
enum class Buf : size_t {
// Only the name column is used here; the dtype, initial value and shape are dropped, so each row
// becomes one enumerator.
#define KESTREL_X(name, dtype, initial, shape) name,
  // The enumeration and kBuffers come from the same table in the same order, so moving, adding or
  // removing a row shifts both together and a Buf never points at another buffer's spec. The order
  // is also the registration order at construction.
  KESTREL_FORTRESS_BUFFERS(KESTREL_X)
#undef KESTREL_X
};

// Each row becomes a BufferSpec: the name as text, the dtype and shape tokens as DType and Shape
// members, and the initial value as written. Construction passes this array, with d_state as the
// width, to register_buffers. A Vector buffer then has d_state entries and a Matrix buffer
// d_state² entries, so cov_C with d_state 16 holds 256 values.
inline constexpr BufferSpec kBuffers[] = {
#define KESTREL_X(name, dtype, initial, shape) {#name, DType::dtype, initial, Shape::shape},
    KESTREL_FORTRESS_BUFFERS(KESTREL_X)
#undef KESTREL_X
};
// The count is taken from the array itself, so it always matches the number of table rows passed
// to register_buffers.
inline constexpr size_t kBufferCount = sizeof(kBuffers) / sizeof(kBuffers[0]);
// Pins the table at 85 rows. A row added or removed without changing this number stops the build,
// so any change to the buffer set, and therefore to the module's state dict, has to be made on
// purpose.
static_assert(kBufferCount == 85, "the fortress memory registers 85 buffers");

}  // namespace fortress
}  // namespace kestrel
