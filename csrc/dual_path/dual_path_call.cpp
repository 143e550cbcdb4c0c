// The call the dual-path cores share (dual_path_call.h).
#include "dual_path/dual_path_call.h"

#include <optional>
#include <string>

namespace kestrel::dual_path {
namespace {

constexpr const char* kCarryFailed =
    "carrying the fast run's end state on after the shared block's slow run failed";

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

bool uses_kl(const DualPathChoices& c) {
  return c.sync == DualPathChoices::Sync::KL || c.sync == DualPathChoices::Sync::KLFiniteOrOne;
}

// The TracerWarning of a traced call of `core` (the instance, of the class named `name`): the trace
// fixes `decisions`, the core's own, and what every fortress decides on the host, so the traced
// model's outputs drift from the model's. It is placed in the core's class's module (torch.jit
// drops tracer warnings placed in torch's modules, where a traced module's forward is called
// from) with no registry, so that every traced call shows it. A filter turning it into an error
// raises.
void warn_traced(const py::object& core, const char* name, const char* decisions) {
  const std::string message =
      std::string(name) +
      " traced: the trace fixes what the call decides on the host, as the traced call decided it: " + decisions +
      "; and whether each fortress counts a call as stable, accumulates covariance or promotes an engram (a "
      "traced model forms no engrams). The traced model's outputs drift from the model's as its statistics "
      "move on: call the model untraced where its outputs must follow it";
  const py::object module_name = py::type::of(core).attr("__module__");
  const py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
  const py::object file = getattr_or_none(module, "__file__");
  const py::object category = py::module_::import("torch.jit").attr("TracerWarning");
  py::module_::import("warnings")
      .attr("warn_explicit")(py::str(message), category, file.is_none() ? module_name : file, py::int_(0),
                             py::arg("module") = module_name, py::arg("registry") = py::none());
}

// sigmoid(routing_sharpness * (pressure - routing_threshold)).
at::Tensor routing_weight(const at::Tensor& sharpness, const at::Tensor& threshold, const at::Tensor& pressure) {
  return at::sigmoid(sharpness * (pressure - threshold));
}

}  // namespace

DualPathCall::DualPathCall(const py::object& self, const DualPathChoices& choices)
    : choices_(choices),
      core_(self),
      fast_path_(core_.child(choices.fast_path)),
      slow_path_(core_.child(choices.slow_path)),
      one_block_(choices.shared == DualPathChoices::SharedPath::OneBlockTwoRuns && slow_path_.is(fast_path_)),
      fast_(fast_path_, choices.core, one_block_ ? "fast_path and slow_path" : choices.fast_path, &records_),
      slow_owned_(one_block_ ? nullptr
                             : std::make_unique<CoreBlock>(slow_path_, choices.core, choices.slow_path, &records_)),
      radar_(core_.child("radar")),
      bridge_(choices.bridge ? core_.child(choices.bridge) : py::object()),
      sharpness_(core_.parameter("routing_sharpness")),
      threshold_(core_.parameter("routing_threshold")),
      fortress_(slow().fortress()) {
  if (choices.slow_config_optional) {
    const py::object config = slow().fortress_config(/*or_none=*/true);
    vgt_ = truth(config) && truth(records_.get(config, "enable_vgt"));
  } else {
    vgt_ = truth(records_.get(slow().fortress_config(), "enable_vgt"));
  }
  if (shared()) fast_.integrator();  // the shared runs' start state is read from it
}

DualPathCall::~DualPathCall() = default;

PathOutputs DualPathCall::run(const py::object& x, const py::object& state, bool diagnose) const {
  fast_.check(x, state, false);
  py::object x_radar = radar_(x);
  const double temperature = uses_kl(choices_) ? fortress_.kl_temperature() : 2.0;
  slow().check(x_radar, state, true);
  if (choices_.traced_decisions && tracing()) warn_traced(core_.self(), choices_.core, choices_.traced_decisions);

  const auto unpack_pair = [this](const py::object& pair) {
    return choices_.unpack == DualPathChoices::Unpack::Compiled ? unpack_counted(pair, 2) : unpack(pair, 2);
  };
  std::optional<SharedStart> shared_start;
  if (shared()) shared_start.emplace(fast_);
  auto fast = unpack_pair(fast_.run(x, state, diagnose));
  std::vector<py::object> slow_out;
  if (shared_start) {
    shared_start->rewind();
    try {
      slow_out = unpack_pair(fast_.run(x_radar, state, diagnose));
    } catch (...) {
      // The slow run's error goes on; the state it leaves behind is the fast run's end state.
      reporting_unraisable(kCarryFailed, [&] { shared_start->carry_fast_end(); });
      throw;
    }
    shared_start->carry_fast_end();
  } else {
    slow_out = unpack_pair(slow().run(x_radar, state, diagnose));
  }
  PathOutputs out{fast[0], slow_out[0], fast[1], slow_out[1], {}, {}, temperature};
  out.y_fast = arg_tensor(out.y_fast_obj, "y_fast");
  out.y_slow = arg_tensor(out.y_slow_obj, "y_slow");
  return out;
}

Disagreement DualPathCall::feed_pressure(const PathOutputs& p, const at::Device& device) const {
  using Sync = DualPathChoices::Sync;
  Disagreement d;
  const FortressView& fortress = fortress_;
  if (choices_.sync == Sync::KL) {
    d.raw = arg_tensor(choices_.symmetric_kl(core_, p.y_fast_obj, p.y_slow_obj, p.temperature), "sync_error");
  } else if (choices_.sync == Sync::KLFiniteOrOne) {
    d.raw = arg_tensor(choices_.symmetric_kl(core_, p.y_fast_obj, p.y_slow_obj, p.temperature), "sync");
  }
  if (!vgt_ && choices_.sync != Sync::KLFiniteOrOne) return d;

  // The pressure's dtype on the input's device, for the disagreement fed and the update.
  const at::ScalarType dtype = fortress.pressure().scalar_type();
  const at::TensorOptions options = at::TensorOptions().device(device).dtype(dtype);
  if (choices_.sync == Sync::KLFiniteOrOne) {
    // A non-finite sync error becomes 1.0, decided on the device.
    d.finite = at::isfinite(d.raw);
    d.fed = at::where(d.finite, d.raw.to(options), at::scalar_tensor(1.0, options));
  }
  if (!vgt_) return d;

  const double conflict =
      choices_.conflict == DualPathChoices::Conflict::EngramMean ? fortress.average_conflict() : 0.0;
  at::Tensor surprisal;
  if (choices_.surprisal == DualPathChoices::Surprisal::SlowDiagnostics) {
    surprisal = at::scalar_tensor(py_float(p.diag_slow.attr("get")("surprisal_score", 1.0)), options);
  } else {
    surprisal = fortress.last_surprisal().to(options);
  }
  if (choices_.sync == Sync::KL) {
    d.fed = converted(d.raw, device, dtype);
  } else if (choices_.sync == Sync::MeanAbsDifference) {
    d.raw = d.fed = at::mean(at::abs(p.y_fast.detach() - p.y_slow.detach())).to(device, dtype);
  }
  fortress.update_pressure(at::scalar_tensor(conflict, options), surprisal, d.fed, p.y_fast, p.y_slow);
  return d;
}

at::Tensor DualPathCall::weight(const at::Tensor& P, bool floored) const {
  at::Tensor w = routing_weight(sharpness_, threshold_, P);
  if (floored) w = at::maximum(w, at::scalar_tensor(kFreezeFloor, w.options()));
  return w;
}

at::Tensor DualPathCall::bridge(const PathOutputs& p, const at::Tensor& P) const {
  return arg_tensor(bridge_(p.y_fast_obj, p.y_slow_obj, to_py(P)), "context_bridge");
}

}  // namespace kestrel::dual_path
