// The memory's method table (the methods its steps and the block call through the instance) and
// what each method's own body reads: the settings it uses and the methods it calls; from these,
// what a public call, the projection hook, a core and a block call read as they start.
#pragma once

#include "fortress_engine/call_settings.h"
#include "fortress_engine/pressure_settings.h"
#include "fortress_engine/record_tables.h"
#include "runtime/runtime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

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
    // The pressure's switch and the settings of the operators each body runs (pressure_settings.h).
    case M::_compute_pressure: return {SettingSet{C::enable_vgt} | kRawPressureReads};
    case M::_update_global_pressure:
      return {SettingSet{C::enable_vgt} | kRawPressureReads | kMeasureReads | kSettleReads,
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

}  // namespace fortress
}  // namespace kestrel
