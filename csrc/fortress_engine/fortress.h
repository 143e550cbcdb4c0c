// Shared declarations of the fortress engine: the field tables of the two records, the buffer
// table of the fortress memory, typed access to both, and the pieces each source file contributes
// to the module.
//
// Every list of fields, settings or buffers is written once, in a table below; records,
// registration, the copied settings and the typed accessors are generated from it.
#pragma once

#include "fortress_engine/record_fields.h"
#include "runtime/runtime.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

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

enum class Buf : size_t {
#define KESTREL_X(name, dtype, initial, shape) name,
  KESTREL_FORTRESS_BUFFERS(KESTREL_X)
#undef KESTREL_X
};

inline constexpr BufferSpec kBuffers[] = {
#define KESTREL_X(name, dtype, initial, shape) {#name, DType::dtype, initial, Shape::shape},
    KESTREL_FORTRESS_BUFFERS(KESTREL_X)
#undef KESTREL_X
};
inline constexpr size_t kBufferCount = sizeof(kBuffers) / sizeof(kBuffers[0]);
static_assert(kBufferCount == 85, "the fortress memory registers 85 buffers");

// ---------------------------------------------------------------------------------------------
// The settings of one memory as one call reads them: the copied settings that call uses,
// converted by their declared kinds and kept as the stored objects too, the derived rank bound
// and the rate of the surprisal averages when it uses them, and the configuration record's
// settings it compares by Python's rules (objects only).

template <Kind K> struct SettingType;
template <> struct SettingType<Kind::Float> { using type = double; };
template <> struct SettingType<Kind::Int> { using type = int64_t; };
template <> struct SettingType<Kind::Bool> { using type = bool; };
template <> struct SettingType<Kind::Str> { using type = py::object; };  // texts stay objects

// A set of the settings one call reads as it starts. `Cfg::k_max_ratio` stands for the derived
// `_k_max` the memory keeps in its place; `with_alpha_ema()` adds `_alpha_ema`.
class SettingSet {
 public:
  static constexpr size_t kAlphaEma = kSettingCount;  // the one entry past the settings

  constexpr SettingSet() = default;
  constexpr SettingSet(std::initializer_list<Cfg> settings) {
    for (Cfg c : settings) add(static_cast<size_t>(c));
  }
  constexpr SettingSet with_alpha_ema() const {
    SettingSet s = *this;
    s.add(kAlphaEma);
    return s;
  }
  constexpr SettingSet operator|(const SettingSet& other) const {
    SettingSet s;
    for (size_t w = 0; w < kWords; ++w) s.bits_[w] = bits_[w] | other.bits_[w];
    return s;
  }
  constexpr bool has(size_t index) const { return (bits_[index / 64] >> (index % 64)) & 1U; }
  constexpr bool has(Cfg c) const { return has(static_cast<size_t>(c)); }
  constexpr bool operator==(const SettingSet& other) const {
    for (size_t w = 0; w < kWords; ++w)
      if (bits_[w] != other.bits_[w]) return false;
    return true;
  }

 private:
  static constexpr size_t kWords = 2;
  static_assert(kSettingCount + 1 <= kWords * 64, "a setting set holds every setting and _alpha_ema");
  constexpr void add(size_t index) { bits_[index / 64] |= uint64_t{1} << (index % 64); }
  std::array<uint64_t, kWords> bits_{};
};

struct Settings {
#define KESTREL_X(field, kind, def, copy, stored_as) typename SettingType<Kind::kind>::type field{};
  KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X
  std::array<py::object, kSettingCount> objects;  // as stored, for Python's comparison rules
  int64_t k_max = 0;                              // _k_max
  double alpha_ema = 0.0;                         // _alpha_ema
  std::bitset<kSettingCount + 1> read;            // which of them the call read (SettingSet indices)
};

// Whether a setting has a typed member a call reads: every copied one but the temperature of the
// heads' disagreement (read by the one update that uses it) and `k_max_ratio` (stored as `_k_max`,
// which is `Settings::k_max`).
constexpr bool typed_at_start(Cfg c) {
  return setting_spec(c).copy > 0 && c != Cfg::k_max_ratio && c != Cfg::kl_temperature;
}

template <Cfg C> struct SettingMember;
#define KESTREL_X(field, kind, def, copy, stored_as) \
  template <> struct SettingMember<Cfg::field> { static constexpr auto ptr = &Settings::field; };
KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X

// Reads the settings of `wanted`, each with the error its first use would raise: the memory's
// copies from the memory, the others from its configuration record. Refuses a maximum engram count
// that cannot be compared (when `wanted` holds it) and, with demotion allowed, a demotion interval
// or thresholds that demotion cannot use (when `wanted` holds them). The record's fields come through
// `records` when given (the call's shared reading of its records).
Settings read_settings(const py::handle& memory, const SettingSet& wanted, RecordFields* records = nullptr);

// ---------------------------------------------------------------------------------------------
// The memory's methods that its own steps and the block call through the instance, so that an
// override in a subclass or a replacement on one instance takes part. Which of the methods a public
// call reaches the instance still resolves to the class's own is read once, as the call starts;
// those run their C++ body directly, the others are called as Python methods.
#define KESTREL_MEMORY_METHODS(X)                                                                  \
  X(forward_step) X(update_surprisal_stats) X(_compute_pressure) X(_update_global_pressure)        \
  X(accumulate_covariance) X(_compute_adaptive_rank) X(maybe_promote_to_deep_engram)               \
  X(_compute_collapse_ok) X(_compute_promotion_candidate) X(_compute_diag_fallback_candidate)      \
  X(_promote_candidate) X(_reason_to_code) X(_code_to_reason) X(_record_promotion_reason)          \
  X(_record_blocker_reason) X(_set_promotion_diagnostics) X(update_post_union_impact)              \
  X(create_joint_basis_projection_hook) X(lifecycle_management) X(compute_engram_usage_metrics)    \
  X(last_promotion_reason) X(_union_mode_code) X(_union_mode_name) X(_union_mode_config_code)           \
  X(_update_joint_basis) X(_compute_protection_strength) X(_compute_alpha) X(_update_yielding_state)

enum class Method : size_t {
#define KESTREL_X(name) name,
  KESTREL_MEMORY_METHODS(KESTREL_X)
#undef KESTREL_X
};
inline constexpr std::array kMethodNames = {
#define KESTREL_X(name) #name,
    KESTREL_MEMORY_METHODS(KESTREL_X)
#undef KESTREL_X
};
using MemoryMethods = MethodTable<kMethodNames.size()>;
// The table of FortressUnbrokenMemory, filled as its methods are defined.
MemoryMethods& memory_methods();
// The class FortressUnbrokenMemory, kept as it is defined (None before).
py::object& memory_class();
// def_method for a method of the table, kept in it.
template <typename F, typename... Extra>
void def_memory_method(const py::object& cls, Method m, F&& f, const char* doc, Extra&&... extra) {
  const char* name = kMethodNames[static_cast<size_t>(m)];
  memory_methods().keep(static_cast<size_t>(m), cls,
                        def_method(cls, name, std::forward<F>(f), doc, std::forward<Extra>(extra)...));
}

// ---------------------------------------------------------------------------------------------
// What each method's own body reads: the settings it uses and the methods it calls through the
// table. A call reads, as it starts, the settings of every body it may run (its entry's and those
// of the methods the entry reaches), and resolves the methods it reaches; a method the instance
// overrides runs as its own public call.

using MethodSet = uint64_t;
static_assert(kMethodNames.size() <= 64, "a method set holds every method of the table");
constexpr MethodSet methods(std::initializer_list<Method> ms) {
  MethodSet set = 0;
  for (Method m : ms) set |= MethodSet{1} << static_cast<size_t>(m);
  return set;
}

struct BodyReads {
  SettingSet settings;
  MethodSet calls = 0;
};

// Kept beside the bodies' uses: a setting a body reads must be listed here for its method (a
// missing one fails loudly where the body reads it).
constexpr BodyReads body_reads(Method m) {
  using M = Method;
  using C = Cfg;
  switch (m) {
    case M::forward_step: return {};
    case M::update_surprisal_stats: return {SettingSet{C::eps, C::tau_mu, C::tau_sigma}.with_alpha_ema()};
    case M::_compute_pressure:
      return {{C::enable_vgt, C::eps, C::w_conflict_pressure, C::w_surprisal_pressure, C::w_sync_pressure}};
    case M::_update_global_pressure:
      return {{C::enable_vgt, C::eps, C::w_conflict_pressure, C::w_surprisal_pressure, C::w_sync_pressure,
               // measurement
               C::calm_band_std_mult, C::calm_drift_std_mult, C::collapse_friction_ema_decay,
               C::collapse_tension_high_z, C::calm_window_steps,
               // spike, rate limit and smoothing
               C::enable_nonlinear_spike, C::dance_spike_tau, C::dance_spike_epsilon, C::spike_multiplier,
               C::spike_warmup_steps, C::max_pressure_delta, C::pressure_ema_decay},
              methods({M::_compute_pressure})};
    case M::accumulate_covariance:
      return {{C::enable_outlier_rejection, C::eps, C::cov_outlier_threshold, C::cov_decay}};
    case M::_compute_adaptive_rank: return {{C::k_min, C::k_max_ratio, C::explained_variance_threshold, C::eps}};
    case M::maybe_promote_to_deep_engram:
      return {{C::debug_force_promote, C::debug_force_promote_stable_steps, C::debug_force_promote_cov_min,
               C::cov_samples_min, C::tau_stable_steps, C::quality_threshold, C::cosmic_surprisal_z_threshold,
               C::shakti_tension_z_threshold, C::tension_requires_world_calm, C::union_mode,
               C::promotion_min_candidate_norm, C::collapse_quality_floor},
              methods({M::_compute_promotion_candidate, M::_promote_candidate, M::_record_promotion_reason,
                       M::_set_promotion_diagnostics, M::_compute_collapse_ok, M::_compute_diag_fallback_candidate,
                       M::_record_blocker_reason})};
    case M::_compute_collapse_ok:
      return {{C::union_mode, C::collapse_tension_high_streak_steps, C::collapse_friction_drop_z,
               C::collapse_delta_friction_thresh, C::collapse_cooldown_steps}};
    case M::_compute_promotion_candidate:
      return {{C::max_engrams, C::k_min, C::k_max_ratio, C::eps, C::promotion_candidate_jitter,
               C::promotion_min_candidate_norm, C::promotion_fallback_mode, C::explained_variance_threshold},
              methods({M::_compute_adaptive_rank})};
    case M::_compute_diag_fallback_candidate:
      return {{C::k_min, C::k_max_ratio, C::eps, C::promotion_min_candidate_norm}};
    case M::_promote_candidate:
      return {{C::k_max_ratio, C::union_quality_ema_decay, C::post_union_eval_horizon}, methods({M::_union_mode_code})};
    case M::_reason_to_code: return {};
    case M::_code_to_reason: return {};
    case M::_record_promotion_reason: return {{}, methods({M::_reason_to_code})};
    case M::_record_blocker_reason: return {{}, methods({M::_reason_to_code})};
    case M::_set_promotion_diagnostics: return {{}, methods({M::_reason_to_code})};
    case M::update_post_union_impact: return {};
    case M::create_joint_basis_projection_hook: return {};  // the hook reads as it runs
    case M::lifecycle_management:
      return {{C::allow_demotion, C::demotion_check_interval, C::demotion_usage_threshold,
               C::demotion_quality_threshold, C::demotion_conflict_threshold}};
    case M::compute_engram_usage_metrics: return {{C::usage_active_thresh}};
    case M::last_promotion_reason: return {{}, methods({M::_code_to_reason})};
    case M::_union_mode_code: return {};
    case M::_union_mode_name: return {};
    case M::_union_mode_config_code: return {{C::union_mode}};
    case M::_update_joint_basis:
      return {{}, methods({M::_compute_protection_strength, M::_compute_alpha})};
    case M::_compute_protection_strength:
      return {{C::lambda_min, C::lambda_max, C::protection_halflife, C::eternal_usage_threshold,
               C::usage_reinforcement_factor, C::conflict_threshold, C::conflict_sharpness, C::yield_enter_threshold,
               C::max_warning_penalty_db, C::eps, C::w_temporal, C::w_usage, C::w_conflict}};
    case M::_compute_alpha:
      return {{C::lambda_max, C::squash_power, C::alpha_max, C::enable_vgt, C::beta_pressure, C::lambda_min}};
    case M::_update_yielding_state:
      return {{C::yield_enter_threshold, C::yield_exit_threshold, C::sustained_conflict_window,
               C::yield_cooldown_steps}};
  }
  return {};
}

// What one call reads as it starts: the settings of its own body and of every body it reaches
// through the table, and the methods it reaches (resolved as it starts).
struct CallReads {
  SettingSet settings;
  MethodSet methods = 0;
};
constexpr CallReads reach(const BodyReads& start) {
  CallReads r{start.settings, start.calls};
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < kMethodNames.size(); ++i) {
      if (!((r.methods >> i) & 1U)) continue;
      const BodyReads b = body_reads(static_cast<Method>(i));
      const MethodSet more = r.methods | b.calls;
      r.settings = r.settings | b.settings;
      if (more != r.methods) {
        r.methods = more;
        grew = true;
      }
    }
  }
  return r;
}

// A public call of the method `m`.
inline constexpr auto kEntryReads = [] {
  std::array<CallReads, kMethodNames.size()> table{};
  for (size_t i = 0; i < kMethodNames.size(); ++i) table[i] = reach(body_reads(static_cast<Method>(i)));
  return table;
}();
constexpr const CallReads& entry_reads(Method m) { return kEntryReads[static_cast<size_t>(m)]; }

// The gradient projection hook, as it runs in backward.
inline constexpr CallReads kProjectionHookReads =
    reach({{Cfg::eps, Cfg::min_global_gradient_ratio, Cfg::emergency_energy_floor, Cfg::min_grad_norm,
            Cfg::touch_epsilon, Cfg::long_term_ema_decay, Cfg::conflict_ema_decay},
           methods({Method::_update_joint_basis, Method::_update_yielding_state})});

// What a dual-path core reads and calls of its slow path's memory itself: the pressure update given
// both heads' logits and, at a shock, the promotion decision.
inline constexpr CallReads kCoreCallReads =
    reach({{}, methods({Method::_update_global_pressure, Method::maybe_promote_to_deep_engram})});

// A forward call of the war engine block (and its check): the memory's methods it calls and the
// acceptance threshold its diagnostics show.
inline constexpr CallReads kBlockCallReads =
    reach({{Cfg::quality_threshold},
           methods({Method::forward_step, Method::update_surprisal_stats, Method::_update_global_pressure,
                    Method::accumulate_covariance, Method::maybe_promote_to_deep_engram,
                    Method::update_post_union_impact, Method::create_joint_basis_projection_hook,
                    Method::lifecycle_management, Method::compute_engram_usage_metrics,
                    Method::last_promotion_reason, Method::_union_mode_name, Method::_union_mode_config_code})});

// ---------------------------------------------------------------------------------------------
// One memory for the duration of one call: the settings the call uses and which of the methods it
// reaches are the instance's own, read once as the call starts; its buffers, fetched from the
// registry at each access so that a buffer an override replaced is seen; and its engram list and
// width, read on first use and kept until a method of the instance is looked up (an override may
// replace the list).

class Memory {
 public:
  Memory(const py::handle& self, const CallReads& reads, RecordFields* records = nullptr)
      : self_(self), buffers_(self, kBuffers), settings_(read_settings(self, reads.settings, records)),
        own_(memory_methods().resolve(self, reads.methods)), resolved_(reads.methods) {}
  // A public call of the method `entry`.
  Memory(const py::handle& self, Method entry) : Memory(self, entry_reads(entry)) {}

  at::Tensor operator[](Buf b) const { return buffers_[b]; }
  // The registered Python object itself (identity preserved).
  py::object object(Buf b) const { return buffers_.object(static_cast<size_t>(b)); }

  // A setting converted by its declared kind: double, int64_t, bool or (texts) the object.
  template <Cfg C>
  const auto& setting() const {
    static_assert(typed_at_start(C), "no typed copy: settings().k_max or kl_temperature()");
    assert_read(static_cast<size_t>(C));
    return settings_.*SettingMember<C>::ptr;
  }
  // A setting as it is stored (`Cfg::k_max_ratio`: the `_k_max` object).
  const py::object& setting_object(Cfg c) const {
    assert_read(static_cast<size_t>(c));
    return settings_.objects[static_cast<size_t>(c)];
  }
  // _k_max, as an integer.
  int64_t k_max() const {
    assert_read(static_cast<size_t>(Cfg::k_max_ratio));
    return settings_.k_max;
  }
  // Every setting the call read, as a record (the others hold their defaults).
  const Settings& settings() const { return settings_; }
  // The temperature of the heads' disagreement, float(_kl_temperature), read on first use.
  double kl_temperature() const;
  // The same, or `fallback` when the memory has no such attribute.
  double kl_temperature_or(double fallback) const;

  // Whether self.<m> is the class's own method, as the call started.
  bool own(Method m) const {
    TORCH_INTERNAL_ASSERT((resolved_ >> static_cast<size_t>(m)) & 1U, "the call does not reach ",
                          kMethodNames[static_cast<size_t>(m)], " through the method table");
    return own_[static_cast<size_t>(m)];
  }
  // body() under the method's profiler range.
  template <typename F>
  auto run(Method m, F&& body) const {
    return memory_methods().run(static_cast<size_t>(m), std::forward<F>(body));
  }
  // self.<m>, as the instance resolves it now. What the record keeps of the engram list and the
  // width is read again after it: the override may replace them.
  py::object method(Method m) const {
    engrams_ = py::object();
    d_state_.reset();
    return self_.attr(interned(kMethodNames[static_cast<size_t>(m)]));
  }

  const py::handle& self() const { return self_; }
  py::object object() const { return py::reinterpret_borrow<py::object>(self_); }

  // self.engram_stack, read on first use.
  py::object engrams() const;
  // int(self.d_state), read on first use.
  int64_t d_state() const;

  // The counters that describe the engram list brought back into agreement with it. Anything may
  // have replaced the buffers since the last call (a state dict, another process's broadcast, a
  // copy_), while the list is this memory's own and is never saved: so the list decides.
  // `next_engram_id` is raised past every identifier the list holds (never lowered, so the
  // identifiers of demoted engrams are not handed out again) and `sacred_engrams` becomes the
  // list's length. (`promotion_happened_any` tells whether a union happened, not what the list
  // holds; the usage diagnostics are measured on the list at each call.) A call does this once,
  // after its checks and before its first write; the step, a union and demotion do, and the block
  // as its call starts.
  void settle_engram_counters() const;

 private:
  void assert_read(size_t index) const {
    TORCH_INTERNAL_ASSERT(settings_.read.test(index), "the call did not read the setting ",
                          index < kSettingCount ? kSettings[index].attr : "_alpha_ema", " as it started");
  }

  py::handle self_;
  BufferView buffers_;
  Settings settings_;
  std::bitset<kMethodNames.size()> own_;
  MethodSet resolved_;
  // _kl_temperature as read (null: not read yet, or the memory has none).
  const py::object& temperature() const;

  mutable py::object engrams_;
  mutable std::optional<int64_t> d_state_;
  mutable bool temperature_read_ = false;
  mutable py::object temperature_;
  mutable bool settled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Pieces of the module, in the order the module body defines them.

void define_records(py::module_& m);                  // EngramMetadata, FortressUnbrokenConfig
// Refuses (ValueError naming the setting) the settings of a fortress configuration that cannot
// work: a zero divisor or modulus, a negative rank, count, strength or guard, an infinite or
// inverted gate band, a decay factor outside [0, 1]. The record checks itself when it is
// made, the memory again when it copies the settings.
void refuse_impossible_settings(const py::handle& config);
py::object define_memory_class(py::module_& m);       // FortressUnbrokenMemory: __init__, forward_step
void define_pressure_methods(const py::object& cls);  // _compute_pressure, _update_global_pressure
void define_surprisal_methods(const py::object& cls); // update_surprisal_stats
void define_covariance_methods(const py::object& cls);      // accumulate_covariance, _compute_adaptive_rank
void define_strength_methods(const py::object& cls);        // _compute_alpha, _compute_protection_strength
void define_projection_methods(const py::object& cls);      // _update_joint_basis,
                                                            // create_joint_basis_projection_hook
void define_yielding_methods(const py::object& cls);        // _update_yielding_state
void define_promotion_code_methods(const py::object& cls);  // _reason_to_code .. _union_mode_config_code
void define_fallback_methods(const py::object& cls);        // _compute_diag_fallback_candidate
void print_banner();

// The module logger: the `logger` of the module named `module_name` (the module that defines the
// memory class), looked up at each use; logging.getLogger(module_name) when it cannot be found.
py::object module_logger(const std::string& module_name);

// The engram lifecycle, one source file per step, attached in method order: the collapse-union
// gate, the loss watch after a union, usage diagnostics, promotion candidates, the union itself,
// the promotion decision and demotion. The union and demotion log through the module's logger,
// and a union creates its record from the module's EngramMetadata, both looked up at each call.
void define_collapse_methods(const py::object& cls);                       // _compute_collapse_ok
void define_impact_methods(const py::object& cls);                         // update_post_union_impact
void define_usage_methods(const py::object& cls);                          // compute_engram_usage_metrics
void define_candidate_methods(const py::object& cls);                      // _compute_promotion_candidate
void define_union_methods(const py::object& cls);                          // _promote_candidate
void define_promotion_methods(const py::object& cls);                      // maybe_promote_to_deep_engram
void define_demotion_methods(const py::object& cls);                       // lifecycle_management

// ---------------------------------------------------------------------------------------------
// The memory's methods as its other methods and the block call them: the class's own body, on the
// call's Memory, when the instance resolved the method to it as the call started; the instance's
// method otherwise. Each is defined in the source file of its method.

void advance_step(const Memory& mem);                                         // forward_step()
// update_surprisal_stats(score)[2], as a truth value (the own body hands over its verdict without
// making the returned tuple).
bool surprisal_stable(const Memory& mem, const py::object& surprisal_score);
// _update_global_pressure(avg_conflict, surprisal, dance_friction[, fast_logits=..., slow_logits=...]):
// the heads' logits are passed when both are given.
void global_pressure_update(const Memory& mem, const py::object& avg_conflict, const py::object& surprisal,
                            const py::object& dance_friction, const py::object& fast_logits = py::none(),
                            const py::object& slow_logits = py::none());
void accumulate(const Memory& mem, const py::object& sigma);                  // accumulate_covariance
int64_t adaptive_rank(const Memory& mem, const at::Tensor& eigenvalues);      // _compute_adaptive_rank
// maybe_promote_to_deep_engram(stable=..., trainer_ok=...): (promoted, reason, can_promote).
py::object promotion_decision(const Memory& mem, bool stable, bool trainer_ok);
bool collapse_allowed(const Memory& mem, const py::object& stable, const py::object& trainer_ok);
py::object promotion_candidate(const Memory& mem);                            // _compute_promotion_candidate
py::object diag_fallback_candidate(const Memory& mem);                        // _compute_diag_fallback_candidate
// _promote_candidate(candidate, reason=..., mode=...[, candidate_quality_score=...]), as a truth value.
bool promote(const Memory& mem, const py::object& candidate, const char* reason, const char* mode,
             std::optional<double> score);
void record_promotion_reason(const Memory& mem, const py::object& reason);    // _record_promotion_reason
void record_blocker_reason(const Memory& mem, const py::object& reason);      // _record_blocker_reason
void promotion_diagnostics(const Memory& mem, bool can_promote, bool event, const py::object& reason);
void post_union_impact(const Memory& mem, const py::object& loss);            // update_post_union_impact
py::object projection_hook(const Memory& mem);                                // create_joint_basis_projection_hook
void manage_lifecycle(const Memory& mem);                                     // lifecycle_management
void usage_metrics(const Memory& mem, const py::object& vector);              // compute_engram_usage_metrics
void joint_basis_update(const Memory& mem);                                   // _update_joint_basis
py::object protection_strength(const Memory& mem, const py::object& metadata, const py::object& step);
py::object protection_alpha(const Memory& mem, const py::object& lambda, const py::object& pressure);  // _compute_alpha
void yielding_update(const Memory& mem, const py::object& metadata);          // _update_yielding_state
py::object last_promotion_reason(const Memory& mem);
int64_t union_mode_code(const Memory& mem, const py::object& mode);           // _union_mode_code
py::object union_mode_name(const Memory& mem, const py::object& code);        // _union_mode_name
py::object union_mode_config_code(const Memory& mem);                         // _union_mode_config_code

// The mean `conflict_ema` of the records of the engram list (the last item of each 4-tuple entry);
// 0.0 for an empty list.
double average_conflict(const Memory& mem);

// The module that defines the memory class (its logger and EngramMetadata are looked up on it at
// each use), kept as the class is defined; and its name.
const py::module_& memory_module();
std::string memory_module_name();

// ---------------------------------------------------------------------------------------------
// Engram subspaces
//
// Engram bases are kept mutually orthogonal: a new engram holds only directions outside the span
// of the engrams before it, so that the joint basis of all engrams is orthonormal and at most
// `d_state` wide. A projection through an orthonormal basis with coefficients in [0, 1] can
// neither lengthen a gradient nor turn it against itself.

// The part of `columns` (d_state x r) outside the span of `held` (d_state x K, float64,
// orthonormal columns), as orthonormal columns in the order of `columns` (Gram-Schmidt, each
// column taken twice): a column with almost nothing outside what comes before it adds nothing,
// and there are never more than d_state - K columns. Columns that are already orthonormal and
// orthogonal to `held` come back as they are. The result has the dtype of `columns`.
at::Tensor orthogonal_extension(const at::Tensor& held, const at::Tensor& columns);

// The spacing of floating values of `dtype` just above 1 (the float32 spacing for other types).
double unit_roundoff(at::ScalarType dtype);

// `x` with its components along the orthonormal columns of `held` removed, in the dtype of `x`.
at::Tensor outside(const at::Tensor& held, const at::Tensor& x);

// The diagonal candidate of a covariance estimate `C` (float32, d_state x d_state), built without
// an eigen-decomposition: the coordinate axis of largest variance (of the variance left outside
// the span of `held`, when it has columns) as first column, `k_target - 1` random columns after
// it, made orthonormal and outside that span. `variance` is the chosen axis's variance (a scalar
// of `C`), whose share of the trace is the candidate's quality.
struct DiagonalCandidate {
  at::Tensor basis;
  at::Tensor variance;
};
DiagonalCandidate diagonal_candidate(const at::Tensor& C, const at::Tensor& held, int64_t k_target);

// The span the engram list holds, built entry by entry in list order: each entry's first `rank`
// columns extended onto the span of the entries before it.
struct HeldSpan {
  at::Tensor basis;                 // d_state x K, float64, orthonormal columns
  std::vector<at::Tensor> columns;  // per entry, the columns it adds, in the entry's dtype
};
HeldSpan held_span(const py::object& stack, int64_t d_state, const at::Device& device);


// A flag buffer's value.
inline double flag(bool value) { return value ? 1.0 : 0.0; }

// ---------------------------------------------------------------------------------------------
// War engine block

py::object define_block_class(py::module_& m);        // WarEngineTevZOZU_V722_FU
// WarEngineTevZOZU_V722_FU_Bounded, a subclass of `block` for deep residual stacks.
void define_bounded_block_class(py::module_& m, const py::object& block);

// What one forward call of a block hands on to its diagnostics.
struct BlockCall {
  py::object sigma;            // the integrator's new states, as the integrator returned them
  at::Tensor surprisal;        // the call's surprisal score
  bool stable = false;         // the verdict of the fortress's surprisal statistics
  py::object integrator_diag;  // the integrator's own diagnostics dictionary
  at::Tensor state_variance;   // the block's state_variance_ema
  bool vgt = false;            // the block's fortress_config.enable_vgt, as the call read it
};
// The block's diagnostics dictionary for one call (refreshes the fortress usage metrics first).
py::dict block_diagnostics(const py::object& block, const Memory& fortress, const BlockCall& call);

// The settings of the block that a call reads.
struct BlockSettings {
  py::object fortress_config;
  bool vgt = false;            // fortress_config.enable_vgt: the band and the pressure update
  double g_min = 0, g_max = 0;  // _g_min, _g_max (read when the band is on)
  int64_t d_state = 0;         // config.d_state

  BlockSettings(const InstanceReading& block, RecordFields& records);
};

// What the block's own gate reads of the block: its gain, coupling and two gate layers.
struct GateLayers {
  at::Tensor gain;      // surprisal_gain
  py::object gate_train;
  py::object gate_infer;
  at::Tensor coupling;  // infer_coupling

  explicit GateLayers(const InstanceReading& block);
};

// The block's methods that a call reaches through the instance: the gate its forward calls, and
// the forward and the check that a core calls.
enum class BlockMethod : size_t { compute_gate, forward_with_diagnostics, _check_forward };
inline constexpr std::array<const char*, 3> kBlockMethodNames = {"compute_gate", "forward_with_diagnostics",
                                                                  "_check_forward"};
using BlockMethods = MethodTable<kBlockMethodNames.size()>;
// The table of WarEngineTevZOZU_V722_FU, filled as its methods are defined.
BlockMethods& block_methods();
// The class WarEngineTevZOZU_V722_FU, kept as it is defined (None before).
py::object& block_class();

struct BlockReading;

// What the block's own forward and check read of the block besides their input: the projections,
// the settings and, for its own gate, the gate's layers; the integrator's decay is refused here as
// well. What can be refused of them is refused as they are read, before anything is written.
struct ForwardParts {
  explicit ForwardParts(const BlockReading& reading);
  py::object input_proj, output_proj;
  BlockSettings settings;
  std::optional<GateLayers> gate_layers;  // read when compute_gate is the class's own
  at::Tensor state_variance;              // state_variance_ema
};

// One war engine block for one call: the block, its integrator and its fortress memory, each read
// once as the call starts, and which of the block's methods the instance still resolves to the
// class's own; the parts its own forward and check read, on first use (a core that only calls
// a forward replaced on the instance needs none of them). A core that runs one block on both of
// its paths runs both on one reading. The fields of the configuration records come through
// `records`: the core call's shared reading of them, or the block call's own.
struct BlockReading {
  explicit BlockReading(const py::object& block, RecordFields* records = nullptr);
  BlockReading(const BlockReading&) = delete;
  BlockReading& operator=(const BlockReading&) = delete;

  bool own(BlockMethod m) const { return own_methods[static_cast<size_t>(m)]; }
  const ForwardParts& forward_parts() const {
    if (!parts_) parts_.emplace(*this);
    return *parts_;
  }

 private:
  RecordFields own_records_;  // when the caller shares none

 public:
  RecordFields* records;
  InstanceReading block;
  InstanceReading integrator;
  py::object fortress;
  Memory mem;
  std::bitset<kBlockMethodNames.size()> own_methods;

 private:
  mutable std::optional<ForwardParts> parts_;
};

// forward_with_diagnostics(x, state, return_diagnostics) on one reading of the block. Here and in
// block_check, `state` is None or a dict: the caller refuses anything else before the block is read.
py::tuple block_forward(const BlockReading& reading, const py::object& x, const py::object& state,
                        const py::object& return_diagnostics);
// _check_forward(x, state, with_logits) on one reading of the block.
void block_check(const BlockReading& reading, const py::object& x, const py::object& state, bool with_logits);

}  // namespace fortress
}  // namespace kestrel
