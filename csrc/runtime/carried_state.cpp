// Recurrent state carried from call to call.
#include "runtime/runtime.h"

#include <ATen/autocast_mode.h>
#include <torch/version.h>

#include <string>

namespace kestrel {

at::Tensor carried_start(const at::Tensor& carried, int64_t batch) {
  if (carried.dim() != 2) return carried;  // not a carried state: the caller's shape error
  const int64_t rows = carried.size(0);
  if (rows == 1 || rows == batch) return carried;
  return at::zeros({1, carried.size(1)}, carried.options());
}

at::Tensor caller_start(const py::handle& given, at::ScalarType dtype) {
  const at::Tensor start = arg_tensor(given, "sigma_prev");
  if (start.scalar_type() == dtype || !at::isFloatingType(start.scalar_type()) || !at::isFloatingType(dtype)) {
    return start;
  }
  return start.to(dtype);
}

bool on_meta(const py::handle& t) { return is_tensor(t) && from_py(t).is_meta(); }

void apply_keeping_carried(const py::handle& module, const py::object& fn, const py::args& args,
                           const py::kwargs& kwargs, const char* name) {
  const py::dict buffers = module.attr("_buffers");
  const py::str key(name);
  const bool was_meta = buffers.contains(key) && on_meta(buffers[key]);
  nn_module().attr("_apply")(module, fn, *args, **kwargs);
  if (!was_meta || !buffers.contains(key)) return;
  const py::object now = buffers[key];
  if (!is_tensor(now) || on_meta(now)) return;
  const at::Tensor t = from_py(now);
  at::NoGradGuard no_grad;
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
  if (held == dtype || !at::isFloatingType(dtype) || autocast_enabled(device)) return;
  raise(PyExc_RuntimeError, std::string(what) + " is " + c10::toString(held) + " but the call computes in " +
                                c10::toString(dtype) +
                                " outside autocast: set_state() a " + c10::toString(dtype) +
                                " state, or convert the module with .to(), to go on");
}

void check_has_first_step(c10::IntArrayRef chunk) {
  if (chunk.size() >= 2 && chunk[1] == 0) {
    raise(PyExc_IndexError, "a chunk of length 0 has no first time step to score (input of shape " +
                                c10::str(chunk) + ")");
  }
}

void check_has_batch(c10::IntArrayRef sizes, const char* what) {
  if (!sizes.empty() && sizes[0] == 0) {
    raise(PyExc_ValueError,
          "an empty batch (" + std::string(what) + " of shape " + c10::str(sizes) + ") has no sequence to run");
  }
}

}  // namespace kestrel
