// The diagnostics dictionary of the war engine block: the integrator's own entries, the block's
// surprisal and state variance, a snapshot of the fortress (steps, stability, covariance,
// promotion and union state, pressure and calm machinery, collapse gate, usage) and the first
// three engrams.
//
// Every tensor value of one dictionary is read to the host at once (HostScalars).
#include "fortress_engine/fortress.h"

#include <string>
#include <vector>

namespace kestrel::fortress {
namespace {

// Where an entry's value comes from. Buffer, Surprisal and StateVariance are read through
// HostScalars. UnionModeName also reads a buffer that way and then turns the integer into a name.
// The remaining sources are built in the second pass without any tensor read.
enum class Src {
  Buffer,            // a fortress buffer
  Surprisal,         // the call's surprisal score
  StateVariance,     // the block's state_variance_ema
  EngramCount,       // the length of the engram list
  Stable,            // the call's stability verdict, as 1.0 or 0.0
  PromotionReason,   // fortress.last_promotion_reason()
  UnionModeName,     // fortress._union_mode_name(int(last_union_mode))
  UnionModeConfig,   // fortress._union_mode_config_code()
  QualityThreshold,  // float(fortress._quality_threshold)
};
// Int sends a tensor through add_integer/integer and yields a Python int; Float and None both go
// through add_real/real and yield a Python float. Sources that read no tensor ignore conv.
enum class Conv { None, Float, Int };

struct Entry {
  const char* key;
  Src src;
  Conv conv;
  // For any src other than Buffer or UnionModeName this field is never read.
  Buf buf;  // the buffer read, for Buffer and UnionModeName
};

constexpr Entry buffer_entry(const char* key, Buf buf, Conv conv) { return {key, Src::Buffer, conv, buf}; }
// The default buf matters only when src is UnionModeName, and the one UnionModeName entry passes
// last_union_mode explicitly.
constexpr Entry special(const char* key, Src src, Conv conv = Conv::None, Buf buf = Buf::global_step) {
  return {key, src, conv, buf};
}
constexpr Conv F = Conv::Float, I = Conv::Int;

// Always present.
constexpr Entry kBlockEntries[] = {
    special("surprisal_score", Src::Surprisal, F),
    special("state_variance_ema", Src::StateVariance, F),
    buffer_entry("fortress_step", Buf::global_step, I),
    special("sacred_engrams", Src::EngramCount),
    buffer_entry("stable_steps", Buf::stable_steps, I),
    buffer_entry("z_mu_ema", Buf::z_mu_ema, F),
    special("fortress_stable", Src::Stable),
    buffer_entry("fortress_stable_streak", Buf::stable_streak, I),
    buffer_entry("fortress_cov_samples", Buf::cov_n, I),
    buffer_entry("fortress_can_promote", Buf::last_can_promote, F),
    buffer_entry("union_event", Buf::last_promotion_event, F),
    special("union_reason", Src::PromotionReason),
};

// Present only with pressure coupling on.
constexpr Entry kPressureEntries[] = {
    buffer_entry("vgt_pressure", Buf::global_pressure, F),
    buffer_entry("vgt_pressure_prev", Buf::pressure_prev, F),
    buffer_entry("vgt_pressure_raw", Buf::last_pressure_raw, F),
    buffer_entry("vgt_avg_conflict", Buf::last_avg_conflict, F),
    buffer_entry("vgt_surprisal", Buf::last_surprisal, F),
    buffer_entry("vgt_dance_friction", Buf::last_dance_friction, F),
    buffer_entry("last_dance_friction_nonfinite", Buf::last_dance_friction_nonfinite, F),
    buffer_entry("last_cov_trace", Buf::last_cov_trace, F),
    buffer_entry("last_cov_isfinite", Buf::last_cov_isfinite, F),
    buffer_entry("last_candidate_norm", Buf::last_candidate_norm, F),
    buffer_entry("last_candidate_rank", Buf::last_candidate_rank, I),
    buffer_entry("last_promotion_blocker_code", Buf::last_promotion_blocker_code, I),
    buffer_entry("last_dance_z", Buf::last_dance_z, F),
    buffer_entry("last_drift_z", Buf::last_drift_z, F),
    buffer_entry("last_calm_band_thresh", Buf::last_calm_band_thresh, F),
    buffer_entry("last_calm_drift_thresh", Buf::last_calm_drift_thresh, F),
    buffer_entry("cosmic_surprisal_z", Buf::cosmic_surprisal_z, F),
    buffer_entry("shakti_tension_z", Buf::shakti_tension_z, F),
    buffer_entry("cosmic_shock", Buf::cosmic_shock, F),
    buffer_entry("shakti_flash", Buf::shakti_flash, F),
    buffer_entry("vgt_dance_friction_centered", Buf::last_dance_friction_centered, F),
    buffer_entry("vgt_delta_pressure_raw", Buf::last_delta_pressure_raw, F),
    buffer_entry("vgt_delta_dance_friction", Buf::last_delta_dance_friction, F),
    buffer_entry("vgt_spike_applied", Buf::last_spike_applied, F),
    buffer_entry("trainer_calm_ok", Buf::trainer_calm_ok, F),
    buffer_entry("bounded_calm_ok", Buf::bounded_calm_ok, F),
    buffer_entry("adaptive_calm_ok", Buf::adaptive_calm_ok, F),
    buffer_entry("vgt_surprisal_mean", Buf::surprisal_mean_ema, F),
    buffer_entry("vgt_surprisal_std", Buf::surprisal_std_ema, F),
    buffer_entry("vgt_sync_mean", Buf::dance_friction_mean_ema, F),
    buffer_entry("vgt_sync_std", Buf::dance_friction_std_ema, F),
    buffer_entry("collapse_ok", Buf::last_collapse_ok, F),
    buffer_entry("tension_high_streak", Buf::tension_high_streak, I),
    buffer_entry("friction_ema", Buf::friction_ema, F),
    buffer_entry("friction_drop_z", Buf::last_friction_drop_z, F),
    special("last_union_mode", Src::UnionModeName, I, Buf::last_union_mode),
    buffer_entry("last_union_step", Buf::last_union_step, I),
    special("union_mode_config", Src::UnionModeConfig),
    buffer_entry("structural_quality_ema", Buf::structural_quality_ema, F),
    buffer_entry("collapse_quality_ema", Buf::collapse_quality_ema, F),
    buffer_entry("last_structural_quality_score", Buf::last_structural_quality_score, F),
    buffer_entry("last_collapse_quality_score", Buf::last_collapse_quality_score, F),
    buffer_entry("last_union_mode_code", Buf::last_union_mode_code, I),
    buffer_entry("post_union_loss_delta", Buf::post_union_loss_delta, F),
    buffer_entry("post_union_steps_left", Buf::post_union_steps_left, I),
    buffer_entry("candidate_quality_score_raw", Buf::last_candidate_quality_score_raw, F),
    buffer_entry("structural_trigger_value", Buf::last_structural_trigger_value, F),
    buffer_entry("stable_ready_value", Buf::last_stable_ready_value, F),
    buffer_entry("trainer_ok_value", Buf::last_trainer_ok_value, F),
    buffer_entry("structural_would_promote_if_quality_ge_040",
                 Buf::last_structural_would_promote_if_quality_ge_040, F),
    special("structural_quality_threshold_config", Src::QualityThreshold),
    buffer_entry("collapse_cond_tension_ok", Buf::collapse_cond_tension_ok, F),
    buffer_entry("collapse_cond_drop_ok", Buf::collapse_cond_drop_ok, F),
    buffer_entry("collapse_cond_delta_ok", Buf::collapse_cond_delta_ok, F),
    buffer_entry("collapse_cond_quality_ok", Buf::collapse_cond_quality_ok, F),
    buffer_entry("collapse_cond_stable_ok", Buf::collapse_cond_stable_ok, F),
    buffer_entry("collapse_cond_cooldown_ok", Buf::collapse_cond_cooldown_ok, F),
    buffer_entry("collapse_bottleneck_code", Buf::collapse_bottleneck_code, I),
    buffer_entry("max_engram_usage", Buf::max_engram_usage, F),
    buffer_entry("active_engram_count", Buf::active_engram_count, I),
    buffer_entry("engram_usage_available", Buf::engram_usage_available, F),
};
// These counts break the build if an entry is added to or dropped from a table without updating
// them. With pressure on, the dictionary gets 12 + 61 = 73 table keys plus the integrator and
// engram keys.
static_assert(sizeof(kBlockEntries) / sizeof(Entry) == 12, "twelve block keys");
static_assert(sizeof(kPressureEntries) / sizeof(Entry) == 61, "sixty-one pressure keys");

// PyNumber_Float returns a new reference, or null with a Python exception set. reinterpret_steal
// takes ownership without adding a reference. A setting that cannot become a float therefore
// surfaces as a Python error.
py::object python_float(const py::handle& value) {
  PyObject* r = PyNumber_Float(value.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::dict block_diagnostics(const py::object& block, const Memory& mem, const BlockCall& call) {
  // This runs before any buffer is queued, so anything it writes into mem is what the reads below
  // see.
  usage_metrics(mem, call.sigma);

  py::dict diagnostics;
  // The integrator's entries go in first. A table key with the same name later replaces that
  // value, because PyDict_SetItem overwrites.
  diagnostics.attr(interned("update"))(call.integrator_diag);

  const bool vgt = call.vgt;
  // Pointers keep table order: block keys, then pressure keys. The dictionary's insertion order
  // follows this list.
  std::vector<const Entry*> entries;
  for (const Entry& e : kBlockEntries) entries.push_back(&e);
  if (vgt) {
    for (const Entry& e : kPressureEntries) entries.push_back(&e);
  }

  // Gather every tensor value, then one read.
  HostScalars host;
  // slots[i] is entry i's index inside host. It stays 0 and is ignored for entries that read no
  // tensor.
  std::vector<size_t> slots(entries.size(), 0);
  // Returns the slot index HostScalars assigns, so integer and real values are kept apart by conv.
  auto add = [&host](const at::Tensor& t, Conv conv) {
    return conv == Conv::Int ? host.add_integer(t) : host.add_real(t);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    switch (e.src) {
      case Src::Buffer:
      // UnionModeName queues last_union_mode with Conv::Int. Its raw code is fetched in the same
      // transfer as every other value.
      case Src::UnionModeName: slots[i] = add(mem[e.buf], e.conv); break;
      case Src::Surprisal: slots[i] = add(call.surprisal, e.conv); break;
      case Src::StateVariance: slots[i] = add(call.state_variance, e.conv); break;
      default: break;
    }
  }
  // This must come after every add and before any host.integer or host.real call, which is why the
  // work is split into two loops.
  host.fetch();

  // The list as the call left it: the record reads it again after a method it looked up.
  const py::object engram_stack = mem.engrams();
  // slots[i] lines up with entries[i] because both loops walk the same vector in the same order.
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    py::object value;
    switch (e.src) {
      case Src::Buffer:
      case Src::Surprisal:
      case Src::StateVariance:
        // For example, stable_steps has Conv::Int and yields py::int_, while z_mu_ema has
        // Conv::Float and yields py::float_.
        value = e.conv == Conv::Int ? py::object(py::int_(host.integer(slots[i])))
                                    : py::object(py::float_(host.real(slots[i])));
        break;
      // The engram count comes from the same engram_stack object that is sliced below.
      case Src::EngramCount: value = py::int_(py::len(engram_stack)); break;
      case Src::Stable: value = py::float_(call.stable ? 1.0 : 0.0); break;
      case Src::PromotionReason: value = last_promotion_reason(mem); break;
      // If the buffer held 2, union_mode_name receives the Python int 2 and its result is stored
      // under last_union_mode. The raw code itself is exposed separately as last_union_mode_code.
      case Src::UnionModeName: value = union_mode_name(mem, py::int_(host.integer(slots[i]))); break;
      case Src::UnionModeConfig: value = union_mode_config_code(mem); break;
      // The setting is converted with Python's float(), so any object accepting float() works.
      case Src::QualityThreshold: value = python_float(mem.setting_object(Cfg::quality_threshold)); break;
    }
    // PyDict_SetItem does not steal references; value and the key stay owned here. A negative
    // return means a Python exception is already set, so it is rethrown.
    if (PyDict_SetItem(diagnostics.ptr(), interned(e.key).ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  // The first three engrams.
  py::object first = engram_stack.attr(interned("__getitem__"))(py::slice(0, 3, 1));
  // Counts from 0, so the keys run from engram_0_* to at most engram_2_*.
  size_t position = 0;
  // The slice holds fewer than three entries when the list is shorter. An empty list adds no
  // engram keys at all.
  for (py::handle entry : first) {
    // Each engram is a four-item record. Item 1 is stored as k and item 3 is the metadata object;
    // items 0 and 2 are not used here.
    auto items = unpack(entry, 4);
    const py::object& k = items[1];
    const py::object& meta = items[3];
    // For example, the second engram gives the prefix "engram_1", producing "engram_1_k",
    // "engram_1_lambda" and so on.
    const std::string prefix = "engram_" + std::to_string(position++);
    diagnostics[py::str(prefix + "_k")] = k;
    // The metadata attributes are stored as the Python objects they are, with no float or int
    // conversion, unlike the table entries.
    diagnostics[py::str(prefix + "_lambda")] = meta.attr(interned("current_lambda"));
    diagnostics[py::str(prefix + "_usage")] = meta.attr(interned("usage_ema"));
    diagnostics[py::str(prefix + "_conflict")] = meta.attr(interned("conflict_ema"));
    diagnostics[py::str(prefix + "_yielding")] = meta.attr(interned("is_yielding"));
  }
  // The keys are the integrator entries, then the table keys, then up to fifteen engram keys (five
  // per engram).
  return diagnostics;
}

}  // namespace kestrel::fortress
