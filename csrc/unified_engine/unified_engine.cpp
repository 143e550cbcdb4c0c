// The unified engine: the model-wide configuration record and the plain listening integrator,
// a gated linear recurrence with one learnable retention.
#include "kernels/carried_state.h"
#include "kernels/scan.h"
#include "runtime/gil.h"
#include "runtime/runtime.h"

#include <cmath>

namespace kestrel {
namespace {

// sigma_prev lives in the integrator's buffer registry but is carried state, not learnt state:
// it changes shape with the batch, so it never enters the state dict. What a call carries on is
// bounded by the inputs it integrated (carried_next): the blocks' gates read the state change
// against it, and with an unsquashed gate that feedback could otherwise grow it call after call.
constexpr const char* kState = "sigma_prev";

// The state to carry on from a call: the call's final state `next` [B, S], detached, with every
// row that holds a non-finite value replaced by that row of the state the call started from
// (`start`, [1, S] or [B, S]), or by zeros where that row is not finite either (a caller's start
// state), so that a broken sequence cannot spoil the calls after it.
at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start) {
  return without_gil([&] { return kernels::carried_state(next, start, c10::nullopt); });
}
// The same for a call that integrated `input` [B or 1, T, S] with T > 0, and with each carried row
// no longer (in Euclidean length) than the longer of its start row and the longest input row of
// its sequence: a longer row is scaled down to that length, its direction kept. A recurrence whose
// gate stays within [-1, 1] never reaches beyond that length, so such a call carries on exactly
// its final state. A gate that grows with the carried state (a block's gate reads the state
// change against it) can drive the state past any input's scale from call to call; with the cap
// the state a call hands on is bounded by the largest input the sequence has seen.
at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start, const at::Tensor& input) {
  return without_gil([&] { return kernels::carried_state(next, start, input); });
}

at::Tensor retention(const InstanceReading& self) { return at::sigmoid(self.parameter("alpha_raw")); }

// The state a call over `delta` starts from: the caller's state["sigma_prev"] when given, in
// delta's dtype (caller_start); else the carried state, which a batch of another size does not
// continue (carried_start). An empty batch is refused here, before the call writes.
at::Tensor start_state(const InstanceReading& self, const py::object& state, const py::object& delta_obj) {
  const at::Tensor delta = arg_tensor(delta_obj, "delta");
  check_has_batch(delta.sizes(), "delta");
  if (!state.is_none() && PyDict_Check(state.ptr())) {
    PyObject* given = PyDict_GetItemString(state.ptr(), kState);
    if (given) return caller_start(given, delta.scalar_type());
  }
  // A delta without dimensions is the scan's to refuse.
  return carried_start(self.buffer(kState), delta.dim() > 0 ? delta.size(0) : 0);
}

py::object run(const InstanceReading& self, const py::object& delta_obj, const py::object& gate_obj,
               const at::Tensor& start) {
  at::Tensor delta = arg_tensor(delta_obj, "delta");
  at::Tensor gate = arg_tensor(gate_obj, "gate");
  const at::Tensor s0 = converted(start, delta.device());
  const at::Tensor a = retention(self);
  at::Tensor sigma = without_gil([&] { return kernels::gated_scan(delta, gate, s0, a); });
  if (sigma.size(1) > 0) carry_on(self, kState, carried_next(sigma.select(1, sigma.size(1) - 1), s0, delta));
  return to_py(sigma);
}

}  // namespace

KESTREL_EXTENSION(unified_engine) {
  m.doc() =
      "Unified engine: the model-wide configuration record and the listening integrator.\n\n"
      "The integrator keeps one recurrent state per batch row and advances it with the gated\n"
      "linear recurrence sigma_t = a * sigma_{t-1} + (1 - a) * gate_t * delta_t, where the\n"
      "retention a = sigmoid(alpha_raw) is its only learnable parameter. The state it carries on to\n"
      "the next call is the final state, each row scaled down, where it is longer, to the length of\n"
      "the longer of its start row and the longest input row delta_t of the sequence.";

  py::object builtins = py::module_::import("builtins");
  py::object int_t = builtins.attr("int"), float_t = builtins.attr("float");
  new_record(m, "TevUnifiedConfig", "Model-wide configuration of engines, blocks and cores.",
             {
                 required_field("d_model", int_t),
                 required_field("d_state", int_t),
                 required_field("n_layers", int_t),
                 field("coupling_init", float_t, py::float_(0.5)),
                 field("surprisal_ema_decay", float_t, py::float_(0.99)),
                 field("flow_ema_decay_across_sequences", float_t, py::float_(0.0)),
                 field("infer_damping", float_t, py::float_(0.5)),
             });

  py::object cls = new_class(m, "ListeningIntegratorV2", nn_module(),
                             "Listening integrator: a gated linear recurrence over the state width.");

  def_method(cls, "__init__", [](py::object self, py::object config) {
        init_module_base(self);
        const int64_t d_state = arg_int(config.attr("d_state"), "d_state");
        register_parameter(self, "alpha_raw", at::full({}, std::log(9.0), at::TensorOptions().dtype(default_dtype())));
        register_buffer(self, kState, at::zeros({1, d_state}, at::TensorOptions().dtype(default_dtype())),
                        /*persistent=*/false);
      }, nullptr, arg("config", "TevUnifiedConfig"));

  def_method(cls, "_apply", [](py::object self, py::object fn, py::args args, py::kwargs kwargs) {
        apply_keeping_carried(self, fn, args, kwargs, kState);
        return self;
      }, "nn.Module._apply; a carried state brought off the meta device (to_empty) starts from zero.",
      py::arg("fn"));

  def_method(cls, "forward", [](py::object self, py::object delta, py::object gate) {
        const InstanceReading reading(self);
        return run(reading, delta, gate, start_state(reading, py::none(), delta));
      }, "Advance the state over a sequence; returns sigma [B, T, S].",
      arg("delta", "torch.Tensor"), arg("gate", "torch.Tensor"), returns("torch.Tensor"));

  def_method(cls, "forward_with_diagnostics",
      [](py::object self, py::object delta, py::object gate, py::object state, py::object compute_diagnostics) {
        truth(compute_diagnostics);
        const InstanceReading reading(self);
        py::object sigma = run(reading, delta, gate, start_state(reading, state, delta));
        return py::make_tuple(sigma, py::dict());
      },
      "Advance the state over a sequence from state['sigma_prev'] when given; returns (sigma, {}).",
      arg("delta", "torch.Tensor"), arg("gate", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
      arg("compute_diagnostics", "bool") = false, returns("Tuple[torch.Tensor, Dict]"));

  def_method(cls, "step", [](py::object self, py::object gate_delta_obj, py::object state_obj) {
        at::Tensor gate_delta = arg_tensor(gate_delta_obj, "gate_delta");
        at::Tensor state = arg_tensor(state_obj, "state");
        check_has_batch(gate_delta.sizes(), "gate_delta");
        check_has_batch(state.sizes(), "state");
        check_one_step(gate_delta.sizes(), "gate_delta", 0, "S");
        check_step_state(state.sizes(), "state", gate_delta.sizes(), "gate_delta");
        // The state given may be the carried state itself, which a traced step writes in place.
        if (tracing()) state = state.clone();
        const InstanceReading reading(self);
        at::Tensor a = retention(reading);
        at::Tensor next = a * state + (1 - a) * gate_delta.select(1, 0);
        carry_on(reading, kState, carried_next(next, state));
        return to_py(next);
      }, "Advance the state by one step of gate * delta [B, 1, S]; returns the new state [B, S].",
      arg("gate_delta", "torch.Tensor"), arg("state", "torch.Tensor"), returns("torch.Tensor"));

  def_method(cls, "get_state", [](py::object self) {
        py::object state = InstanceReading(self).tensor_or_none(kState);
        // A traced call writes the carried state in place: what is read here is its value now.
        if (tracing() && !state.is_none()) state = to_py(from_py(state).clone());
        return state;
      }, "Current recurrent state.", returns("torch.Tensor"));

  def_method(cls, "set_state", [](py::object self, py::object state) {
        const at::Tensor given = arg_tensor(state, "state");
        // The caller's state is kept as given, in its own dtype too; a traced call writes it into
        // the state held, which must then have its dtype.
        if (!tracing()) return set_attr_as_given(self, kState, state);
        const InstanceReading reading(self);
        const py::object held = reading.tensor_or_none(kState);
        if (!held.is_none() && from_py(held).scalar_type() != given.scalar_type()) {
          raise(PyExc_RuntimeError, std::string("a traced set_state writes the state into the carried state ") +
                                        kState + ", which is " + c10::toString(from_py(held).scalar_type()) +
                                        ": give it a state of that dtype, not " + c10::toString(given.scalar_type()));
        }
        carry_on(reading, kState, given);
      }, "Replace the recurrent state.", arg("state", "torch.Tensor"));

  def_method(cls, "reset_sequence", [](py::object self, py::object decay_obj) {
        const double decay = arg_float(decay_obj, "decay_factor");
        const InstanceReading reading(self);
        at::Tensor state = reading.buffer(kState);
        // A traced reset clears the state held in place, keeping its rows: zeros of every row start
        // the next call as the one-row zero state does.
        at::Tensor next = decay != 0.0 ? state.detach() * decay
                          : tracing()   ? at::zeros_like(state)
                                        : at::zeros({1, state.size(-1)}, state.options());
        carry_on(reading, kState, next);
      }, "Start a new sequence, keeping decay_factor times the carried state (0.0 clears it).",
      arg("decay_factor", "float") = 0.0);
}

}  // namespace kestrel
