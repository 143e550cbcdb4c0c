// ZuravMorvaV8_2H, the heavy dual-path core, and BoundaryRecord, its record of a shock.
//
// A fast block runs on the input and a slow block on the radar's long convolution of it; their
// symmetric KL disagreement feeds the slow fortress's global pressure, a sudden collapse of that
// friction is a shock (recorded, with a promotion attempt, then a freeze window and a cooldown),
// and a cross-attention bridge from the fast output to the slow one is added to the fast output
// with a pressure-routed weight.
//
// The forward is the model's hot path: apart from what the blocks read themselves, it brings the
// device scalars it needs on the host (drop score, pressure, routing weight, sync error) back in
// one read; a shock call reads twice more.
#include "heavy_core/dual_path.h"
#include "dual_path/dual_path_call.h"

#include <string>
#include <vector>

namespace kestrel::heavy {
namespace {

constexpr const char* kBoundaryRecordDoc = "Record of a discrete 'Shock' consolidation event.";

constexpr const char* kHeavyCoreDoc =
    "MORVA v8.2H heavy core: fast and slow war engine blocks joined by a cross-headed bridge.\n"
    "\n"
    "The fast path runs on the input, the slow path on the radar's FFT long convolution of it. Their\n"
    "symmetric KL disagreement and the mean engram conflict drive the slow fortress's global\n"
    "pressure P; a collapse of the friction (drop score >= shock_threshold_z) is a shock: it is\n"
    "recorded in boundary_history, tries to promote a deep engram, floors the routing weight at 0.9\n"
    "for shock_freeze_steps more calls and cannot recur for 128 calls. The output is\n"
    "y_fast + cross_attn(y_fast, y_slow, P) * sigmoid(routing_sharpness * (P - routing_threshold)).";

constexpr const char* kForwardDoc =
    "Run both paths, the pressure update, shock control and the bridge.\n"
    "\n"
    "x: [B, L, d_model]; state: None or a dict handed to both blocks. Returns (output, diagnostics).";

constexpr int kShockCooldown = 128;

constexpr size_t kHistoryLimit = 100;

void construct(const py::module_& module, py::object self, py::object config, py::object fortress_config,
               py::object cross_attn_mode, py::object shared_backbone) {
  py::str mode = arg_str(cross_attn_mode, "cross_attn_mode");
  init_module_base(self);
  set_attr(self, "cross_attn_mode", mode.attr("lower")());
  const bool shared = truth(shared_backbone);
  set_attr(self, "shared_backbone", py::bool_(shared));

  py::object block = module.attr("WarEngineTevZOZU_V722_FU");
  set_attr(self, "fast_path", block(config, fortress_config));
  set_attr(self, "radar", module.attr("OptimizedMorvaRadar")(config.attr("d_model")));
  if (shared) {
    set_attr(self, "slow_path", self.attr("fast_path"));
    py::print("[MORVA] \xF0\x9F\x9F\xA2 Shared Backbone Enabled: Divergence maintained via Radar FFT.");
  } else {
    set_attr(self, "slow_path", block(config, fortress_config));
    set_requires_grad(self.attr("slow_path"), false);
  }
  set_requires_grad(self.attr("radar"), false);

  const bool quadratic = py_eq(self.attr("cross_attn_mode"), py::str("quadratic"));
  py::object bridge = module.attr(quadratic ? "MorvaCrossAttention" : "LinearMorvaCrossAttention");
  set_attr(self, "cross_attn", bridge(config.attr("d_model")));

  const at::TensorOptions options = at::TensorOptions().dtype(default_dtype());
  register_parameter(self, "routing_sharpness", at::scalar_tensor(4.0, options));
  register_parameter(self, "routing_threshold", at::scalar_tensor(0.5, options));

  set_attr(self, "boundary_history", py::list());
  set_attr(self, "shock_threshold_z", py::float_(1.5));
  set_attr(self, "shock_freeze_steps", py::int_(8));
  set_attr(self, "shock_cooldown", py::int_(0));
  set_attr(self, "active_shock_freeze", py::int_(0));
}

// The shock control's counters, counted down, and its threshold, read before the first block
// runs: a value the control cannot compare or count down refuses the call with nothing changed.
// The counted-down values are stored where the control counts down.
struct ShockCounters {
  explicit ShockCounters(const InstanceReading& core) {
    py::object c = core.plain("shock_cooldown");
    cooling = py_gt(c, py::int_(0));
    cooldown = cooling ? py::object(c - py::int_(1)) : c;
    py::object f = core.plain("active_shock_freeze");
    freezing = py_gt(f, py::int_(0));
    freeze = freezing ? py::object(f - py::int_(1)) : f;
    threshold = core.plain("shock_threshold_z");
    py_ge(py::float_(0.0), threshold);  // for the error of the comparison with the drop score
  }
  bool cooling = false, freezing = false;
  py::object cooldown, freeze, threshold;
};

// The heavy core's choices of the dual-path call: the heads' disagreement is its symmetric KL
// (the instance's _safe_symmetric_kl), fed with the engrams' mean conflict and the slow
// diagnostics' surprisal; a block serving both paths runs twice from one start state; the bridge's
// context is added to the whole fast output with the routing weight.
py::object heavy_symmetric_kl(const InstanceReading& core, const py::object& fast, const py::object& slow,
                              double temperature) {
  return safe_symmetric_kl(core, SyncErrorMember::HeavyCore, fast, slow, temperature);
}

constexpr const char* kCoreName = "ZuravMorvaV8_2H";

// What a trace fixes of the core's own decisions: its shock control and the surprisal it feeds the
// slow fortress, both host values.
constexpr const char* kTracedDecisions =
    "the shock control (the counters shock_cooldown and active_shock_freeze, whether a freeze window "
    "floors the routing weight at 0.9, whether friction_drop_z detects a shock, which appends to "
    "boundary_history and tries a promotion); the slow path's surprisal_score fed to the slow "
    "fortress's pressure";

constexpr dual_path::DualPathChoices kChoices{
    kCoreName,
    "fast_path",
    "slow_path",
    dual_path::DualPathChoices::SharedPath::OneBlockTwoRuns,
    dual_path::DualPathChoices::Unpack::Interpreter,
    dual_path::DualPathChoices::Sync::KL,
    &heavy_symmetric_kl,
    dual_path::DualPathChoices::Conflict::EngramMean,
    dual_path::DualPathChoices::Surprisal::SlowDiagnostics,
    /*slow_config_optional=*/false,
    /*bridge=*/"cross_attn",
    /*traced_decisions=*/kTracedDecisions,
};

py::tuple forward(const py::module_& module, py::object self, py::object x_obj, py::object state) {
  arg_dict_or_none(state, "state");
  const at::Tensor x = arg_tensor(x_obj, "x");
  const int64_t L = unpack_shape_counted(x, 3)[1];
  // The core as the call reads it, once as it starts: its mode, the dual-path call's reading (its
  // paths, radar, bridge, routing parameters, the slow fortress and its switch), its shock counters
  // (checked as they are read) and its boundary history. A block serving both paths is one reading.
  const dual_path::DualPathCall call(self, kChoices);
  const InstanceReading& core_view = call.core();
  const bool quadratic = py_eq(core_view.plain("cross_attn_mode"), py::str("quadratic"));
  const ShockCounters counters(core_view);
  const py::object history = core_view.plain("boundary_history");

  if (quadratic && L > 2048) {
    warn("Quadratic Attention enabled for L=" + std::to_string(L) + ". Memory complexity is O(L\xC2\xB2).");
  }

  // 1. Both paths; the slow one reads the radar's view of the input. What either block, the
  // pressure update or the shock control would refuse is refused before the fast block runs.
  const dual_path::PathOutputs paths = call.run(x_obj, state, true);

  // 2. Disagreement of the heads, fed with the engrams' conflict into the slow fortress's pressure.
  const FortressView& fortress = call.fortress();
  const at::Tensor sync_error = call.feed_pressure(paths, x.device()).raw;
  at::Tensor P = fortress.pressure();

  // 3. Shock control. The counters are host values; the drop score comes back with the pressure,
  // the routing weight and the sync error in one read.
  const at::Tensor drop_z_t = fortress.friction_drop_z();
  const py::object& core = core_view.self();
  if (counters.cooling) set_attr(core, "shock_cooldown", counters.cooldown);
  bool freeze_active = counters.freezing;
  if (freeze_active) set_attr(core, "active_shock_freeze", counters.freeze);
  at::Tensor weight_t = call.weight(P, freeze_active);
  std::vector<double> host = read_scalars({drop_z_t, P, weight_t, sync_error});
  const double drop_z = host[0];
  double pressure = host[1], weight = host[2];
  const double sync_value = host[3];

  bool shock_detected = false;
  if (py_ge(py::float_(drop_z), counters.threshold) && py_eq(counters.cooldown, py::int_(0))) {
    set_attr(core, "shock_cooldown", py::int_(kShockCooldown));
    set_attr(core, "active_shock_freeze", core_view.plain("shock_freeze_steps"));
    const std::vector<double> at_shock = read_scalars({fortress.step(), fortress.friction_ema()});
    py::object record = module.attr("BoundaryRecord")(
        py::arg("step") = py::int_(static_cast<int64_t>(at_shock[0])), py::arg("friction_before") = at_shock[1],
        py::arg("friction_after") = sync_value, py::arg("drop_z") = drop_z, py::arg("reason") = "FRICTION_COLLAPSE");
    const bool promoted = fortress.promote();
    // The promotion may have touched the fortress: the pressure and the weight are read again.
    P = fortress.pressure();
    weight_t = call.weight(P, true);
    const std::vector<double> after = read_scalars({P, weight_t, fortress.next_engram_id()});
    pressure = after[0];
    weight = after[1];
    if (promoted) py::setattr(record, "engram_id", py::int_(static_cast<int64_t>(after[2])) - py::int_(1));
    history.attr("append")(record);
    if (py::len(history) > kHistoryLimit) history.attr("pop")(0);
    shock_detected = true;
    freeze_active = true;
  }

  // 4. Bridge and pressure-routed mix: the fast output passes whole, the bridge is weighted.
  const at::Tensor output = paths.y_fast + call.bridge(paths, P) * weight_t;

  py::dict diagnostics;
  diagnostics["vgt_pressure"] = pressure;
  diagnostics["zurav_slow_weight"] = weight;
  diagnostics["fast_diagnostics"] = paths.diag_fast;
  diagnostics["slow_diagnostics"] = paths.diag_slow;
  diagnostics["mode"] = dual_path::siege_mode(pressure);
  diagnostics["shock_detected"] = shock_detected ? 1.0 : 0.0;
  diagnostics["shock_freeze_active"] = freeze_active ? 1.0 : 0.0;
  diagnostics["friction_drop_z"] = drop_z;
  diagnostics["boundary_count"] = py::int_(py::len(history));
  diagnostics["vgt_dance_friction_kl"] = sync_value;
  return py::make_tuple(to_py(output), diagnostics);
}

}  // namespace

void define_boundary_record(py::module_& m) {
  py::object builtins = py::module_::import("builtins");
  py::object int_t = builtins.attr("int"), float_t = builtins.attr("float"), str_t = builtins.attr("str");
  py::object optional_int = typing_attr("Optional")[int_t];
  new_record(m, "BoundaryRecord", kBoundaryRecordDoc,
             {required_field("step", int_t), required_field("friction_before", float_t),
              required_field("friction_after", float_t), required_field("drop_z", float_t),
              required_field("reason", str_t), field("engram_id", optional_int, py::none())});
}

void define_heavy_core(py::module_& m) {
  py::object cls = new_class(m, "ZuravMorvaV8_2H", nn_module(), kHeavyCoreDoc);
  py::module_ module = m;
  def_method(cls, "__init__",
             [module](py::object self, py::object config, py::object fortress_config, py::object cross_attn_mode,
                      py::object shared_backbone) {
               construct(module, self, config, fortress_config, cross_attn_mode, shared_backbone);
             },
             nullptr, arg("config", "TevUnifiedConfig"), arg("fortress_config", "Optional[FortressUnbrokenConfig]") = py::none(),
             arg("cross_attn_mode", "str") = "linear", arg("shared_backbone", "bool") = false);
  def_safe_symmetric_kl(cls, SyncErrorMember::HeavyCore);
  def_method(cls, "forward",
             [module](py::object self, py::object x, py::object state) { return forward(module, self, x, state); },
             kForwardDoc, arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
             returns("Tuple[torch.Tensor, Dict]"));
  def_conversion(cls);
}

}  // namespace kestrel::heavy
