// The field tables of the fortress engine's two records, FortressUnbrokenConfig (the settings,
// with the memory's copy of each) and EngramMetadata, and what is generated from them: the
// setting and field enumerations, their specs and the memory's attribute names of the settings.
#pragma once

#include "runtime/runtime.h"

#include <array>
#include <cstddef>

// Exported from the fortress engine's library, which its module and the cores link: pybind11
// declares its namespace hidden, and a function whose signature names a hidden type would
// otherwise be hidden too.
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// Declared type of a record field.
enum class Kind { Float, Int, Bool, Str, IntList };

// A default value written in a table: a number (integers and switches included) or a text.
struct Literal {
  double number = 0.0;
  const char* text = nullptr;
  constexpr Literal(int v) : number(v) {}
  constexpr Literal(double v) : number(v) {}
  constexpr Literal(const char* t) : text(t) {}
};

// ---------------------------------------------------------------------------------------------
// FortressUnbrokenConfig
//
// X(field, kind, default, copy, stored_as), in declaration order.
//   copy       position of the field in the memory's copy sequence (1-based; 0: not copied).
//              The memory reads the record's fields in that order.
//   stored_as  the memory's attribute when it is not the field name with a leading '_'.
// `k_max_ratio` and `union_mode` are not copied as they are: their positions store the derived
// `_k_max` and `_union_mode`.
#define KESTREL_FORTRESS_SETTINGS(X)                                  \
  X(tau_mu,                             Float, 1.2,     1, "")         \
  X(tau_sigma,                          Float, 0.3,     2, "")         \
  X(tau_stable_steps,                   Int,   256,     3, "")         \
  X(explained_variance_threshold,       Float, 0.95,    4, "_explained_var_threshold") \
  X(k_min,                              Int,   4,       5, "")         \
  X(k_max_ratio,                        Float, 0.25,    6, "_k_max")   \
  X(quality_threshold,                  Float, 0.7,     7, "")         \
  X(spectral_gap_ratio,                 Float, 1.5,     0, "")         \
  X(use_spectral_gap,                   Bool,  false,   0, "")         \
  X(max_engrams,                        Int,   8,       0, "")         \
  X(orthogonality_threshold,            Float, 0.3,     0, "")         \
  X(use_joint_basis_protection,         Bool,  true,    0, "")         \
  X(lambda_min,                         Float, 0.05,    8, "")         \
  X(lambda_max,                         Float, 15.0,    9, "")         \
  X(protection_halflife,                Int,   10000,  10, "")         \
  X(w_temporal,                         Float, 1.0,    11, "")         \
  X(w_usage,                            Float, 0.8,    12, "")         \
  X(w_conflict,                         Float, 1.2,    13, "")         \
  X(conflict_sharpness,                 Float, 1.5,    14, "")         \
  X(max_warning_penalty_db,             Float, 1.5,    15, "")         \
  X(conflict_threshold,                 Float, 0.3,    16, "")         \
  X(yield_enter_threshold,              Float, 0.6,    17, "")         \
  X(yield_exit_threshold,               Float, 0.35,   18, "")         \
  X(sustained_conflict_window,          Int,   200,    19, "")         \
  X(yield_cooldown_steps,               Int,   200,    20, "")         \
  X(yield_ramp_steps,                   Int,   50,     21, "")         \
  X(rebuild_steps,                      Int,   200,    22, "")         \
  X(squash_power,                       Float, 2.5,    23, "")         \
  X(alpha_max,                          Float, 0.98,   24, "")         \
  X(touch_epsilon,                      Float, 1e-05,  25, "")         \
  X(usage_reinforcement_factor,         Float, 1.5,    26, "")         \
  X(eternal_usage_threshold,            Float, 0.15,   27, "")         \
  X(reinforcement_boost_steps,          Int,   50,     28, "")         \
  X(min_grad_norm,                      Float, 1e-06,  29, "")         \
  X(conflict_ema_decay,                 Float, 0.99,   30, "")         \
  X(allow_demotion,                     Bool,  true,   31, "")         \
  X(demotion_usage_threshold,           Float, 0.075,   0, "")         \
  X(demotion_quality_threshold,         Float, 0.6,     0, "")         \
  X(demotion_conflict_threshold,        Float, 0.2,     0, "")         \
  X(demotion_check_interval,            Int,   64,     32, "")         \
  X(min_global_gradient_ratio,          Float, 0.7,    33, "")         \
  X(emergency_energy_floor,             Float, 0.3,    34, "")         \
  X(enable_vgt,                         Bool,  true,   41, "")         \
  X(w_conflict_pressure,                Float, 0.5,    42, "")         \
  X(w_surprisal_pressure,               Float, 0.3,    43, "")         \
  X(w_sync_pressure,                    Float, 0.2,    44, "")         \
  X(pressure_ema_decay,                 Float, 0.96,   45, "")         \
  X(beta_pressure,                      Float, 0.3,    46, "")         \
  X(g_min,                              Float, 0.1,    47, "")         \
  X(g_max,                              Float, 1.0,    48, "")         \
  X(max_pressure_delta,                 Float, 0.2,    49, "")         \
  X(enable_nonlinear_spike,             Bool,  false,  50, "")         \
  X(dance_spike_tau,                    Float, 0.02,   51, "")         \
  X(dance_spike_epsilon,                Float, 0.05,   52, "")         \
  X(spike_multiplier,                   Float, 3.0,    53, "")         \
  X(dance_baseline_decay,               Float, 0.95,   54, "")         \
  X(spike_warmup_steps,                 Int,   1,      55, "")         \
  X(trainer_calm_eps,                   Float, 0.02,   56, "")         \
  X(trainer_calm_tau,                   Float, 0.01,   57, "")         \
  X(trainer_calm_steps,                 Int,   20,     58, "")         \
  X(bounded_sync_band,                  Float, 0.2,    59, "")         \
  X(drift_threshold,                    Float, 0.05,   60, "")         \
  X(calm_window_steps,                  Int,   12,     61, "")         \
  X(kl_temperature,                     Float, 2.0,    62, "")         \
  X(calm_band_std_mult,                 Float, 1.0,    63, "")         \
  X(calm_drift_std_mult,                Float, 1.0,    64, "")         \
  X(debug_force_promote,                Bool,  false,  65, "")         \
  X(debug_force_promote_stable_steps,   Int,   12,     66, "")         \
  X(debug_force_promote_cov_min,        Int,   8,      67, "")         \
  X(promotion_candidate_jitter,         Float, 1e-06,  68, "")         \
  X(promotion_fallback_mode,            Str,   "power", 69, "")        \
  X(promotion_min_candidate_norm,       Float, 1e-08,  70, "")         \
  X(world_tension_base_steps,           Int,   8,      71, "")         \
  X(cosmic_surprisal_z_threshold,       Float, 1.0,    72, "")         \
  X(shakti_tension_z_threshold,         Float, 1.5,    73, "")         \
  X(tension_requires_world_calm,        Bool,  true,   74, "")         \
  X(union_mode,                         Str,   "dual", 75, "")         \
  X(collapse_tension_high_z,            Float, 1.5,    76, "")         \
  X(collapse_tension_high_streak_steps, Int,   24,     77, "")         \
  X(collapse_friction_ema_decay,        Float, 0.98,   78, "")         \
  X(collapse_friction_drop_z,           Float, 1.5,    79, "")         \
  X(collapse_delta_friction_thresh,     Float, 1e-06,  80, "")         \
  X(collapse_cooldown_steps,            Int,   128,    81, "")         \
  X(collapse_quality_floor,             Float, 0.15,   82, "")         \
  X(union_quality_ema_decay,            Float, 0.95,   83, "")         \
  X(post_union_eval_horizon,            Int,   50,     84, "")         \
  X(usage_active_thresh,                Float, 0.05,   85, "")         \
  X(cov_samples_min,                    Int,   64,     35, "")         \
  X(cov_decay,                          Float, 0.999,  36, "")         \
  X(cov_outlier_threshold,              Float, 3.0,    37, "")         \
  X(enable_outlier_rejection,           Bool,  true,   38, "")         \
  X(long_term_ema_decay,                Float, 0.995,  39, "_long_term_decay") \
  X(eps,                                Float, 1e-08,  40, "")

enum class Cfg : size_t {
#define KESTREL_X(field, kind, def, copy, stored_as) field,
  KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X
};

struct SettingSpec {
  const char* field;
  Kind kind;
  Literal default_value;
  int copy;               // position in the copy sequence, 0 when not copied
  const char* attr;       // the memory's attribute for it (meaningful when copied)
};

inline constexpr SettingSpec kSettings[] = {
#define KESTREL_X(field, kind, def, copy, stored_as) \
  {#field, Kind::kind, Literal(def), copy, (stored_as)[0] ? (stored_as) : "_" #field},
    KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X
};
inline constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);
inline constexpr size_t kCopiedCount = 85;

// The settings in the order the memory copies them.
constexpr std::array<Cfg, kCopiedCount> copy_order() {
  std::array<Cfg, kCopiedCount> order{};
  for (size_t i = 0; i < kSettingCount; ++i)
    if (kSettings[i].copy > 0) order[static_cast<size_t>(kSettings[i].copy - 1)] = static_cast<Cfg>(i);
  return order;
}

constexpr bool copy_positions_are_a_sequence() {
  std::array<int, kCopiedCount + 1> seen{};
  for (size_t i = 0; i < kSettingCount; ++i) {
    int p = kSettings[i].copy;
    if (p < 0 || p > static_cast<int>(kCopiedCount)) return false;
    if (p > 0 && seen[static_cast<size_t>(p)]++) return false;
  }
  for (size_t p = 1; p <= kCopiedCount; ++p)
    if (!seen[p]) return false;
  return true;
}
static_assert(kSettingCount == 93, "the fortress configuration has 93 settings");
static_assert(copy_positions_are_a_sequence(), "copy positions must number 1..85 once each");

constexpr const SettingSpec& setting_spec(Cfg c) { return kSettings[static_cast<size_t>(c)]; }

// The memory's attribute name for a setting, as an interned string (made once per process).
inline py::handle setting_attr_name(Cfg c) {
  static const std::array<PyObject*, kSettingCount> names = [] {
    std::array<PyObject*, kSettingCount> made{};
    for (size_t i = 0; i < kSettingCount; ++i) made[i] = interned(kSettings[i].attr).ptr();
    return made;
  }();
  return names[static_cast<size_t>(c)];
}

// ---------------------------------------------------------------------------------------------
// EngramMetadata
//
// X(field, kind, default), in declaration order; `engram_id` is the one required field and
// `parent_ids` defaults to None (replaced by a fresh list after construction).
#define KESTREL_ENGRAM_FIELDS(X)         \
  X(engram_id,                 Int,     0)     \
  X(hierarchy_level,           Int,     0)     \
  X(parent_ids,                IntList, 0)     \
  X(consolidation_step,        Int,     0)     \
  X(steps_since_consolidation, Int,     0)     \
  X(last_usage_step,           Int,     0)     \
  X(usage_ema,                 Float,   0.0)   \
  X(quality_ema,               Float,   1.0)   \
  X(conflict_ema,              Float,   0.0)   \
  X(current_lambda,            Float,   15.0)  \
  X(reinforcement_count,       Int,     0)     \
  X(yielding_count,            Int,     0)     \
  X(is_abstract,               Bool,    false) \
  X(is_demoted,                Bool,    false) \
  X(is_yielding,               Bool,    false) \
  X(yield_cooldown,            Int,     0)     \
  X(conflict_steps_high,       Int,     0)     \
  X(steps_since_exit,          Int,     0)

enum class Engram : size_t {
#define KESTREL_X(field, kind, def) field,
  KESTREL_ENGRAM_FIELDS(KESTREL_X)
#undef KESTREL_X
};

struct EngramFieldSpec {
  const char* field;
  Kind kind;
  Literal default_value;
};

inline constexpr EngramFieldSpec kEngramFields[] = {
#define KESTREL_X(field, kind, def) {#field, Kind::kind, Literal(def)},
    KESTREL_ENGRAM_FIELDS(KESTREL_X)
#undef KESTREL_X
};
inline constexpr size_t kEngramFieldCount = sizeof(kEngramFields) / sizeof(kEngramFields[0]);
static_assert(kEngramFieldCount == 18, "an engram record has 18 fields");

constexpr const char* name(Engram f) { return kEngramFields[static_cast<size_t>(f)].field; }

}  // namespace fortress
}  // namespace kestrel
