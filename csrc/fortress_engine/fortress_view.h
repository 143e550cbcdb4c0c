// What a block and the cores built on blocks read of a fortress memory, named in one place: the
// pressure and the buffers the cores report, the temperature of the disagreement, the engrams'
// mean conflict, and the pressure update fed with both heads' logits. A core makes one view of a
// fortress per call, over one reading of the memory (runtime's InstanceReading): each tensor is
// fetched from the buffer registry that reading holds at its access, so that a buffer the memory
// replaced (its own pressure update, a promotion, .to()) is seen; the temperature and the engram
// list are read when asked for, which a call does once.
#pragma once

#include "runtime/runtime.h"

#include <utility>

namespace kestrel {

class FortressView {
 public:
  explicit FortressView(const py::handle& memory) : memory_(memory) {}

  const py::object& module() const { return memory_.self(); }

  at::Tensor pressure() const { return buffer("global_pressure"); }
  at::Tensor step() const { return buffer("global_step"); }
  at::Tensor friction_ema() const { return buffer("friction_ema"); }
  at::Tensor friction_drop_z() const { return buffer("last_friction_drop_z"); }
  at::Tensor last_surprisal() const { return buffer("last_surprisal"); }
  at::Tensor next_engram_id() const { return buffer("next_engram_id"); }

  // The readings of the last pressure update that the two-head engine reports, under their
  // diagnostics keys.
  static constexpr std::pair<const char*, const char*> kPressureReadings[] = {
      {"last_dance_friction_nonfinite", "last_dance_friction_nonfinite"},
      {"vgt_dance_friction_centered", "last_dance_friction_centered"},
      {"vgt_delta_dance_friction", "last_delta_dance_friction"},
      {"vgt_pressure_raw", "last_pressure_raw"},
      {"bounded_calm_ok", "bounded_calm_ok"},
      {"adaptive_calm_ok", "adaptive_calm_ok"},
  };
  at::Tensor reading(size_t i) const { return buffer(kPressureReadings[i].second); }

  // float(_kl_temperature), or 2.0 when the memory has no such attribute.
  double kl_temperature() const {
    PyObject* value = PyObject_GetAttrString(module().ptr(), "_kl_temperature");
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      return 2.0;
    }
    return py_float(py::reinterpret_steal<py::object>(value));
  }

  // The mean `conflict_ema` of the records of the engram list (the last item of each 4-tuple
  // entry); 0.0 for an empty list.
  double average_conflict() const {
    const py::object stack = memory_.plain("engram_stack");
    const size_t n = py::len(stack);
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (py::handle entry : stack) {
      const py::object meta = unpack(entry, 4)[3];
      sum += arg_float(meta.attr(interned("conflict_ema")), "conflict_ema");
    }
    return sum / static_cast<double>(n);
  }

  // _update_global_pressure(conflict, surprisal, friction, fast_logits=fast.detach(),
  // slow_logits=slow.detach()), through the method so that overrides take part.
  void update_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                       const at::Tensor& fast, const at::Tensor& slow) const {
    module().attr(interned("_update_global_pressure"))(to_py(conflict), to_py(surprisal), to_py(friction),
                                                      py::arg("fast_logits") = to_py(fast.detach()),
                                                      py::arg("slow_logits") = to_py(slow.detach()));
  }

 private:
  at::Tensor buffer(const char* name) const { return memory_.buffer(name); }

  InstanceReading memory_;
};

}  // namespace kestrel
