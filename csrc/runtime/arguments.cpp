// Argument rules: Python's conversions and refusals for the values a call receives.
#include "runtime/runtime.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Arguments

void raise_arg_type(const char* name, const char* expected, const py::handle& value) {
  // Each %.200s caps its piece at 200 bytes; the TypeError is left pending and error_already_set
  // carries it out to the caller.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

void refuse_setting(const char* name, const char* requirement, const py::handle& value) {
  // For example refuse_setting("d_model", "positive", 0) raises ValueError "d_model must be
  // positive, got 0".
  raise(PyExc_ValueError, std::string(name) + " must be " + requirement + ", got " +
                              py::repr(value).cast<std::string>());
}

void require_setting(const py::handle& value, const char* name, Need need) {
  // Only ints and floats are judged; bool counts as an int, so False fails Positive. Any other
  // type passes here untouched, for its own conversion to refuse.
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return;
  // v > 0 or v >= 0 as the interpreter compares, which nan fails.
  const py::int_ zero(0);
  // These are the interpreter's own comparisons, so nan fails both needs and is refused.
  const bool ok = need == Need::Positive ? value > zero : value >= zero;
  if (!ok) refuse_setting(name, need == Need::Positive ? "positive" : "non-negative", value);
}

// An int or int subclass, bool included, is returned as it is. Another number goes through int(),
// so 3.7 gives 3. str and bytes are refused even when int() could parse them. A conversion failing
// with an ordinary Exception, such as int(float('nan')), becomes this TypeError. KeyboardInterrupt
// and other BaseExceptions outside Exception propagate as raised.
py::int_ arg_int_object(const py::handle& value, const char* name) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && PyNumber_Check(value.ptr())) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r) return py::reinterpret_steal<py::int_>(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  raise_arg_type(name, "int", value);
}

py::int_ arg_exact_int(const py::handle& value, const char* name) {
  // Unlike arg_int_object, only an exact int passes as is: True or an int subclass is rebuilt by
  // int() into a plain int, so True gives 1.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && PyNumber_Check(value.ptr())) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r) return py::reinterpret_steal<py::int_>(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  raise_arg_type(name, "int", value);
}

int64_t arg_int(const py::handle& value, const char* name) {
  py::int_ v = arg_int_object(value, name);
  int overflow = 0;
  // The overflow flag replaces the conversion's own error: 2**63 sets it, and the caller gets an
  // OverflowError naming the argument.
  long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) raise(PyExc_OverflowError, std::string("Argument '") + name + "' does not fit in 64 bits");
  return r;
}

double arg_float(const py::handle& value, const char* name) {
  // A float or float subclass is read directly. Anything else goes through PyFloat_AsDouble, but
  // str and bytes are refused even though float() would parse them.
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
    double r = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a real value and the failure signal, so only a pending error marks failure. An
    // int too large for a double, such as 10**400, fails here and becomes the TypeError.
    if (!(r == -1.0 && PyErr_Occurred())) return r;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  raise_arg_type(name, "float", value);
}

py::str arg_str(const py::handle& value, const char* name) {
  // Exact str only; a str subclass is refused.
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  raise_arg_type(name, "str", value);
}

py::object arg_dict_or_none(const py::handle& value, const char* name) {
  // An OrderedDict or other dict subclass is refused, as is any mapping that is not a dict.
  if (value.is_none() || PyDict_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  raise_arg_type(name, "dict", value);
}

at::Tensor arg_tensor(const py::handle& value, const char* name) {
  // A Tensor subclass such as a Parameter is accepted too.
  if (THPVariable_Check(value.ptr())) return THPVariable_Unpack(value.ptr());
  raise_arg_type(name, "Tensor", value);
}

bool truth(const py::handle& value) {
  // -1 means __bool__ raised, for example on a tensor of several elements; that error propagates.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool rich_compare(const py::handle& a, const py::handle& b, int op) {
  // The result may be any object, such as an elementwise tensor, so its truth decides; the new
  // reference is stolen so it is released.
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truth(py::reinterpret_steal<py::object>(r));
}

namespace {
[[noreturn]] void raise_unpack_count(size_t got, size_t expected) {
  // The wording matches the interpreter's own unpacking errors. Too many values report no count,
  // because take_items stops reading one item past n.
  if (got < expected) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) +
                                ", got " + std::to_string(got) + ")");
  }
  raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

// At most n + 1 items of an iterable: enough to tell too few from too many.
std::vector<py::object> take_items(const py::handle& value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Only a TypeError from iter() is replaced, by the interpreter's message for unpacking; other
    // errors propagate as raised.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // Reads at most n + 1 items, so unpacking an endless generator into 2 names stops after the
  // third item.
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // PyIter_Next returns null both at the end and on error; only a pending error tells them
      // apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  return items;
}

}  // namespace

// Like `a, b = value`: [1] with n = 2 raises "not enough values to unpack (expected 2, got 1)".
std::vector<py::object> unpack(const py::handle& value, size_t n) {
  std::vector<py::object> items = take_items(value, n);
  if (items.size() != n) raise_unpack_count(items.size(), n);
  return items;
}

std::vector<int64_t> unpack_shape(const at::Tensor& t, size_t n) {
  // Like `B, L = t.shape`, with the same messages, counting dimensions.
  if (static_cast<size_t>(t.dim()) != n) raise_unpack_count(static_cast<size_t>(t.dim()), n);
  return t.sizes().vec();
}

namespace {
[[noreturn]] void raise_unpack_count_counted(size_t got, size_t expected) {
  if (got < expected) {
    // The other wording, with a singular for one: a count of 1 gives "need more than 1 value to
    // unpack"; too many reads as in raise_unpack_count.
    raise(PyExc_ValueError, "need more than " + std::to_string(got) + " value" + (got == 1 ? "" : "s") +
                                " to unpack");
  }
  raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}
}  // namespace

std::vector<py::object> unpack_counted(const py::handle& value, size_t n) {
  std::vector<py::object> items = take_items(value, n);
  if (items.size() != n) raise_unpack_count_counted(items.size(), n);
  return items;
}

std::vector<int64_t> unpack_shape_counted(const at::Tensor& t, size_t n) {
  if (static_cast<size_t>(t.dim()) != n) raise_unpack_count_counted(static_cast<size_t>(t.dim()), n);
  return t.sizes().vec();
}

void set_context(const py::error_already_set& raised, const py::error_already_set& handled) {
  PyObject* context = handled.value().ptr();
  // Makes `handled` the __context__ of `raised`, as raising inside an except block does; an
  // exception is never made its own context.
  if (!context || raised.value().ptr() == context) return;
  // PyException_SetContext steals a reference, hence the increment.
  Py_INCREF(context);
  PyException_SetContext(raised.value().ptr(), context);
}

py::handle interned(const char* name) {
  // Keyed by the text's address; the stored string's text is compared as well, so a name that is
  // not a literal is still given its own string. A small table indexed by the address answers
  // most calls before the map is asked.
  struct Recent {
    const char* name;
    PyObject* str;     // held by the map
    const char* text;  // the string's own text, which lives as long as it does
  };
  // 1024 slots; a slot holds the last name that hashed to it, so two names colliding there only
  // cost a map lookup.
  static Recent recent[1024];
  // Literals lie a few bytes apart: the address is mixed before its top bits pick the slot.
  Recent& slot = recent[(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15ull) >> 54];
  // The text check keeps a reused address, such as a buffer rewritten in place, from getting the
  // string of its earlier text.
  if (slot.name == name && std::strcmp(slot.text, name) == 0) return slot.str;

  // Never deleted, so the map is not destroyed while the interpreter shuts down.
  static auto* table = new std::unordered_map<const char*, PyObject*>();  // lives as long as the interpreter
  auto found = table->find(name);
  PyObject* str = nullptr;
  if (found != table->end() && std::strcmp(PyUnicode_AsUTF8(found->second), name) == 0) {
    str = found->second;
  } else {
    // The new reference is owned by the map; callers get a borrowed handle.
    str = PyUnicode_InternFromString(name);
    if (!str) throw py::error_already_set();
    if (found != table->end()) {
      // The address now holds another text; its one slot is rewritten below.
      Py_DECREF(found->second);
      found->second = str;
    } else {
      table->emplace(name, str);
    }
  }
  const char* text = PyUnicode_AsUTF8(str);
  if (!text) throw py::error_already_set();
  slot = Recent{name, str, text};
  return str;
}

// Only an AttributeError becomes None, so an attribute that holds None reads the same as a missing
// one. Any other error raised by a property propagates.
py::object getattr_or_none(const py::handle& obj, const char* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

bool is_instance_of(const py::handle& obj, const py::handle& cls) {
  // Checks the type's MRO directly, so a metaclass __instancecheck__ is ignored; a cls that is not
  // a type gives false instead of an error.
  return PyType_Check(cls.ptr()) && PyType_IsSubtype(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

bool has_attr(const py::handle& obj, const char* name) {
  // Like hasattr, this runs any property getter; an error other than AttributeError propagates.
  PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

}  // namespace kestrel
