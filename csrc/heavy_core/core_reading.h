// What a core built on blocks reads of a module as one call starts: the instance's dictionary, read
// once, and through it the plain attributes, children and parameters the call uses; and, for each
// block it runs, the block's entries and the parts of it the core uses besides.
#pragma once

#include "runtime/runtime.h"

#include <utility>

namespace kestrel::heavy {

// One module instance for the duration of one call. Everything is looked up in the dictionary
// read as the call starts; a name it does not hold goes through the interpreter's lookup, which
// finds a class attribute or raises the AttributeError an attribute read would raise.
class Instance {
 public:
  explicit Instance(py::object self) : self_(std::move(self)), dict_(self_.attr(interned("__dict__"))) {}

  const py::object& self() const { return self_; }

  // self.<name> for a plain attribute.
  py::object attr(const char* name) const {
    if (PyObject* value = lookup(dict_, name)) return py::reinterpret_borrow<py::object>(value);
    return self_.attr(interned(name));
  }
  // getattr(self, name, None) for a plain attribute.
  py::object attr_or_none(const char* name) const {
    if (PyObject* value = lookup(dict_, name)) return py::reinterpret_borrow<py::object>(value);
    return getattr_or_none(self_, name);
  }
  // Whether `name` is set on the instance itself (a method replaced on it, for one).
  bool set_on_instance(const char* name) const { return lookup(dict_, name) != nullptr; }

  // Whether self.<name> is `function` bound to the instance: the name is not set on the instance
  // and the class resolves it (along its method resolution order) to `function` itself, not to an
  // override in a subclass or a replacement on the class.
  bool resolves_to(const char* name, const py::handle& function) const {
    if (set_on_instance(name)) return false;
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self_.ptr())), interned(name).ptr());
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    const bool same = found == function.ptr();
    Py_DECREF(found);
    return same;
  }

  // self.<name> for a child module, from the registry of children.
  py::object child(const char* name) const {
    if (PyObject* value = lookup(registry("_modules"), name)) return py::reinterpret_borrow<py::object>(value);
    return self_.attr(interned(name));
  }
  // The parameter `name`, from the registry of parameters.
  at::Tensor parameter(const char* name) const {
    return registry_tensor(self_, registry("_parameters"), "_parameters", name);
  }

  // The buffer `name` as it is registered (a tensor or None), from the registry of buffers.
  py::object buffer_object(const char* name) const {
    if (PyObject* value = lookup(registry("_buffers"), name)) return py::reinterpret_borrow<py::object>(value);
    return self_.attr(interned(name));
  }

 private:
  // dict[name] or null (no error set) when the dictionary does not hold it.
  static PyObject* lookup(const py::object& dict, const char* name) {
    if (!PyDict_Check(dict.ptr())) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), interned(name).ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
  }
  // One of nn.Module's registries, as the instance holds it.
  py::object registry(const char* name) const {
    PyObject* value = lookup(dict_, name);
    return value ? py::reinterpret_borrow<py::object>(value) : self_.attr(interned(name));
  }

  py::object self_;
  py::object dict_;
};

// One block a core runs, for the duration of one call: its dictionary read once, its entries
// resolved once (a block serving both paths is one reading, run twice).
class BlockCall {
 public:
  explicit BlockCall(py::object block) : block_(std::move(block)) {}

  const py::object& module() const { return block_.self(); }
  const Instance& instance() const { return block_; }

  // Refuses, before any block runs, what this block would refuse: block._check_forward(x, state,
  // with_logits) raises the error the block's forward would raise for that input and changes
  // nothing (`with_logits`: the core then updates the block's global pressure from both heads'
  // logits). A block without the check, or whose forward_with_diagnostics is replaced on the
  // instance (not the forward the check describes), is not checked.
  void check(const py::object& x, const py::object& state, bool with_logits) const {
    if (!check_resolved_) {
      check_resolved_ = true;
      if (!block_.set_on_instance("forward_with_diagnostics")) check_ = getattr_or_none(module(), "_check_forward");
    }
    if (check_ && !check_.is_none()) check_(x, state, py::bool_(with_logits));
  }

  // block.forward_with_diagnostics(args...), the method resolved at the first run.
  template <typename... Args>
  py::object run(Args&&... args) const {
    if (!forward_) forward_ = module().attr(interned("forward_with_diagnostics"));
    return forward_(std::forward<Args>(args)...);
  }

  // The block's fortress memory, from its registry of children.
  py::object fortress() const { return block_.child("fortress"); }

 private:
  Instance block_;
  mutable bool check_resolved_ = false;
  mutable py::object check_, forward_;
};

}  // namespace kestrel::heavy
