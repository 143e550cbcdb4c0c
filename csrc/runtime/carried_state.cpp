// Recurrent state carried from call to call.
#include "runtime/runtime.h"

#include <ATen/autocast_mode.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/version.h>

#include <string>

namespace kestrel {

namespace {

// The attribute that check_traced_carries looks for on each submodule, and the name the messages
// use.
constexpr const char* kCarried = "sigma_prev";

// Refuses a traced call that could not write its carried state in place, saying what it needs
// (`needs`, e.g. "the carried state sigma_prev in the batch's shape, 4 rows, where it has shape
// [1, 8]") and what to do before tracing (`remedy`).
[[noreturn]] void refuse_traced_carry(const std::string& needs, const std::string& remedy) {
  // With warm_up(4) as the remedy, the message reads "... needs <needs>: make one call with a
  // batch of 4 before tracing, so that the traced graph writes the state the module holds".
  raise(PyExc_RuntimeError, "tracing a call that carries state needs " + needs + ": " + remedy +
                                ", so that the traced graph writes the state the module holds");
}

// The remedy for a carried state not (yet) of the batch's kind: a call like the traced one, which
// replaces it by one that is.
std::string warm_up(int64_t batch, const char* where = "") {
  // `where` follows the batch size, as in "a batch of 4 outside inference mode".
  return "make one call with a batch of " + std::to_string(batch) + where + " before tracing";
}

// What check_traced_carry and carry_on refuse whatever the shapes: a state that the trace would
// take as a constant, one that is neither a buffer of the traced module nor a value the trace
// computed (its graph would drop a write into a constant); one that is not floating point; an
// inference tensor outside inference mode.
void check_writable(const at::Tensor& held, const char* name, int64_t batch) {
  // Null outside tracing, which skips the constant check.
  const auto& trace = torch::jit::tracer::getTracingState();
  // A tensor the trace has not met yet becomes a constant at its first use.
  if (trace && (!trace->hasValue(held) || trace->getValue(held)->node()->kind() == c10::prim::Constant)) {
    refuse_traced_carry(std::string("the carried state ") + name +
                            " in the traced graph, where the trace would take it as a constant",
                        "trace the module that holds it (torch.jit.trace(module, ...)), not a function that calls it");
  }
  // The in-place copy of a floating step result needs a floating target; an untraced warm-up call
  // rebinds the state to one.
  if (!at::isFloatingType(held.scalar_type())) {
    refuse_traced_carry(std::string("a floating point carried state ") + name + ", where it is " +
                            c10::toString(held.scalar_type()),
                        warm_up(batch));
  }
  // PyTorch refuses in-place writes to an inference tensor outside inference mode.
  if (held.is_inference() && !c10::InferenceMode::is_enabled()) {
    refuse_traced_carry(std::string("a carried state ") + name +
                            " that it can write in place, where it is an inference tensor (made under "
                            "torch.inference_mode())",
                        warm_up(batch, " outside inference mode"));
  }
}

}  // namespace

bool tracing() { return torch::jit::tracer::isTracing(); }

void check_traced_carry(const at::Tensor& held, int64_t batch) {
  if (!tracing()) return;
  check_writable(held, kCarried, batch);
  // While tracing, the state must already have exactly `batch` rows: a [1, S] state that an
  // untraced call would broadcast is refused here.
  if (held.dim() != 2 || held.size(0) != batch) {
    refuse_traced_carry(std::string("the carried state ") + kCarried + " in the batch's shape, " +
                            std::to_string(batch) + " rows, where it has shape " + c10::str(held.sizes()),
                        warm_up(batch));
  }
}

void check_traced_carries(const py::handle& module, int64_t batch) {
  if (!tracing()) return;
  // modules() yields the module itself and every descendant; those with no tensor sigma_prev are
  // skipped.
  for (const py::handle m : module.attr("modules")()) {
    const py::object held = InstanceReading(m).tensor_or_none(kCarried);
    if (!held.is_none()) check_traced_carry(from_py(held), batch);
  }
}

// Outside tracing, 1 or `batch` rows are kept, and any other count starts from a zero [1, S] row:
// held [3, 8] with a batch of 4 gives zeros [1, 8].
at::Tensor carried_start(const at::Tensor& carried, int64_t batch) {
  if (carried.dim() != 2) return carried;  // not a carried state: the caller's shape error
  if (tracing()) {
    check_traced_carry(carried, batch);
    // The clone keeps carry_on's later in-place copy into the held tensor from changing the value
    // this call started from.
    return carried.clone();
  }
  const int64_t rows = carried.size(0);
  if (rows == 1 || rows == batch) return carried;
  return at::zeros({1, carried.size(1)}, carried.options());
}

at::Tensor caller_start(const py::handle& given, at::ScalarType dtype) {
  const at::Tensor start = arg_tensor(given, "sigma_prev");
  // Only a floating start of another floating dtype is converted: float64 for a float32 call
  // becomes float32. Other mismatches are left for check_start_dtype.
  if (start.scalar_type() == dtype || !at::isFloatingType(start.scalar_type()) || !at::isFloatingType(dtype)) {
    return tracing() ? start.clone() : start;
  }
  return start.to(dtype);
}

void carry_on(const InstanceReading& module, const char* name, const at::Tensor& next) {
  // Outside tracing the attribute is rebound to `next`. While tracing, `next` is copied into the
  // held tensor, so the graph records the write.
  if (!tracing()) return module.set_attr(name, to_py(next));
  // Used only in the messages; a 0-dim state counts as one row.
  const int64_t batch = next.dim() > 0 ? next.size(0) : 1;
  const py::object held_obj = module.tensor_or_none(name);
  if (held_obj.is_none()) {
    refuse_traced_carry(std::string("the carried state ") + name + " to be a tensor, where the module holds none",
                        warm_up(batch));
  }
  const at::Tensor held = from_py(held_obj);
  check_writable(held, name, batch);
  if (held.sizes() != next.sizes()) {
    refuse_traced_carry(std::string("the carried state ") + name + " in the shape of the state the call hands on, " +
                            c10::str(next.sizes()) + ", where it has shape " + c10::str(held.sizes()),
                        warm_up(batch));
  }
  if (held.device() != next.device()) {
    refuse_traced_carry(std::string("the carried state ") + name + " on the call's device, " + next.device().str() +
                            ", where it is on " + held.device().str(),
                        warm_up(batch));
  }
  // Keeps autograd from recording the copy into the held tensor.
  at::NoGradGuard no_grad;
  held.copy_(next);
}

bool on_meta(const py::handle& t) { return is_tensor(t) && from_py(t).is_meta(); }

void apply_keeping_carried(const py::handle& module, const py::object& fn, const py::args& args,
                           const py::kwargs& kwargs, const char* name) {
  const py::dict buffers = module.attr("_buffers");
  const py::str key(name);
  // Read before converting: only a state that was on meta, and so had no values, is replaced
  // afterwards.
  const bool was_meta = buffers.contains(key) && on_meta(buffers[key]);
  convert_module(module, fn, args, kwargs);
  if (!was_meta || !buffers.contains(key)) return;
  const py::object now = buffers[key];
  if (!is_tensor(now) || on_meta(now)) return;
  const at::Tensor t = from_py(now);
  at::NoGradGuard no_grad;
  // A materialised state gets defined zeros instead of whatever the conversion left: 0-dim gives a
  // scalar zero, [4, 8] gives zeros [1, 8], which carried_start accepts for any batch.
  buffers[key] = to_py(t.dim() == 0 ? at::zeros({}, t.options()) : at::zeros({1, t.size(-1)}, t.options()));
}

bool autocast_enabled(const at::Device& device) {
#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 4)
  return at::autocast::is_autocast_enabled(device.type());
#else
  switch (device.type()) {
    case c10::DeviceType::CPU: return at::autocast::is_cpu_enabled();
    case c10::DeviceType::CUDA: return at::autocast::is_enabled();
    case c10::DeviceType::XPU: return at::autocast::is_xpu_enabled();
    default: return false;
  }
#endif
}

void check_start_dtype(const at::Tensor& start, const char* what, at::ScalarType dtype, const at::Device& device) {
  const at::ScalarType held = start.scalar_type();
  if (!at::isFloatingType(held)) {
    raise(PyExc_RuntimeError, std::string(what) + " must be a floating point tensor, got " + c10::toString(held));
  }
  // A floating mismatch passes only when the call's dtype is not floating or autocast is on for
  // the device. Otherwise a float64 start for a float32 call raises.
  if (held == dtype || !at::isFloatingType(dtype) || autocast_enabled(device)) return;
  raise(PyExc_RuntimeError, std::string(what) + " is " + c10::toString(held) + " but the call computes in " +
                                c10::toString(dtype) +
                                " outside autocast: set_state() a " + c10::toString(dtype) +
                                " state, or convert the module with .to(), to go on");
}

void check_has_first_step(c10::IntArrayRef chunk) {
  // Input is [B, L, ...]: only L == 0 is refused; shapes under 2 dimensions pass.
  if (chunk.size() >= 2 && chunk[1] == 0) {
    raise(PyExc_IndexError, "a chunk of length 0 has no first time step to score (input of shape " +
                                c10::str(chunk) + ")");
  }
}

void check_has_batch(c10::IntArrayRef sizes, const char* what) {
  // A 0-dim shape passes; only a leading size of 0 is refused.
  if (!sizes.empty() && sizes[0] == 0) {
    raise(PyExc_ValueError,
          "an empty batch (" + std::string(what) + " of shape " + c10::str(sizes) + ") has no sequence to run");
  }
}

void check_one_step(c10::IntArrayRef sizes, const char* what, int64_t width, const char* width_name) {
  // A width of 0 or less accepts any last size, and the message then names it: width 0 with
  // "d_model" gives "[B, 1, d_model]".
  if (sizes.size() == 3 && sizes[1] == 1 && (width <= 0 || sizes[2] == width)) return;
  const std::string shape = "[B, 1, " + (width > 0 ? std::to_string(width) : std::string(width_name)) + "]";
  raise(PyExc_ValueError, std::string(what) + " must have shape " + shape +
                              ", one step (length 1 in dimension 1), got " + c10::str(sizes));
}

void check_step_state(c10::IntArrayRef state, const char* what, c10::IntArrayRef step, const char* step_name) {
  // Indexes step[0] and step[2], so the step's shape must already hold three dimensions, as after
  // check_one_step. For a step [4, 1, 8], a state of [4, 8] or [1, 8] passes; [2, 8] raises.
  if (state.size() == 2 && (state[0] == 1 || state[0] == step[0]) && state[1] == step[2]) return;
  const std::string B = std::to_string(step[0]), S = std::to_string(step[2]);
  raise(PyExc_ValueError, std::string(what) + " must have shape [" + B + ", " + S + "] or [1, " + S +
                              "] to start a step over " + step_name + " of shape " + c10::str(step) + ", got " +
                              c10::str(state));
}

}  // namespace kestrel
