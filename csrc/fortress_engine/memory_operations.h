// Declarations of what each source file of the memory provides: the class and method definitions
// it adds to the module, the method bodies that other methods and the block call, the engram
// subspaces, and the module's logger and records.
#pragma once

#include "fortress_engine/memory.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// ---------------------------------------------------------------------------------------------
// The module's definitions, in the order the module body defines them.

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

}  // namespace fortress
}  // namespace kestrel
