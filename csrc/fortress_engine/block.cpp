// WarEngineTevZOZU_V722_FU: the layer block. A gated state-space recurrence (the surprisal-tracking
// integrator) between an input and an output projection, with its own fortress memory. Each
// forward call feeds the fortress once: surprisal statistics, global pressure, calm-gated
// covariance, the promotion decision, the post-union window, the gradient-projection hook on the
// new state and lifecycle management.
//
// A call reads the fortress once as it starts (its settings, and which of its methods the instance
// still resolves to the class's own: fortress.h) and takes every fortress step on that reading, so
// overrides and instance patches take part. Without diagnostics the block itself reads the device
// only for the truth of the calm flag, and only on stable calls.
#include "fortress_engine/fortress.h"
#include "fortress_engine/gate.h"
#include "kernels/row_variance.h"

#include <torch/csrc/autograd/custom_function.h>

#include <typeinfo>

namespace kestrel::fortress {
namespace {

constexpr const char* kBlockDoc =
    "War engine block v7.2.2-FU: a gated state-space recurrence guarded by a fortress memory.\n"
    "\n"
    "The input is projected to the state width and integrated by a surprisal-tracking\n"
    "integrator whose gate mixes a training path (input, state change and surprisal, scaled\n"
    "into the band [g_min, g_max] by the fortress's global pressure) with a fixed-weight\n"
    "inference path. Every call feeds the fortress: surprisal statistics, global pressure,\n"
    "calm-gated covariance, promotion, post-union loss watch, gradient projection through the\n"
    "new state, and periodic demotion. The entry point is forward_with_diagnostics.";

constexpr const char* kSetTrainableDoc =
    "Enable/disable parameter training for this head.\n"
    "\n"
    "Disabled parameters no longer require gradients, so optimisers leave them unchanged.";

py::object nn() { return py::module_::import("torch.nn"); }
py::object torch_module() { return py::module_::import("torch"); }

py::object linear_no_bias(const py::object& in, const py::object& out) {
  return nn().attr("Linear")(in, out, py::arg("bias") = false);
}

// state[key] when `state` is a dict holding `key` and the value is a tensor; else null.
PyObject* state_tensor(const py::object& state, const char* key) {
  if (state.is_none()) return nullptr;
  PyObject* value = PyDict_GetItemString(state.ptr(), key);
  return value && THPVariable_Check(value) ? value : nullptr;
}

// ---------------------------------------------------------------------------------------------
// A checkpoint's second run
//
// A call advances the block's buffers (the carried state, the fortress's counters, pressure and
// statistics), so running it a second time from where the first run left them computes something
// else. torch.utils.checkpoint does exactly that in backward, and its gradients would silently
// belong to that other computation. A stacked backbone's own checkpointing puts each block's
// buffers back before its second run, so the run enters as the first did; a checkpoint placed
// around a block or a core by hand is refused instead:
// - Without re-entry (use_reentrant=False) the first run builds a graph. Its output passes through
//   RerunGuard, which saves a copy of the fortress's step at entry and keeps that copy itself as
//   well. An ordinary backward unpacks the copy it saved; a checkpoint unpacks what its second run
//   saved, which entered at a later step, and backward is refused.
// - With re-entry (use_reentrant=True) the first run has no graph and takes an input requiring
//   grad; the second runs inside backward with a graph, on a fresh leaf that aliases that input
//   (same storage and version). The block records such a graphless call (`_graphless_call`), and a
//   call with a graph on an alias of the recorded input, entering exactly as many steps after it
//   as there were calls since, is refused before anything is written. The graphless calls on
//   inputs that need no grad in between (a block that a core runs on two paths) are counted; a
//   call with a graph clears the record.

constexpr const char* kRerunRefused =
    "WarEngineTevZOZU_V722_FU: torch.utils.checkpoint ran this block again during backward from the state its "
    "first run had advanced (carried state, pressure, statistics), which would give gradients of another "
    "computation; checkpoint a stacked backbone through its gradient_checkpointing attribute, or run the block "
    "without a checkpoint";

// (weak reference to the input, data pointer, shape, version, entry step, graphless calls since) of
// the last graphless call on an input requiring grad, while no call with a graph followed it; else
// None. A plain attribute, never state-dict state, and it keeps nothing alive. The reference tells
// the input itself from an alias, and whether that input still lives: a checkpoint keeps its input
// alive until its re-run, while a new tensor that the allocator or a reused buffer put on a freed
// input's storage (same data pointer, shape and version) is no re-run. A copy or a pickle of the
// block takes None in its place (block_getstate): no checkpoint re-runs a copy. Kept under
// kGraphlessCall.

// Identity on the block's output; backward checks that the step it unpacks is the step it kept.
class RerunGuard : public torch::autograd::Function<RerunGuard> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& y, const at::Tensor& entry) {
    ctx->saved_data["entry"] = entry;
    ctx->save_for_backward({entry});
    // A new tensor on y's data rather than y itself, which the library would hand out as a view
    // of it that refuses in-place updates (a residual added in place, say).
    return y.detach();
  }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const at::Tensor unpacked = ctx->get_saved_variables()[0];
    const at::Tensor kept = ctx->saved_data["entry"].toTensor();
    // The same tensor unless saved-tensor hooks stood between; their copy is then compared.
    TORCH_CHECK(unpacked.is_same(kept) || at::equal(unpacked, kept), kRerunRefused);
    return {grads[0], at::Tensor()};
  }
};

// The fortress's step counter as it stands.
int64_t entry_step(const Memory& mem) { return scalar_to_int(mem[Buf::global_step]); }

// The block's `_graphless_call`, or None.
py::object graphless_record(const InstanceReading& blk) {
  PyObject* record = blk.own(kGraphlessCall);
  return record ? py::reinterpret_borrow<py::object>(record) : py::none();
}

// A call with a graph on a fresh alias of the recorded graphless call's input, at the step the
// calls since have led to: a re-entrant checkpoint's second run.
void refuse_reentrant_rerun(const InstanceReading& blk, const Memory& mem, const py::object& x_obj,
                            const at::Tensor& x, bool grad_mode) {
  if (!grad_mode || !x.requires_grad() || !x.is_leaf() || !x.has_storage()) return;
  const py::object record = graphless_record(blk);
  if (!py::isinstance<py::tuple>(record) || py::len(record) != 6) return;
  const py::tuple r = py::reinterpret_borrow<py::tuple>(record);
  if (r[1].cast<uintptr_t>() != reinterpret_cast<uintptr_t>(x.data_ptr())) return;
  if (!PyWeakref_CheckRef(r[0].ptr())) return;
  const py::object recorded = r[0]();
  if (recorded.is_none()) return;                 // that input is gone: a new tensor on its storage
  if (recorded.ptr() == x_obj.ptr()) return;      // the input itself
  if (r[3].cast<int64_t>() != static_cast<int64_t>(x._version())) return;
  if (r[2].cast<std::vector<int64_t>>() != x.sizes().vec()) return;
  TORCH_CHECK(entry_step(mem) != r[4].cast<int64_t>() + 1 + r[5].cast<int64_t>(), kRerunRefused);
}

// After the checks: record a graphless call on an input requiring grad, count another graphless
// call after one, clear the record on a call with a graph.
void note_call(const InstanceReading& blk, const Memory& mem, const py::object& x_obj, const at::Tensor& x,
               bool grad_mode) {
  if (!grad_mode && x.requires_grad() && x.has_storage()) {
    PyObject* input_ref = PyWeakref_NewRef(x_obj.ptr(), nullptr);
    if (!input_ref) throw py::error_already_set();
    blk.set_attr(kGraphlessCall,
             py::make_tuple(py::reinterpret_steal<py::object>(input_ref), reinterpret_cast<uintptr_t>(x.data_ptr()),
                            py::tuple(py::cast(x.sizes().vec())), static_cast<int64_t>(x._version()),
                            entry_step(mem), 0));
    return;
  }
  const py::object record = graphless_record(blk);
  if (record.is_none()) return;
  if (grad_mode || !py::isinstance<py::tuple>(record) || py::len(record) != 6) {
    blk.set_attr(kGraphlessCall, py::none());
    return;
  }
  const py::tuple r = py::reinterpret_borrow<py::tuple>(record);
  blk.set_attr(kGraphlessCall, py::make_tuple(r[0], r[1], r[2], r[3], r[4], r[5].cast<int64_t>() + 1));
}

// ---------------------------------------------------------------------------------------------
// Projection hooks
//
// Each call whose state needs a gradient while engrams exist puts a projection hook on that state
// tensor. torch keeps a non-leaf tensor's hooks in a table that the tensor's graph node holds, so
// the hook lives exactly as long as the graph of its call, whether or not anything keeps the
// tensor itself: backward through that call projects (against the engrams of backward time, on
// the memory's step and pressure tensors as the call found them), and a dropped graph takes its
// hook with it. The block therefore never removes a hook: a call made before an earlier call's
// backward (a block shared by two paths, several chunks accumulated, a checkpoint's recompute)
// leaves the earlier hook in place, and the block keeps nothing per call.
// `_sigma_hook_handle` is the handle of the newest call's hook (None once no engram is left), for
// whoever wants to take that hook off by hand.

// What a copy or a pickle of a block takes: its attributes, without the hook handle or the record
// of a graphless call. A hook belongs to a graph of this block's calls, which neither a copy nor a
// saved block has; the handle's table holds the hook itself, which does not pickle. The record
// names an input of this block's calls by a weak reference, which does not pickle either, and a
// checkpoint re-runs the block it ran, never a copy.
py::dict block_getstate(py::object self) {
  py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
  if (!state) throw py::error_already_set();
  if (state.contains(kHookHandle)) state[kHookHandle] = py::none();
  if (state.contains(kGraphlessCall)) state[kGraphlessCall] = py::none();
  return state;
}

// ---------------------------------------------------------------------------------------------
// Construction and trainability

void construct(const py::object& module, py::object self, py::object config, py::object fortress_config) {
  init_module_base(self);
  set_attr(self, "config", config);
  set_attr(self, "fortress_config", fortress_config);

  set_attr(self, "input_proj", linear_no_bias(config.attr("d_model"), config.attr("d_state")));
  set_attr(self, "output_proj", linear_no_bias(config.attr("d_state"), config.attr("d_model")));
  set_attr(self, "integrator", module.attr("ListeningIntegratorV32")(config));
  set_attr(self, "gate_train", linear_no_bias(py::object(config.attr("d_state")) * py::int_(2) + py::int_(1), config.attr("d_state")));
  set_attr(self, "gate_infer", linear_no_bias(config.attr("d_state"), config.attr("d_state")));

  py::object tensor = torch_module().attr("tensor");
  self.attr("register_buffer")("state_variance_ema", tensor(0.1));
  self.attr("register_buffer")("infer_coupling", tensor(config.attr("coupling_init")));
  register_parameter(self, "surprisal_gain", at::scalar_tensor(1.0, at::TensorOptions().dtype(default_dtype())));

  set_attr(self, "fortress", module.attr("FortressUnbrokenMemory")(config.attr("d_state"), fortress_config));
  set_attr(self, "_g_min", fortress_config.attr("g_min"));
  set_attr(self, "_g_max", fortress_config.attr("g_max"));
  set_attr(self, kHookHandle, py::none());
  set_attr(self, kGraphlessCall, py::none());
}

void set_trainable(py::object self, py::object trainable) {
  const bool flag = truth(trainable);
  for (py::handle p : self.attr("parameters")()) p.attr("requires_grad_")(flag);
  self.attr("train")(flag);
}

// ---------------------------------------------------------------------------------------------
// Gate

// gate = train_path * band(P) * s + infer_coupling * gate_infer(x), with s the surprisal signal
// (surprisal * surprisal_gain) broadcast over batch, time and state. Nothing is squashed.

// The band factor P * (g_max - g_min) + g_min when the band is on, else undefined.
at::Tensor band_factor(const BlockSettings& s, const at::Tensor& pressure, const at::Tensor& x) {
  if (!s.vgt) return at::Tensor();
  const at::Tensor P = converted(pressure, x.device(), x.scalar_type());
  return P * (s.g_max - s.g_min) + s.g_min;
}

// The gate on operands read and checked already; `surprisal_cell` is the score viewed as [1, 1, 1].
at::Tensor gate_of(const BlockSettings& settings, const GateLayers& layers, const at::Tensor& pressure,
                   const py::object& x_obj, const at::Tensor& x, int64_t B, int64_t T, const at::Tensor& state_delta,
                   const at::Tensor& surprisal_cell) {
  const at::Tensor band = band_factor(settings, pressure, x);
  return surprisal_gate({x_obj, x, state_delta, surprisal_cell, layers.gain, layers.coupling, band,
                         layers.gate_train, layers.gate_infer, B, T, settings.d_state});
}

// The public compute_gate: reads the block and its operands itself.
py::object compute_gate(py::object self, py::object x_obj, py::object state_delta_obj, py::object surprisal_obj) {
  const InstanceReading blk(self);
  RecordFields records;
  const BlockSettings settings(blk, records);
  const at::Tensor pressure = buffer(blk.attr("fortress"), "global_pressure");
  const at::Tensor x = arg_tensor(x_obj, "x");
  const auto sizes = unpack_shape(x, 3);
  const at::Tensor surprisal = arg_tensor(surprisal_obj, "surprisal_score");
  const at::Tensor surprisal_cell = surprisal.view({1, 1, 1});  // refused first, as in the composed form
  const GateLayers layers(blk);
  const at::Tensor state_delta = arg_tensor(state_delta_obj, "state_delta");
  return to_py(gate_of(settings, layers, pressure, x_obj, x, sizes[0], sizes[1], state_delta, surprisal_cell));
}

// ---------------------------------------------------------------------------------------------
// Forward

// What a forward or a check settles on its input before the first write: everything that can be
// refused is refused here, before the fortress or the block changes: the input's shape, batch and
// length, the previous state, the widths and a disagreement signal taken from the state.
struct Prepared {
  at::Tensor x;
  int64_t B = 0, T = 0;
  py::object delta_obj;
  at::Tensor delta;
  py::object prev_obj;
  at::Tensor state_delta;
  at::Tensor friction;  // undefined: the surprisal stands in for it
};

// What a check may know of input_proj(x) without running the layer, which only the block's own run
// does, so that a hook or a counting adapter on it sees each run once. For an nn.Linear running
// its class's own forward with no forward pre-hook, the operands of that forward as the layer
// holds them (its weight and bias in its registries, or as plain tensors of its own): the shape of
// the projection comes from the tensor library's own product over a zero-length slice of x
// ([B, 0, D] to [B, 0, out]), which computes nothing and refuses what the product over the whole x
// would for the shapes, so the projection is [B, T, out]. When the slice is refused, or when an operand holds another dtype or
// device than x (a product over an empty operand may let such a mismatch through where the whole
// input would not), the product is taken over the whole x: its refusal is the one the block's run
// gives. Of any other layer (an adapter around a linear layer, a quantised layer, a weight a
// parametrisation computes, a layer with a forward pre-hook) nothing is known: what it would
// refuse, and what its result's width and dtype would refuse after it, the block's own run
// refuses, projecting x before its first write. A pre-hook may compute the operands the forward
// takes: weight_norm and spectral_norm keep `weight` as a plain tensor that their hook computes
// afresh at each call, which a conversion of the model (.double()) leaves as it was until then.
struct CheckedProjection {
  bool known = false;
  std::vector<int64_t> shape;  // the projection's shape, when taken without the product
  at::Tensor delta;            // the product over the whole x, when it was taken
  at::Tensor weight, bias;     // the layer's operands, when known (bias undefined without one)
};

// The tensor `name` as a layer holds it where the attribute lookup finds it: a tensor of its instance
// dictionary, or its parameter or buffer. Null when it holds none of them, or when its class has
// such an attribute (a parametrisation's property computes it); None (a layer without bias) as an
// undefined tensor.
std::optional<at::Tensor> held_operand(const InstanceReading& layer, const char* name) {
  if (layer.class_holds(name)) return std::nullopt;
  py::object held;
  try {
    held = layer.find(name, /*class_holds=*/false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return std::nullopt;
  }
  if (held.is_none()) return at::Tensor();
  if (!is_tensor(held)) return std::nullopt;
  return from_py(held);
}

// The input layer's refusal of the block's input, which names the layer: the product that
// refuses says only what it met ("expected scalar type Double but found Float").
[[noreturn]] void refuse_input(const py::object& block, const py::object& input_proj, const std::string& reason,
                               py::error_already_set* cause = nullptr) {
  const std::string message = std::string(Py_TYPE(block.ptr())->tp_name) + "'s input layer input_proj (" +
                              Py_TYPE(input_proj.ptr())->tp_name + ") refused the block input x: " + reason;
  if (!cause) raise(PyExc_RuntimeError, message);
  py::raise_from(*cause, PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

// input_proj(x) for a layer the check reads: the product of its operands, refused as the layer's
// call refuses it.
at::Tensor checked_product(const py::object& block, const py::object& input_proj, const at::Tensor& x,
                           const at::Tensor& weight, const at::Tensor& bias) {
  try {
    return at::linear(x, weight, bias);
  } catch (const c10::Error& e) {
    if (typeid(e) != typeid(c10::Error)) throw;  // one the interpreter sees as another error
    refuse_input(block, input_proj, e.what_without_backtrace());
  }
}

// input_proj(x), the layer called as a module: a refusal of its own (a RuntimeError) names it.
py::object project(const py::object& block, const py::object& input_proj, const py::object& x) {
  try {
    return input_proj(x);
  } catch (py::error_already_set& e) {
    if (e.type().ptr() != PyExc_RuntimeError) throw;  // the layer's own errors of other kinds go on as they are
    refuse_input(block, input_proj, py::str(e.value()), &e);
  }
}

CheckedProjection check_projection(const py::object& block, const py::object& input_proj, const at::Tensor& x) {
  const py::object linear = nn().attr("Linear");
  if (!py::isinstance(input_proj, linear) || !resolves_to(input_proj, "forward", linear.attr("forward"))) {
    return {};
  }
  const InstanceReading layer(input_proj);
  PyObject* pre_hooks = layer.own("_forward_pre_hooks");
  if (pre_hooks && PyObject_Length(pre_hooks) != 0) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  const std::optional<at::Tensor> weight = held_operand(layer, "weight");
  if (!weight || !weight->defined()) return {};
  const std::optional<at::Tensor> bias = held_operand(layer, "bias");
  if (!bias) return {};
  bool whole = false;
  for (const at::Tensor* operand : {&*weight, &*bias}) {
    if (operand->defined() && (operand->scalar_type() != x.scalar_type() || operand->device() != x.device())) {
      whole = true;
    }
  }
  if (!whole) {
    try {
      const at::Tensor out = at::linear(x.narrow(1, 0, 0), *weight, *bias);
      if (out.dim() == x.dim()) {
        std::vector<int64_t> sizes = out.sizes().vec();
        sizes[1] = x.size(1);
        return {true, std::move(sizes), at::Tensor(), *weight, *bias};
      }
    } catch (const c10::Error&) {
      // The whole input gives the refusal.
    }
  }
  return {true, {}, checked_product(block, input_proj, x, *weight, *bias), *weight, *bias};
}

// Whether the state a call computes requires grad, taken before the call runs: grad mode on and
// one of what the state is computed from requiring grad: the input, the start state, or a
// parameter of the block outside its output layer (the input layer, the integrator, the gate's
// layers and gain; one shared with the output layer counts under its first name). `delta`, when
// the call has it, stands for an input layer that holds operands of its own.
bool state_takes_grad(const BlockReading& r, const at::Tensor& x, const at::Tensor& delta,
                      const at::Tensor& start, bool grad_mode) {
  if (!grad_mode) return false;
  if (x.requires_grad() || start.requires_grad() || (delta.defined() && delta.requires_grad())) return true;
  for (py::handle item : r.block.self().attr("named_parameters")()) {
    const py::tuple named = py::reinterpret_borrow<py::tuple>(item);
    if (named[0].cast<std::string>().rfind("output_proj.", 0) == 0) continue;
    if (from_py(named[1]).requires_grad()) return true;
  }
  return false;
}

// A call whose state takes the gradient projection of the fortress's engrams (a hook on the
// state, step 8 of the call) cannot be traced: the hook is not part of the traced graph, whose
// backward would leave the engrams' subspaces in the gradient.
void refuse_traced_projection(const BlockReading& r, const at::Tensor& x, const at::Tensor& delta,
                              const at::Tensor& start, bool grad_mode) {
  if (!tracing() || !grad_mode || py::len(r.mem.engrams()) == 0) return;
  if (!state_takes_grad(r, x, delta, start, grad_mode)) return;
  raise(PyExc_RuntimeError,
        "tracing a call that projects its gradient needs a block state that requires no grad, where the "
        "fortress holds engrams and the state would require grad (from the input or the block's parameters): the "
        "projection hooks of the fortress's engrams are not part of a traced graph; trace under torch.no_grad() "
        "(or with the parameters' requires_grad off) to serve the model, or train it without tracing");
}

// `check_only`: nothing the call computes is kept, only its refusals; the products whose only
// failures are their operands' shapes and dtypes are then taken on their shapes alone (the
// returned delta and state difference are undefined).
Prepared prepare_call(const BlockReading& r, const py::object& x_obj, const py::object& state, bool grad_mode,
                      bool check_only = false) {
  const at::Tensor x = arg_tensor(x_obj, "x");
  const auto sizes = unpack_shape(x, 3);
  check_has_batch(sizes, "x");
  const int64_t B = sizes[0], T = sizes[1];
  const Memory& mem = r.mem;
  refuse_reentrant_rerun(r.block, mem, x_obj, x, grad_mode);
  const ForwardParts& parts = r.forward_parts();

  py::object delta_obj;
  at::Tensor delta;
  // A check's projection: its shape or the product, when the check can take them without running
  // the layer; neither when it cannot (`checked.known` false), and what depends on the projection
  // is left to the block's run.
  std::vector<int64_t> delta_shape;
  CheckedProjection checked;
  if (check_only) {
    checked = check_projection(r.block.self(), parts.input_proj, x);
    delta_shape = std::move(checked.shape);
    delta = checked.delta;
  } else {
    delta_obj = project(r.block.self(), parts.input_proj, x_obj);
    delta = arg_tensor(delta_obj, "delta");
  }

  PyObject* given_prev = state.is_none() ? nullptr : PyDict_GetItemString(state.ptr(), "sigma_prev");
  py::object prev_obj =
      given_prev ? py::reinterpret_borrow<py::object>(given_prev) : r.integrator.find("sigma_prev");
  at::Tensor sigma_prev = given_prev ? caller_start(prev_obj, x.scalar_type()) : arg_tensor(prev_obj, "sigma_prev");
  if (given_prev && !sigma_prev.is_same(from_py(prev_obj))) prev_obj = to_py(sigma_prev);
  // The surprisal's predictor and the gate take the previous state after the step counter moved:
  // one they could not take in this call's precision is refused here.
  check_start_dtype(sigma_prev, given_prev ? "state['sigma_prev']" : "the carried state sigma_prev",
                    delta.defined() ? delta.scalar_type() : x.scalar_type(), x.device());
  if (given_prev) {
    // The call still hands its state on to the integrator's carried state.
    if (tracing()) check_traced_carry(r.integrator.buffer("sigma_prev"), B);
  } else {
    // The integrator's carried state: a batch of another size starts from zero (while tracing, a
    // copy of the state of the batch's rows).
    const at::Tensor start = carried_start(sigma_prev, B);
    if (!start.is_same(sigma_prev)) {
      sigma_prev = start;
      prev_obj = to_py(start);
    }
  }
  if (sigma_prev.size(0) == 1 && B > 1) {
    sigma_prev = sigma_prev.expand({B, -1});
    prev_obj = to_py(sigma_prev);
  }
  refuse_traced_projection(r, x, delta, sigma_prev, grad_mode);
  if (!delta_shape.empty() && (sigma_prev.device() != x.device() || sigma_prev.scalar_type() == at::kBool)) {
    // What the subtraction would refuse beyond the shapes is left to the real product.
    delta_shape.clear();
    delta = checked_product(r.block.self(), parts.input_proj, x, checked.weight, checked.bias);
  }
  const at::Tensor prev_expanded = sigma_prev.unsqueeze(1).expand({-1, T, -1});
  // A check takes only the shape of the difference, refused as the subtraction refuses it.
  at::Tensor state_delta;
  if (!check_only || checked.known) {
    std::vector<int64_t> state_shape;
    if (!delta_shape.empty()) {
      state_shape = at::infer_size(delta_shape, prev_expanded.sizes());
    } else {
      state_delta = delta - prev_expanded;
    }
    const int64_t state_width = !delta_shape.empty() ? state_shape.at(2) : state_delta.size(2);
    TORCH_CHECK(x.size(2) == state_width,
                "WarEngineTevZOZU_V722_FU needs d_model == d_state: its gate layers take the block input (width ",
                x.size(2), ") at the state width ", state_width);

    check_has_first_step(!delta_shape.empty() ? c10::IntArrayRef(delta_shape) : delta.sizes());
  }

  at::Tensor friction;  // undefined: the surprisal stands in for it
  if (parts.settings.vgt) {
    const at::Tensor pressure = mem[Buf::global_pressure];
    if (PyObject* value = state_tensor(state, "dance_friction")) {
      friction = from_py(value).detach();
    } else {
      PyObject* fast = state_tensor(state, "fast_logits");
      PyObject* slow = state_tensor(state, "slow_logits");
      if (fast && slow) {
        at::NoGradGuard no_grad;
        const at::Tensor f = from_py(fast), s = from_py(slow);
        if (check_only && f.device() == s.device() && at::isFloatingType(f.scalar_type()) &&
            at::isFloatingType(s.scalar_type())) {
          // The mean of the difference is one value whatever the shapes that broadcast.
          at::infer_size(f.sizes(), s.sizes());
        } else {
          friction = at::mean(at::abs(f - s));
        }
      }
    }
    if (friction.defined()) {
      friction = converted(friction, x.device(), pressure.scalar_type());
      check_in_place(pressure, friction);  // the pressure update takes one zero-dimensional value
    }
  }
  return Prepared{x, B, T, delta_obj, delta, prev_obj, state_delta, friction};
}

// surprisal - 1 (detached) in the surprisal's dtype, converted to `dtype` on `device`.
at::Tensor surprisal_less_one(const at::Tensor& surprisal, const at::Device& device, at::ScalarType dtype) {
  return converted(surprisal.detach() - 1.0, device, dtype);
}

}  // namespace

BlockSettings::BlockSettings(const InstanceReading& blk, RecordFields& records)
    : vgt(truth(records.get(blk.attr("fortress_config"), "enable_vgt"))),
      d_state(arg_int(records.get(blk.attr("config"), "d_state"), "d_state")) {
  if (vgt) {
    g_min = arg_float(blk.attr("_g_min"), "_g_min");
    g_max = arg_float(blk.attr("_g_max"), "_g_max");
  }
}

GateLayers::GateLayers(const InstanceReading& blk)
    : gain(blk.parameter("surprisal_gain")),
      gate_train(blk.attr("gate_train")),
      gate_infer(blk.attr("gate_infer")),
      coupling(blk.buffer("infer_coupling")) {}

BlockMethods& block_methods() {
  static auto* table = new BlockMethods(kBlockMethodNames);  // lives until exit, as the class does
  return *table;
}

py::object& block_class() {
  static auto* cls = new py::object(py::none());  // lives until exit, as the class does
  return *cls;
}

BlockReading::BlockReading(const py::object& self, RecordFields* shared)
    : records(shared ? shared : &own_records_),
      block(self),
      integrator(block.attr("integrator")),
      fortress(block.attr("fortress")),
      mem(fortress, kBlockCallReads, records),
      own_methods(block_methods().resolve(block)) {}

ForwardParts::ForwardParts(const BlockReading& r)
    : input_proj(r.block.attr("input_proj")),
      output_proj(r.block.attr("output_proj")),
      compute_surprisal(r.integrator.attr("compute_surprisal")),
      integrator_forward(r.integrator.attr("forward_with_diagnostics")),
      settings(r.block, *r.records) {
  // The integrator's decay, which its compute_surprisal reads after the first writes: refused here
  // as it holds it (it reads it again itself).
  PyObject* decay = r.integrator.own("surprisal_decay");
  arg_float(decay ? py::handle(decay) : py::handle(r.integrator.attr("surprisal_decay")), "surprisal_decay");
  if (r.own(BlockMethod::compute_gate)) gate_layers.emplace(r.block);
  state_variance = r.block.buffer("state_variance_ema");
}

// A dual-path core checks each of its blocks before the first of them runs, so that a call either
// block would refuse changes neither; with `with_logits` also the update of the global pressure
// from both heads' logits that such a core makes after the blocks (the fortress's own update; one
// replaced on the fortress instance is not checked). Nothing is written and no layer of the block
// runs (check_projection); a product the check takes runs without a graph.
void block_check(const BlockReading& r, const py::object& x_obj, const py::object& state, bool with_logits) {
  const bool grad_mode = at::GradMode::is_enabled();
  at::NoGradGuard no_grad;
  prepare_call(r, x_obj, state, grad_mode, /*check_only=*/true);
  if (with_logits && r.forward_parts().settings.vgt && !set_on_instance(r.fortress, "_update_global_pressure")) {
    r.mem.kl_temperature();
  }
}

py::tuple block_forward(const BlockReading& r, const py::object& x_obj, const py::object& state,
                        const py::object& return_diagnostics) {
  const InstanceReading& blk = r.block;
  const Memory& mem = r.mem;
  const py::object& self = blk.self();
  const bool diagnose = truth(return_diagnostics);
  const bool grad_mode = at::GradMode::is_enabled();
  const Prepared call = prepare_call(r, x_obj, state, grad_mode);
  const ForwardParts& parts = r.forward_parts();
  const at::Tensor& x = call.x;
  const py::object& delta_obj = call.delta_obj;
  const py::object& prev_obj = call.prev_obj;
  const at::Tensor& state_delta = call.state_delta;
  const bool vgt = parts.settings.vgt;
  at::Tensor friction = call.friction;

  note_call(blk, mem, x_obj, x, grad_mode);
  // The step at entry, for the guard on the output of a call with a graph. Not while tracing: the
  // trace's runs are no checkpoint's, and the tracer would record the guard as a detach that cuts
  // the traced graph's gradient.
  const at::Tensor entry = grad_mode && !tracing() ? mem[Buf::global_step].detach().clone() : at::Tensor();

  // 1. The step counter advances first, with the counters of the engram list settled (the step
  // settles them too, unless an override replaced it).
  mem.settle_engram_counters();
  advance_step(mem);

  // 2. Running variance of the state change, from a detached value; a non-finite chunk leaves it.
  {
    at::NoGradGuard no_grad;
    blend_if_finite(parts.state_variance, kernels::mean_row_variance(state_delta), 0.1);
  }

  // 3. Surprisal and its statistics.
  py::object surprisal_obj = parts.compute_surprisal(delta_obj, prev_obj);
  const at::Tensor surprisal = arg_tensor(surprisal_obj, "surprisal_score");
  const bool stable = surprisal_stable(mem, surprisal_obj);

  // 4. Global pressure from the engrams' conflict, the surprisal and the disagreement signal.
  if (vgt) {
    const at::Tensor pressure = mem[Buf::global_pressure];
    const at::TensorOptions options = at::TensorOptions().device(x.device()).dtype(pressure.scalar_type());
    if (!friction.defined()) friction = surprisal_less_one(surprisal, x.device(), pressure.scalar_type());
    const at::Tensor conflict = at::scalar_tensor(average_conflict(mem), options);
    const at::Tensor surprisal_in = converted(surprisal.detach(), x.device(), pressure.scalar_type());
    global_pressure_update(mem, to_py(conflict), to_py(surprisal_in), to_py(friction));
  }

  // 5. Gate and recurrence.
  py::object gate = r.own(BlockMethod::compute_gate)
                        ? block_methods().run(static_cast<size_t>(BlockMethod::compute_gate), [&] {
                            return to_py(gate_of(parts.settings, *parts.gate_layers, mem[Buf::global_pressure], x_obj,
                                                 x, call.B, call.T, state_delta, surprisal.view({1, 1, 1})));
                          })
                        : self.attr(interned("compute_gate"))(x_obj, to_py(state_delta), surprisal_obj);
  auto advanced = unpack(parts.integrator_forward(
                             delta_obj, gate, state, py::arg("compute_diagnostics") = diagnose),
                         2);
  py::object sigma_obj = advanced[0];
  const at::Tensor sigma = arg_tensor(sigma_obj, "sigma");

  // 6. Evidence for promotion: covariance on stable, calm calls; then the promotion decision.
  const bool trainer_ok = stable && scalar_truth(mem[Buf::adaptive_calm_ok]);
  if (trainer_ok) accumulate(mem, sigma_obj);
  promotion_decision(mem, stable, trainer_ok);

  // 7. Post-union loss watch.
  if (PyObject* loss = state_tensor(state, "current_training_loss")) {
    post_union_impact(mem, py::reinterpret_borrow<py::object>(loss));
  }

  // 8. Gradient projection through the new state while engrams exist. The hooks of earlier calls
  // stay with their graphs.
  const bool engrams = py::len(mem.engrams()) > 0;
  if (engrams && sigma.requires_grad()) {
    blk.set_attr(kHookHandle, sigma_obj.attr(interned("register_hook"))(projection_hook(mem)));
  } else if (!engrams && !blk.plain(kHookHandle).is_none()) {
    blk.set_attr(kHookHandle, py::none());
  }

  // 9. Periodic demotion.
  manage_lifecycle(mem);

  py::object y = parts.output_proj(sigma_obj);
  if (entry.defined() && THPVariable_CheckExact(y.ptr()) && from_py(y).requires_grad()) {
    y = to_py(RerunGuard::apply(from_py(y), entry));
  }
  if (!diagnose) return py::make_tuple(y, py::dict());
  return py::make_tuple(y, block_diagnostics(self, mem,
                                             BlockCall{sigma_obj, surprisal, stable, advanced[1], parts.state_variance,
                                                       parts.settings.vgt}));
}

namespace {

py::tuple forward_with_diagnostics(py::object self, py::object x_obj, py::object state, py::object return_diagnostics) {
  arg_dict_or_none(state, "state");
  return block_forward(BlockReading(self), x_obj, state, return_diagnostics);
}

void check_forward(py::object self, py::object x_obj, py::object state, py::object with_logits) {
  arg_dict_or_none(state, "state");
  block_check(BlockReading(self), x_obj, state, truth(with_logits));
}

}  // namespace

py::object define_block_class(py::module_& m) {
  py::object cls = new_class(m, "WarEngineTevZOZU_V722_FU", nn_module(), kBlockDoc);
  block_class() = cls;
  py::object module = m;
  def_method(cls, "__getstate__", &block_getstate, "The block's attributes without its hook handle.");
  def_method(cls, "__init__",
             [module](py::object self, py::object config, py::object fortress_config) {
               construct(module, self, config, fortress_config);
             },
             nullptr, arg("config", "TevUnifiedConfig"), arg("fortress_config", "FortressUnbrokenConfig"));
  def_method(cls, "set_trainable", &set_trainable, kSetTrainableDoc, arg("trainable", "bool"), returns("None"));
  const auto keep = [&cls](BlockMethod m, py::object function) {
    block_methods().keep(static_cast<size_t>(m), cls, function);
  };
  keep(BlockMethod::compute_gate,
       def_method(cls, "compute_gate", &compute_gate, "Compute gate with VGT pressure modulation.",
                  arg("x", "torch.Tensor"), arg("state_delta", "torch.Tensor"), arg("surprisal_score", "torch.Tensor"),
                  returns("torch.Tensor")));
  keep(BlockMethod::forward_with_diagnostics,
       def_method(cls, "forward_with_diagnostics", &forward_with_diagnostics,
                  "Run one chunk through the block and its fortress.\n"
                  "\n"
                  "x: [B, T, d_model]; state: None or a dict (read, never written) whose keys\n"
                  "'sigma_prev', 'dance_friction', 'fast_logits', 'slow_logits' and\n"
                  "'current_training_loss' are used; returns (y [B, T, d_model], diagnostics), the\n"
                  "diagnostics empty unless return_diagnostics is true.",
                  arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
                  arg("return_diagnostics", "bool") = false, returns("Tuple[torch.Tensor, Dict]")));
  keep(BlockMethod::_check_forward,
       def_method(cls, "_check_forward", &check_forward,
                  "Refuse, with the error forward_with_diagnostics would raise, a call it would refuse;\n"
                  "change nothing. with_logits: also check the settings of a global pressure update\n"
                  "given both heads' logits.",
                  arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
                  arg("with_logits", "bool") = false, returns("None")));
  def_conversion(cls);
  return cls;
}

}  // namespace kestrel::fortress
