// What a block's forward holds outside the buffer registries, for a second run of a call
// (forward_state.h).
#include "fortress_engine/forward_state.h"

#include "fortress_engine/fortress.h"

namespace kestrel {
namespace {

using fortress::Engram;

// The fields of an engram's record that a block's forward reads: the identifier (the engram
// counters settle on it, demotion reports it), the conflict average (the global pressure and
// demotion) and what else demotion compares. The projection hooks update the averages in
// backward, where a checkpoint runs a call again after the hooks of every later call have run.
constexpr Engram kForwardRecordFields[] = {Engram::engram_id, Engram::usage_ema, Engram::quality_ema,
                                           Engram::conflict_ema, Engram::is_abstract};

py::object entries_of(const py::handle& list) {
  PyObject* items = PySequence_List(list.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(items);
}

}  // namespace

py::object ForwardPlainState::take(const py::handle& owner, const char* name) {
  PyObject* value = PyObject_GetAttr(owner.ptr(), interned(name).ptr());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  slots_.push_back(Slot{py::reinterpret_borrow<py::object>(owner), name, py::reinterpret_steal<py::object>(value)});
  return slots_.back().value;
}

ForwardPlainState ForwardPlainState::of(const py::handle& module) {
  ForwardPlainState s;
  s.module_ = py::reinterpret_borrow<py::object>(module);
  if (is_instance_of(module, fortress::block_class())) {
    s.take(module, fortress::kHookHandle);
    s.take(module, fortress::kGraphlessCall);
  } else if (is_instance_of(module, fortress::memory_class())) {
    const py::object stack = s.take(module, "engram_stack");
    s.take(module, "joint_basis_dirty");
    if (stack && PyList_Check(stack.ptr())) {
      s.lists_.push_back(Entries{stack, entries_of(stack)});
      for (py::handle entry : s.lists_.back().items) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 4) continue;
        const py::handle record = PyTuple_GET_ITEM(entry.ptr(), 3);
        for (Engram field : kForwardRecordFields) s.take(record, fortress::name(field));
      }
    }
  }
  return s;
}

ForwardPlainState ForwardPlainState::now() const {
  ForwardPlainState s = of(module_);
  for (const Slot& slot : slots_) s.take(slot.owner, slot.name);
  for (const Entries& e : lists_) s.lists_.push_back(Entries{e.list, entries_of(e.list)});
  return s;
}

void ForwardPlainState::put() const {
  for (const Slot& slot : slots_) set_attr_as_given(slot.owner, slot.name, slot.value);
  for (const Entries& e : lists_) {
    if (PySequence_SetSlice(e.list.ptr(), 0, PY_SSIZE_T_MAX, e.items.ptr()) < 0) throw py::error_already_set();
  }
}

}  // namespace kestrel
