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
#include "heavy_core/routing.h"

#include <memory>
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

constexpr const char* kCarryFailed =
    "carrying the fast run's end state on after the shared block's slow run failed";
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

// One block serving both paths runs twice per call, and its integrator carries one state. Both
// runs start from the state carried in from the previous call: the slow run must not continue from
// where the fast run left it, at the end of this very sequence, or every position would read the
// whole sequence through its start state. The state carried on to the next call is the fast run's
// end state, the state of the input itself (the slow run's is that of its radar view), so that
// the next call starts both runs where the fast path left off, as separate blocks would. A failed
// slow run leaves the fast run's end state in place too.
class SharedStart {
 public:
  explicit SharedStart(const CoreBlock& block) : integrator_(block.integrator()) {
    py::object carried = integrator_.find(kCarried);
    // A tensor is copied here; anything else (a tensor subclass among them) answers detach and
    // clone as it does. (A tensor without a gradient of either mode is its own detached form.)
    if (THPVariable_CheckExact(carried.ptr())) {
      const at::Tensor t = from_py(carried);
      const bool plain = !t.requires_grad() && !t._fw_grad(/*level=*/0).defined();
      start_ = to_py(plain ? t.clone() : t.detach().clone());
    } else {
      start_ = carried.attr("detach")().attr("clone")();
    }
  }

  // Between the runs: keep the fast run's end state, put the start state back.
  void rewind() {
    fast_end_ = integrator_.find(kCarried);
    set_attr(integrator_.self(), kCarried, start_);
  }
  // After the slow run, or in place of it when it fails: the fast run's end state carries on.
  void carry_fast_end() const { set_attr(integrator_.self(), kCarried, fast_end_); }

 private:
  static constexpr const char* kCarried = "sigma_prev";
  const InstanceReading& integrator_;
  py::object start_, fast_end_;
};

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

// What one call of the core reads of itself, once, as it starts: its children, its routing
// parameters, its shock counters (checked as they are read), its boundary history and its
// paths, the slow path's fortress seen through one view and its fortress_config. A block serving
// both paths is one reading. A path that lacks what the core asks of it is refused here, before
// anything runs.
struct CoreCall {
  explicit CoreCall(const py::object& self)
      : core(self),
        quadratic(py_eq(core.plain("cross_attn_mode"), py::str("quadratic"))),
        fast_path(core.child("fast_path")),
        slow_path(core.child("slow_path")),
        fast(fast_path, kCoreName, slow_path.is(fast_path) ? "fast_path and slow_path" : "fast_path"),
        slow_owned(slow_path.is(fast_path) ? nullptr : std::make_unique<CoreBlock>(slow_path, kCoreName, "slow_path")),
        slow(slow_owned ? *slow_owned : fast),
        radar(core.child("radar")),
        cross_attn(core.child("cross_attn")),
        sharpness(core.parameter("routing_sharpness")),
        threshold(core.parameter("routing_threshold")),
        counters(core),
        history(core.plain("boundary_history")),
        fortress(slow.fortress()),
        slow_config(slow.fortress_config()) {
    if (shared()) fast.integrator();  // the shared runs' start state is read from it
  }
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;

  bool shared() const { return !slow_owned; }

  static constexpr const char* kCoreName = "ZuravMorvaV8_2H";

  InstanceReading core;
  bool quadratic;
  py::object fast_path, slow_path;
  CoreBlock fast;
  std::unique_ptr<CoreBlock> slow_owned;  // none when the fast path serves both
  const CoreBlock& slow;
  py::object radar, cross_attn;
  at::Tensor sharpness, threshold;
  ShockCounters counters;
  py::object history;
  const FortressView& fortress;
  py::object slow_config;
};

// The routing weight of a call (routing_weight), floored at
// 0.9 inside a freeze window; the fast output passes whole and the bridge's context is weighted.
class Routing {
 public:
  Routing(const CoreCall& call, const at::Tensor& P, bool freeze) {
    weight_ = routing_weight(call.sharpness, call.threshold, P);
    if (freeze) weight_ = at::maximum(weight_, at::scalar_tensor(0.9, weight_.options()));
  }
  const at::Tensor& weight() const { return weight_; }
  at::Tensor mix(const at::Tensor& y_fast, const at::Tensor& context) const { return y_fast + context * weight_; }

 private:
  at::Tensor weight_;
};

py::tuple forward(const py::module_& module, py::object self, py::object x_obj, py::object state) {
  arg_dict_or_none(state, "state");
  const at::Tensor x = arg_tensor(x_obj, "x");
  const int64_t L = unpack_shape_counted(x, 3)[1];
  const CoreCall call(std::move(self));

  if (call.quadratic && L > 2048) {
    warn("Quadratic Attention enabled for L=" + std::to_string(L) + ". Memory complexity is O(L\xC2\xB2).");
  }

  // 1. Both paths; the slow one reads the radar's view of the input. What either block, the
  // pressure update or the shock control would refuse is refused before the fast block runs.
  const FortressView& fortress = call.fortress;
  call.fast.check(x_obj, state, false);
  py::object x_radar = call.radar(x_obj);
  const double kl_temp = fortress.kl_temperature();
  call.slow.check(x_radar, state, true);
  const ShockCounters& counters = call.counters;
  c10::optional<SharedStart> shared_start;
  if (call.shared()) shared_start.emplace(call.fast);
  auto fast = unpack(call.fast.run(x_obj, state, true), 2);
  std::vector<py::object> slow;
  if (shared_start) {
    shared_start->rewind();
    try {
      slow = unpack(call.slow.run(x_radar, state, true), 2);
    } catch (...) {
      // The slow run's error goes on; the state it leaves behind is the fast run's end state. An
      // error in putting that back cannot replace the one under way: it is reported through the
      // interpreter's unraisable hook, never passed over in silence.
      try {
        shared_start->carry_fast_end();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable(kCarryFailed);
      } catch (const c10::Error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
        py::error_already_set().discard_as_unraisable(kCarryFailed);
      }
      throw;
    }
    shared_start->carry_fast_end();
  } else {
    slow = unpack(call.slow.run(x_radar, state, true), 2);
  }
  const py::object& y_fast_obj = fast[0];
  const py::object& y_slow_obj = slow[0];
  const py::object& diag_fast = fast[1];
  const py::object& diag_slow = slow[1];
  const at::Tensor y_fast = arg_tensor(y_fast_obj, "y_fast");
  const at::Tensor y_slow = arg_tensor(y_slow_obj, "y_slow");

  // 2. Disagreement of the heads, fed with the engrams' conflict into the slow fortress's pressure.
  const at::Tensor sync_error = arg_tensor(
      safe_symmetric_kl(call.core, SyncErrorMember::HeavyCore, y_fast_obj, y_slow_obj, kl_temp), "sync_error");

  if (truth(call.slow_config.attr("enable_vgt"))) {
    const double avg_conflict = fortress.average_conflict();
    const at::ScalarType dtype = fortress.pressure().scalar_type();
    const at::TensorOptions options = at::TensorOptions().device(x.device()).dtype(dtype);
    const double surprisal = py_float(diag_slow.attr("get")("surprisal_score", 1.0));
    fortress.update_pressure(at::scalar_tensor(avg_conflict, options), at::scalar_tensor(surprisal, options),
                             converted(sync_error, x.device(), dtype), y_fast, y_slow);
  }
  at::Tensor P = fortress.pressure();

  // 3. Shock control. The counters are host values; the drop score comes back with the pressure,
  // the routing weight and the sync error in one read.
  const at::Tensor drop_z_t = fortress.friction_drop_z();
  const py::object& core = call.core.self();
  if (counters.cooling) set_attr(core, "shock_cooldown", counters.cooldown);
  bool freeze_active = counters.freezing;
  if (freeze_active) set_attr(core, "active_shock_freeze", counters.freeze);
  c10::optional<Routing> routing;
  routing.emplace(call, P, freeze_active);
  std::vector<double> host = read_scalars({drop_z_t, P, routing->weight(), sync_error});
  const double drop_z = host[0];
  double pressure = host[1], weight = host[2];
  const double sync_value = host[3];

  bool shock_detected = false;
  if (py_ge(py::float_(drop_z), counters.threshold) && py_eq(counters.cooldown, py::int_(0))) {
    set_attr(core, "shock_cooldown", py::int_(kShockCooldown));
    set_attr(core, "active_shock_freeze", call.core.plain("shock_freeze_steps"));
    const std::vector<double> at_shock = read_scalars({fortress.step(), fortress.friction_ema()});
    py::object record = module.attr("BoundaryRecord")(
        py::arg("step") = py::int_(static_cast<int64_t>(at_shock[0])), py::arg("friction_before") = at_shock[1],
        py::arg("friction_after") = sync_value, py::arg("drop_z") = drop_z, py::arg("reason") = "FRICTION_COLLAPSE");
    const bool promoted = fortress.promote();
    // The promotion may have touched the fortress: the pressure and the weight are read again.
    P = fortress.pressure();
    routing.emplace(call, P, true);
    const std::vector<double> after = read_scalars({P, routing->weight(), fortress.next_engram_id()});
    pressure = after[0];
    weight = after[1];
    if (promoted) py::setattr(record, "engram_id", py::int_(static_cast<int64_t>(after[2])) - py::int_(1));
    call.history.attr("append")(record);
    if (py::len(call.history) > kHistoryLimit) call.history.attr("pop")(0);
    shock_detected = true;
    freeze_active = true;
  }

  // 4. Bridge and pressure-routed mix: the fast output passes whole, the bridge is weighted.
  py::object context_obj = call.cross_attn(y_fast_obj, y_slow_obj, to_py(P));
  const at::Tensor context = arg_tensor(context_obj, "context_bridge");
  const at::Tensor output = routing->mix(y_fast, context);

  py::dict diagnostics;
  diagnostics["vgt_pressure"] = pressure;
  diagnostics["zurav_slow_weight"] = weight;
  diagnostics["fast_diagnostics"] = diag_fast;
  diagnostics["slow_diagnostics"] = diag_slow;
  diagnostics["mode"] = pressure > 0.6 ? "SIEGE" : "FLOW";
  diagnostics["shock_detected"] = shock_detected ? 1.0 : 0.0;
  diagnostics["shock_freeze_active"] = freeze_active ? 1.0 : 0.0;
  diagnostics["friction_drop_z"] = drop_z;
  diagnostics["boundary_count"] = py::int_(py::len(call.history));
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
}

}  // namespace kestrel::heavy
