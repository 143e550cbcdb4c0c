/*
 * Supplies the extension's Python plumbing and a set of fast paths around torch.nn modules and
 * small tensors. Extension modules are created and run once per Extension record and handed back
 * on later imports, and classes and dataclass records are built at import time and bound on their
 * module. The argument helpers convert Python values as the interpreter would and raise in its
 * wording, and most attribute names pass through interned(), which keeps one Python string per C
 * string address. The module helpers read parameters, buffers and children straight from
 * nn.Module's registries, and bypass the Python call path (a plain Linear becomes a direct product
 * with its own autograd node) only after checking that no hook, override or instance entry would
 * change the outcome; otherwise they fall back to ordinary attribute access or calls. The numeric
 * helpers read single values and host tensors where they lie when readable_in_place allows, and
 * otherwise give the same result through tensor operations.
 */
#include "runtime/runtime.h"

#include <ATen/ExpandUtils.h>
#include <ATen/OpMathType.h>
#include <ATen/Parallel.h>
#include <c10/core/DefaultDtype.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/utils/disable_torch_function.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Errors

void raise(PyObject* type, const std::string& message) {
  // The error is set first, so that the py::error_already_set built on the next line fetches it as
  // the pending exception; the function never returns normally.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// matches() also accepts subclasses, so ModuleNotFoundError counts as an import error.
bool is_import_error(const py::error_already_set& e) { return e.matches(PyExc_ImportError); }

// Exception excludes what derives from BaseException alone (KeyboardInterrupt, SystemExit,
// GeneratorExit), so those are never treated as ordinary.
bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------
// Extension modules

namespace runtime {
namespace {

// The cast holds only while the PyModuleDef stays the first member of Extension, so that both
// share one address.
Extension* extension_of(PyModuleDef* def) {
  // `def` is the first member of its Extension.
  return reinterpret_cast<Extension*>(def);
}

// The Py_mod_create slot. Once exec_module has succeeded for this Extension, every later import
// gets that same module object back with a new reference instead of a fresh one; before that, a
// new module named after spec.name is made. A spec without a name returns null with the
// AttributeError set, as the slot requires.
PyObject* create_module(PyObject* spec, PyModuleDef* def) {
  Extension* ext = extension_of(def);
  if (ext->module) {
    Py_INCREF(ext->module);
    return ext->module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

// The Py_mod_exec slot: it returns 0 on success and -1 with a Python error set on failure. When
// the module is the one kept from an earlier successful run, the body is not run again.
int exec_module(PyObject* module) {
  Extension* ext = extension_of(PyModule_GetDef(module));
  if (ext->module == module) {
    // Reached again by another road: it stays the module the first road made.
    if (ext->spec && PyObject_SetAttrString(module, "__spec__", ext->spec) < 0) return -1;
    return 0;
  }
  try {
    // Makes sure pybind11's shared internal state exists before the body defines any function or
    // type.
    py::detail::get_internals();
    // py::options restores the previous settings when it is destroyed at the end of this block, so
    // disabled signatures apply only to what the body defines.
    py::options options;
    options.disable_function_signatures();  // for the functions the runtime itself makes
    auto m = py::reinterpret_borrow<py::module_>(module);
    ext->body(m);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (py::builtin_exception& e) {
    e.set_error();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
  // The module is kept, with a reference of its own, only after the body succeeded; a failed body
  // leaves nothing kept, and a later import runs the body again on a new module.
  Py_INCREF(module);
  ext->module = module;
  // A new reference that is never released; a module without __spec__ leaves it null, with the
  // AttributeError cleared.
  ext->spec = PyObject_GetAttrString(module, "__spec__");
  if (!ext->spec) PyErr_Clear();
  return 0;
}

}  // namespace

// The slots and the definition are filled on the first call only (while body is still null); later
// calls hand the interpreter the same PyModuleDef, so `name` must outlive the Extension.
// PyModuleDef_Init returns the definition itself, which asks for multi-phase initialisation.
PyObject* init_extension(Extension& ext, const char* name, void (*body)(py::module_&)) {
  if (!ext.body) {
    ext.body = body;
    ext.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    ext.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
    // The slot array ends with a zero entry, which the interpreter reads as its end.
    ext.slots[2] = {0, nullptr};
    // Here m_doc is null, m_size 0 (no per-module state) and m_methods null; everything the module
    // holds comes from the body run by exec_module.
    ext.def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr,
                          ext.slots, nullptr, nullptr, nullptr};
  }
  return PyModuleDef_Init(&ext.def);
}

}  // namespace runtime

// ---------------------------------------------------------------------------------------------
// Module-level facilities

py::module_ import_module(const std::string& name, const std::string& package) {
  auto importlib = py::module_::import("importlib");
  // With an empty package only absolute names import; a package lets a name with leading dots
  // resolve relative to it.
  if (package.empty()) return importlib.attr("import_module")(name);
  return importlib.attr("import_module")(name, package);
}

// Works like `from source import a, b`: each name is read from source and bound on target in
// order. A missing name raises ImportError in the interpreter's wording, with its name and path
// set, after the names before it have already been bound.
void bind_names_from(py::module_& target, const py::object& source,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
      // Only AttributeError becomes an ImportError; any other error raised while reading the
      // attribute propagates as it is.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      py::object mod_name = getattr_or_none(source, "__name__");
      py::object file = getattr_or_none(source, "__file__");
      // Without a __file__ (a built-in or namespace module) the message says "unknown location".
      std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
      std::string message = "cannot import name '" + std::string(name) + "' from " +
                            py::repr(mod_name).cast<std::string>() + " (" + where + ")";
      py::str msg(message);
      // Sets the ImportError with its name and path attributes; msg, mod_name and file stay alive
      // as locals until after the throw.
      PyErr_SetImportError(msg.ptr(), mod_name.ptr(), file.ptr());
      throw py::error_already_set();
    }
    // The new reference from PyObject_GetAttrString is handed over to the object here, not
    // borrowed.
    target.attr(name) = py::reinterpret_steal<py::object>(value);
  }
}

void import_names(py::module_& target, const std::string& module_name,
                  std::initializer_list<const char*> names) {
  py::object source = import_module(module_name);
  bind_names_from(target, source, names);
}

std::string module_dir(const py::module_& m) {
  auto path = py::module_::import("os").attr("path");
  // Raises AttributeError for a module without __file__; the result is absolute, since abspath
  // runs before dirname.
  return py::str(path.attr("dirname")(path.attr("abspath")(m.attr("__file__"))));
}

bool debug_flag() {
  // True when Python runs without -O or -OO, the same condition under which __debug__ is true.
  return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
}

py::object get_logger(const py::module_& m) {
  // A logger named after the module's __name__, so it takes its place in the logging hierarchy
  // under its package.
  return py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

void log(const py::handle& logger, LogLevel level, const py::str& message) {
  static const char* methods[] = {"debug", "info", "warning", "error"};
  // The level's integer value picks the method by position, so the LogLevel enumeration must keep
  // the order debug, info, warning, error.
  logger.attr(methods[static_cast<int>(level)])(message);
}

void warn(const std::string& message, PyObject* category) {
  // With stack level 1 the warning is attributed to the Python frame that called into this code. A
  // negative return means a warnings filter turned the warning into an exception.
  if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Classes

py::object new_class(py::module_& m, const char* name, const py::object& bases, const char* doc) {
  // `bases` may be one class or a tuple of them; a single class is wrapped in a one-element tuple.
  py::tuple base_tuple = py::isinstance<py::tuple>(bases) ? py::reinterpret_borrow<py::tuple>(bases)
                                                          : py::make_tuple(bases);
  py::dict ns;
  // __module__ and __qualname__ are set, so that repr and pickling name the class as a member of
  // `m`.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Equivalent to Python's three-argument type(name, bases, ns); the new class is also bound as an
  // attribute of `m`.
  py::object cls = type(py::str(name), base_tuple, ns);
  m.attr(name) = cls;
  return cls;
}

py::object new_class(py::module_& m, const char* name, std::initializer_list<py::object> bases,
                     const char* doc) {
  py::tuple t(bases.size());
  size_t i = 0;
  // The initializer list is copied into a tuple, then passed to the overload above.
  for (const auto& b : bases) t[i++] = b;
  return new_class(m, name, t, doc);
}

// Imported on each call; once torch.nn is loaded this is a sys.modules lookup and an attribute
// read.
py::object nn_module() { return py::module_::import("torch.nn").attr("Module"); }

// Calls nn.Module.__init__ unbound on `self`, which creates the registries; it must come before
// any parameter, buffer or child is assigned on `self`.
void init_module_base(const py::handle& self) { nn_module().attr("__init__")(self); }

// ---------------------------------------------------------------------------------------------
// Records

py::object typing_attr(const char* name) { return py::module_::import("typing").attr(name); }

// Builds a dataclass through dataclasses.make_dataclass with eq and repr. A field without a
// default becomes (name, type) and one with a default (name, type, default); dataclasses refuses a
// required field that follows a defaulted one, so `fields` must list the required ones first.
py::object new_record(py::module_& m, const char* name, const char* doc,
                      const std::vector<Field>& fields, py::object post_init) {
  py::list spec;
  for (const Field& f : fields) {
    if (f.required)
      spec.append(py::make_tuple(py::str(f.name), f.type));
    else
      spec.append(py::make_tuple(py::str(f.name), f.type, f.default_value));
  }
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  if (!post_init.is_none()) {
    // A builtin function placed in a class namespace does not bind to the instance;
    // PyInstanceMethod_New wraps it so that __post_init__ receives the instance as its first
    // argument.
    ns["__post_init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(post_init.ptr()));
  }
  auto make_dataclass = py::module_::import("dataclasses").attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 make_dataclass sets __module__ itself, from its caller's frame unless told: called
  // from C++ during an import, that frame is importlib's, and the record would then neither
  // pickle nor repr under its own module.
  py::object cls = make_dataclass(py::str(name), spec, py::arg("namespace") = ns, py::arg("eq") = true,
                                  py::arg("repr") = true, py::arg("module") = m.attr("__name__"));
#else
  py::object cls = make_dataclass(py::str(name), spec, py::arg("namespace") = ns, py::arg("eq") = true,
                                  py::arg("repr") = true);
#endif
  // Bound on the module under its own name, like new_class.
  m.attr(name) = cls;
  return cls;
}

// ---------------------------------------------------------------------------------------------
// Arguments

void raise_arg_type(const char* name, const char* expected, const py::handle& value) {
  // The value's type name appears in the message, never its repr.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

void refuse_setting(const char* name, const char* requirement, const py::handle& value) {
  // The repr of the refused value ends the message, e.g. "lr must be positive, got -1".
  raise(PyExc_ValueError, std::string(name) + " must be " + requirement + ", got " +
                              py::repr(value).cast<std::string>());
}

void require_setting(const py::handle& value, const char* name, Need need) {
  // Only int and float (with their subclasses, bool included) are checked; any other type passes
  // unchecked. The comparison is Python's own against int 0: -0.0 passes Need::NonNegative (-0.0
  // >= 0) but fails Need::Positive, and nan fails both.
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return;
  // v > 0 or v >= 0 as the interpreter compares, which nan fails.
  const py::int_ zero(0);
  const bool ok = need == Need::Positive ? value > zero : value >= zero;
  if (!ok) refuse_setting(name, need == Need::Positive ? "positive" : "non-negative", value);
}

// An int, a bool or an int subclass comes back unchanged; any other number goes through
// PyNumber_Long (so 3.7 gives 3). str and bytes are refused outright, so text is never parsed as a
// number.
py::int_ arg_int_object(const py::handle& value, const char* name) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && PyNumber_Check(value.ptr())) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r) return py::reinterpret_steal<py::int_>(r);
    // A conversion failing with an ordinary Exception (nan gives ValueError, inf OverflowError)
    // becomes the TypeError below; other BaseException errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  // raise_arg_type always throws, so control never leaves this function without a value.
  raise_arg_type(name, "int", value);
}

// As arg_int_object, except that only an exact int passes untouched: True, or an int subclass,
// goes through PyNumber_Long and comes back as a plain int (True gives 1).
py::int_ arg_exact_int(const py::handle& value, const char* name) {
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
  // overflow is set to 1 or -1 when the value does not fit: 2**63 overflows, while -2**63 fits.
  long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) raise(PyExc_OverflowError, std::string("Argument '") + name + "' does not fit in 64 bits");
  return r;
}

// A float or float subclass is read directly; anything else but text goes through
// PyFloat_AsDouble, which uses __float__ or __index__.
double arg_float(const py::handle& value, const char* name) {
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
    double r = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so failure is only the pair -1.0 with an error set; an int too
    // large for a double raises OverflowError, which ends in the TypeError below.
    if (!(r == -1.0 && PyErr_Occurred())) return r;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  raise_arg_type(name, "float", value);
}

py::str arg_str(const py::handle& value, const char* name) {
  // Only an exact str is taken; str subclasses are refused.
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  raise_arg_type(name, "str", value);
}

py::object arg_dict_or_none(const py::handle& value, const char* name) {
  // None, or an exact dict; dict subclasses are refused.
  if (value.is_none() || PyDict_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  raise_arg_type(name, "dict", value);
}

at::Tensor arg_tensor(const py::handle& value, const char* name) {
  // Any tensor, subclasses such as Parameter included, is taken; the at::Tensor returned refers to
  // the same tensor, not a copy.
  if (THPVariable_Check(value.ptr())) return THPVariable_Unpack(value.ptr());
  raise_arg_type(name, "Tensor", value);
}

bool truth(const py::handle& value) {
  // Python truthiness through __bool__ or __len__; an exception raised by either propagates.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {
// The messages follow the interpreter's unpacking errors. On the too-many side take_items stops at
// expected + 1 items, so the true count is unknown and the message leaves it out.
[[noreturn]] void raise_unpack_count(size_t got, size_t expected) {
  if (got < expected) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) +
                                ", got " + std::to_string(got) + ")");
  }
  raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

// At most n + 1 items of an iterable: enough to tell too few from too many.
std::vector<py::object> take_items(const py::handle& value, size_t n) {
  // On a non-iterable, the TypeError is rewritten in the wording a Python unpacking would use; any
  // other error from __iter__ propagates.
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // At most n + 1 items are taken: with n = 2, a generator of five values loses three of them and
  // the remaining two stay unread.
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // A null item without an error set means the iterator is exhausted.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  return items;
}

}  // namespace

std::vector<py::object> unpack(const py::handle& value, size_t n) {
  std::vector<py::object> items = take_items(value, n);
  // Exactly n items are required; e.g. n = 3 with two items gives "not enough values to unpack
  // (expected 3, got 2)".
  if (items.size() != n) raise_unpack_count(items.size(), n);
  return items;
}

std::vector<int64_t> unpack_shape(const at::Tensor& t, size_t n) {
  // The tensor's dimensions are the values unpacked, as with `a, b = t.shape`; a three-dimensional
  // tensor unpacked into two is "too many".
  if (static_cast<size_t>(t.dim()) != n) raise_unpack_count(static_cast<size_t>(t.dim()), n);
  return t.sizes().vec();
}

namespace {
// The same check in the other wording, which counts what was got and uses "value" in the singular
// for exactly one, e.g. "need more than 1 value to unpack"; the too-many message is unchanged.
[[noreturn]] void raise_unpack_count_counted(size_t got, size_t expected) {
  if (got < expected) {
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

// Chains `handled` as the __context__ of `raised`, as raising inside an except block does. Nothing
// is done without a value, or when both are the same exception, which would make it its own
// context.
void set_context(const py::error_already_set& raised, const py::error_already_set& handled) {
  PyObject* context = handled.value().ptr();
  if (!context || raised.value().ptr() == context) return;
  // PyException_SetContext takes over a reference, so one is added first.
  Py_INCREF(context);
  PyException_SetContext(raised.value().ptr(), context);
}

// Returns a borrowed handle: the map owns the string, and callers must not release it.
py::handle interned(const char* name) {
  // Keyed by the text's address; the stored string's text is compared as well, so a name that is
  // not a literal is still given its own string. A small table indexed by the address answers
  // most calls before the map is asked.
  struct Recent {
    const char* name;
    PyObject* str;     // held by the map
    const char* text;  // the string's own text, which lives as long as it does
  };
  static Recent recent[1024];
  // Literals lie a few bytes apart: the address is mixed before its top bits pick the slot.
  Recent& slot = recent[(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15ull) >> 54];
  // The slots start zeroed, so an empty slot never matches a real address and its null text is
  // never compared.
  if (slot.name == name && std::strcmp(slot.text, name) == 0) return slot.str;

  // Keyed by address; each value holds one reference to its interned string.
  static auto* table = new std::unordered_map<const char*, PyObject*>();  // lives as long as the interpreter
  auto found = table->find(name);
  PyObject* str = nullptr;
  // A hit counts only when the stored string still spells this text, which covers a buffer reused
  // at the same address for another name.
  if (found != table->end() && std::strcmp(PyUnicode_AsUTF8(found->second), name) == 0) {
    str = found->second;
  } else {
    // A new reference, which the map then holds.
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
  // PyUnicode_AsUTF8 keeps its text inside the string object, so the slot's text lives as long as
  // the string the map holds.
  const char* text = PyUnicode_AsUTF8(str);
  if (!text) throw py::error_already_set();
  slot = Recent{name, str, text};
  return str;
}

py::object getattr_or_none(const py::handle& obj, const char* name) {
  // A present attribute whose value is None also gives None, so callers cannot tell it from a
  // missing one.
  PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

bool has_attr(const py::handle& obj, const char* name) {
  // Like hasattr(): the attribute is actually read, so a property runs, and only AttributeError
  // counts as absent.
  PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Tensors and registries

namespace {
// Reads the registry through self's ordinary attribute lookup, then the exact key. A missing key
// and a non-tensor entry, such as the None that a bias registered as None leaves, both become an
// AttributeError naming the registry.
at::Tensor registry_tensor(const py::handle& self, const char* registry, const char* name) {
  py::object dict = self.attr(interned(registry));
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  if (!value || !THPVariable_Check(value)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no tensor '%.200s' in %s",
                 Py_TYPE(self.ptr())->tp_name, name, registry);
    throw py::error_already_set();
  }
  return THPVariable_Unpack(value);
}
}  // namespace

at::Tensor buffer(const py::handle& self, const char* name) { return registry_tensor(self, "_buffers", name); }

at::Tensor parameter(const py::handle& self, const char* name) {
  return registry_tensor(self, "_parameters", name);
}

py::object child(const py::handle& self, const char* name) {
  py::object dict = self.attr("_modules");
  // PyDict_GetItemString gives a borrowed value and swallows lookup errors; a child registered as
  // None is returned as None.
  PyObject* value = PyDict_GetItemString(dict.ptr(), name);
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no child module '%.200s'",
                 Py_TYPE(self.ptr())->tp_name, name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

namespace {
// References taken at first use and never released; a member stays null when its lookup failed,
// and every user checks for null first.
struct ModuleLookup {
  PyObject* getattribute = nullptr;  // object.__getattribute__
  PyObject* getattr = nullptr;       // nn.Module.__getattr__
  PyObject* module_type = nullptr;   // nn.Module
  PyObject* call = nullptr;          // nn.Module.__call__
};

// The local static is initialised once, on the first call; a failed lookup has its error cleared
// and leaves that member null instead of raising.
const ModuleLookup& module_lookup() {
  // Leaked on purpose: the interpreter owns these for the life of the process.
  static const ModuleLookup lookup = [] {
    ModuleLookup l;
    // Read through the types' attribute lookup, not their tp_dict: from Python 3.12 on, a static
    // built-in type such as object keeps its dict elsewhere and tp_dict is null. Looked up on a
    // type, a slot wrapper and a plain function come back as the objects the type holds.
    l.module_type = nn_module().release().ptr();
    l.getattribute = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getattribute__");
    if (!l.getattribute) PyErr_Clear();
    // Compared by identity with what _PyType_Lookup finds on a module's class, so any class with
    // its own __getattr__ is told apart.
    l.getattr = PyObject_GetAttrString(l.module_type, "__getattr__");
    if (!l.getattr) PyErr_Clear();
    l.call = PyObject_GetAttrString(l.module_type, "__call__");
    if (!l.call) PyErr_Clear();
    return l;
  }();
  return lookup;
}
}  // namespace

namespace {
// The value nn.Module.__getattr__ would give for `key` from the registries, without running it,
// when the lookup of `key` on `self` ends there (the class keeps object's __getattribute__ and
// nn.Module's __getattr__, and neither the class nor the instance dictionary holds the name);
// borrowed. Null otherwise, with `absent` set when no registry holds the name either, so the
// lookup would end in __getattr__'s AttributeError.
PyObject* registry_value(const py::handle& self, const py::handle& key, bool& absent) {
  // The fast path applies only when every condition below holds. Example: a module holding a
  // buffer `scale` and nothing else of that name returns the buffer's tensor without running any
  // Python code; a class property named `scale` makes this return null and the caller does the
  // full lookup.
  absent = false;
  const ModuleLookup& lookup = module_lookup();
  PyTypeObject* type = Py_TYPE(self.ptr());
  // _PyType_Lookup searches the MRO and returns a borrowed entry, or null without setting an
  // error. Any class entry for the key could be a descriptor that object.__getattribute__ would
  // use first, so any hit ends the fast path.
  if (!lookup.getattr || !lookup.getattribute || _PyType_Lookup(type, key.ptr()) != nullptr ||
      !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(lookup.module_type)) ||
      _PyType_Lookup(type, interned("__getattr__").ptr()) != lookup.getattr ||
      _PyType_Lookup(type, interned("__getattribute__").ptr()) != lookup.getattribute) {
    return nullptr;
  }
  // An object without an instance dictionary has its error cleared and falls back to the ordinary
  // lookup.
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return nullptr;
  }
  const py::object owner = py::reinterpret_steal<py::object>(dict);
  // An instance dictionary entry is what object.__getattribute__ would return, so the registries
  // are not asked.
  if (PyDict_GetItemWithError(dict, key.ptr())) return nullptr;
  if (PyErr_Occurred()) throw py::error_already_set();
  // Searched in the order nn.Module.__getattr__ searches them: parameters, buffers, then modules.
  for (const char* registry : {"_parameters", "_buffers", "_modules"}) {
    PyObject* table = PyDict_GetItemWithError(dict, interned(registry).ptr());
    if (!table && PyErr_Occurred()) throw py::error_already_set();
    // A registry that is missing or not a dict (before nn.Module.__init__ has run) is skipped.
    if (!table || !PyDict_Check(table)) continue;
    if (PyObject* value = PyDict_GetItemWithError(table, key.ptr())) return value;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // Only here, with every check passed and no registry holding the key, is the lookup known to end
  // in __getattr__'s AttributeError.
  absent = true;
  return nullptr;
}
}  // namespace

py::object module_attr(const py::handle& self, const char* name) {
  const py::handle key = interned(name);
  bool absent = false;
  if (PyObject* value = registry_value(self, key, absent)) return py::reinterpret_borrow<py::object>(value);
  // Otherwise the full attribute lookup runs, with its own errors.
  return self.attr(key);
}

py::object module_attr_or_none(const py::handle& self, const char* name) {
  const py::handle key = interned(name);
  bool absent = false;
  if (PyObject* value = registry_value(self, key, absent)) return py::reinterpret_borrow<py::object>(value);
  // A name known to be absent gives None without raising and then clearing the AttributeError.
  if (absent) return py::none();
  return getattr_or_none(self, name);
}

void register_buffer(const py::handle& self, const char* name, const at::Tensor& t, bool persistent) {
  // Goes through the module's own register_buffer, so a subclass's override and nn.Module's name
  // checks apply; persistent=False keeps the buffer out of state_dict.
  self.attr("register_buffer")(py::str(name), to_py(t), py::arg("persistent") = persistent);
}

void register_parameter(const py::handle& self, const char* name, const at::Tensor& t) {
  // nn.Parameter defaults to requires_grad=True; set_attr lets nn.Module.__setattr__ record it in
  // _parameters.
  py::object param = py::module_::import("torch.nn").attr("Parameter")(to_py(t));
  set_attr(self, name, param);
}

void set_attr(const py::handle& self, const char* name, const py::object& value) {
  // PyObject_SetAttr runs the class's __setattr__, which for nn.Module files parameters, buffers
  // and modules into their registries.
  if (PyObject_SetAttr(self.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Half-precision buffers, as is_half judges them, are replaced by float32 copies by writing the
// _buffers entry directly, without __setattr__. Names that are missing or hold a non-tensor (None)
// are skipped; NoGradGuard keeps the conversion out of any graph.
void keep_averages_wide(const py::handle& module, std::initializer_list<const char*> names) {
  at::NoGradGuard no_grad;
  const py::dict buffers = module.attr("_buffers");
  const auto widen = [&](const py::handle& key) {
    if (!buffers.contains(key)) return;
    const py::object value = buffers[key];
    if (!is_tensor(value)) return;
    const at::Tensor t = from_py(value);
    if (is_half(t.scalar_type())) buffers[key] = to_py(t.to(at::kFloat));
  };
  if (names.size() == 0) {
    // With no names given, every buffer is widened; the keys are copied into a list first, so the
    // loop does not iterate the dictionary it writes to.
    for (const py::handle key : py::list(buffers.attr("keys")())) widen(key);
  }
  for (const char* name : names) widen(py::str(name));
}

// The dtype set by torch.set_default_dtype, as a ScalarType.
at::ScalarType default_dtype() { return c10::typeMetaToScalarType(c10::get_default_dtype()); }

// The checks an in-place target.op_(operand) makes. The broadcast shape must be the target's own:
// a [3, 1] target with a [1, 4] operand broadcasts to [3, 4] and fails. The promoted type must
// cast to the target's dtype: a float operand with an int64 target fails.
void check_in_place(const at::Tensor& target, const at::Tensor& operand) {
  const auto shape = at::infer_size(target.sizes(), operand.sizes());
  TORCH_CHECK(c10::IntArrayRef(shape) == target.sizes(), "output with shape ", target.sizes(),
              " doesn't match the broadcast shape ", c10::IntArrayRef(shape));
  const at::ScalarType result = at::result_type(target, operand);
  TORCH_CHECK(at::canCast(result, target.scalar_type()), "result type ", result,
              " can't be cast to the desired output type ", target.scalar_type());
}

bool readable_in_place(const at::Tensor& t) {
  // While tracing, a read through the data pointer would not appear in the trace, so nothing is
  // read in place.
  if (torch::jit::tracer::isTracing() || !t.defined()) return false;
  // Only a CPU strided tensor with real storage qualifies; a zero tensor has no data of its own to
  // read.
  if (!t.device().is_cpu() || t.layout() != at::kStrided || !t.has_storage() || t._is_zerotensor()) return false;
  // With the lazy negation or conjugation bits set, memory holds the values before that operation;
  // quantized and complex values are not plain numbers of one type.
  if (t.is_neg() || t.is_conj() || t.is_quantized() || at::isComplexType(t.scalar_type())) return false;
  const c10::DispatchKeySet keys = t.key_set();
  // Python-dispatched subclasses and functionalised tensors keep their values elsewhere than the
  // data pointer; a null pointer (e.g. no elements) is refused as well.
  return !keys.has(c10::DispatchKey::Python) && !keys.has(c10::DispatchKey::Functionalize) &&
         t.data_ptr() != nullptr;
}

// Copies `updated` into `target` only where `value` is finite; elsewhere target keeps its value.
// Example: a one-element value of nan leaves target as it was.
void copy_if_finite(const at::Tensor& target, const at::Tensor& updated, const at::Tensor& value) {
  at::NoGradGuard no_grad;
  // One value in host memory: tested where it lies, and the update is one copy or none.
  if (value.numel() == 1 && readable_in_place(value) && target.device() == value.device() &&
      target.numel() == 1 && updated.numel() == 1) {
    bool finite = true;
    AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, value.scalar_type(), "copy_if_finite", [&] {
      // Integer and bool values are always finite, so for them finite stays true.
      if constexpr (!std::is_integral_v<scalar_t>) {
        finite = std::isfinite(static_cast<double>(*value.data_ptr<scalar_t>()));
      }
    });
    if (finite) target.copy_(updated.detach());
    return;
  }
  // Elementwise for any other case: `updated` is cast to the target's dtype, and all three shapes
  // must broadcast to the target's shape for copy_ to accept them.
  const at::Tensor finite = at::isfinite(value.detach()).to(target.device());
  target.copy_(at::where(finite, updated.detach().to(target.scalar_type()), target));
}


namespace {
template <typename T>
void blend_in_place(const at::Tensor& target, double keep, const at::Tensor& value, double take) {
  const T v = *value.data_ptr<T>();
  if (!std::isfinite(v)) return;
  T* t = target.data_ptr<T>();
  const T kept = *t * static_cast<T>(keep);
  const T taken = v * static_cast<T>(take);
  *t = kept + taken;
  mark_written(target);
}
}  // namespace

// The same blend as copy_if_finite(target, target * keep + value * take, value), written in place
// when both are host zero-dimensional float or double tensors of one dtype in separate memory.
void blend_if_finite(const at::Tensor& target, double keep, const at::Tensor& value, double take) {
  at::NoGradGuard no_grad;
  const at::Tensor v = value.detach();
  for (const at::ScalarType dtype : {at::kFloat, at::kDouble}) {
    // The memory check makes sure that writing the target cannot change the value being read.
    if (is_writable_host_scalar(target, dtype) && is_host_scalar(v, dtype) && !shares_memory(target, v)) {
      return dtype == at::kFloat ? blend_in_place<float>(target, keep, v, take)
                                 : blend_in_place<double>(target, keep, v, take);
    }
  }
  // On this path the blended tensor is computed before the finiteness test, then either copied or
  // dropped.
  copy_if_finite(target, target * keep + v * take, v);
}

namespace {
// Whether the registry `name` of a module (an instance attribute or a global of
// torch.nn.modules.module) holds anything; absent registries (other torch versions) hold nothing.
bool registry_in_use(PyObject* dict, const char* name) {
  // A missing registry or None is unused; an empty one (len 0) is unused as well.
  PyObject* value = PyDict_GetItemWithError(dict, interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  if (!value || value == Py_None) return false;
  const Py_ssize_t n = PyObject_Length(value);
  // A value whose length cannot be read counts as in use, which closes the fast paths:
  // _compiled_call_impl holding a function has no len(), so a compiled module never takes them.
  if (n < 0) {
    PyErr_Clear();
    return true;
  }
  return n > 0;
}

// References held for the life of the process; forward stays null when the class defines no
// forward in its own namespace.
struct ModuleClass {
  PyObject* type = nullptr;     // torch.nn.<name>
  PyObject* forward = nullptr;  // its forward as the class was loaded
};

// torch.nn.modules.module.__dict__, where the global hooks live.
PyObject* module_globals() {
  // Leaked on purpose: the interpreter owns it for the life of the process.
  static PyObject* globals = py::object(py::module_::import("torch.nn.modules.module").attr("__dict__")).release().ptr();
  return globals;
}

// Found by name with a linear search and filled on first use. The forward recorded is the class's
// own entry at that moment, so a forward later patched onto the class no longer matches it.
const ModuleClass& module_class(const char* name) {
  // Leaked on purpose, as above; read and filled with the interpreter lock held.
  static auto* classes = new std::vector<std::pair<std::string, ModuleClass>>();
  for (const auto& entry : *classes) {
    if (entry.first == name) return entry.second;
  }
  ModuleClass c;
  py::object type = py::module_::import("torch.nn").attr(name);
  c.type = type.release().ptr();
  // PyDict_GetItemString gives a borrowed entry or null; the reference added next keeps it.
  c.forward = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(c.type)->tp_dict, "forward");
  Py_XINCREF(c.forward);
  classes->emplace_back(name, c);
  return classes->back().second;
}

// The instance dictionary of a module whose call runs nothing but its forward (no hook of its own
// or global, not compiled, outside tracing) and that sets no `forward` of its own, or nothing.
py::object unhooked_instance_dict(const py::handle& module) {
  // Returns an empty object (false) on any reason to refuse, and otherwise the dictionary itself
  // (true even when empty), since the object's truth is whether it holds a pointer.
  if (torch::jit::tracer::isTracing()) return py::object();
  PyObject* instance_dict = PyObject_GenericGetDict(module.ptr(), nullptr);
  if (!instance_dict) {
    PyErr_Clear();
    return py::object();
  }
  py::object dict = py::reinterpret_steal<py::object>(instance_dict);
  // A forward stored on the instance replaces the class's forward in the call.
  if (PyDict_GetItem(instance_dict, interned("forward").ptr())) return py::object();
  for (const char* registry : {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks",
                               "_compiled_call_impl"}) {
    // Each per-instance hook registry, and a compiled call, must be unused.
    if (registry_in_use(instance_dict, registry)) return py::object();
  }
  for (const char* registry : {"_global_forward_hooks", "_global_forward_pre_hooks", "_global_backward_hooks",
                               "_global_backward_pre_hooks"}) {
    // The hooks registered for every module live in torch.nn.modules.module's globals and must be
    // unused too.
    if (registry_in_use(module_globals(), registry)) return py::object();
  }
  return dict;
}

// The instance dictionary of a module whose call is exactly torch.nn.<name>.forward (see
// plain_module), or nothing.
py::object plain_instance_dict(const py::handle& module, const char* name) {
  const ModuleClass& cls = module_class(name);
  // Only the exact class counts; a subclass may change forward or the call.
  if (reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())) != cls.type) return py::object();
  PyObject* own_forward = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.type)->tp_dict, interned("forward").ptr());
  // The class's current forward must still be the one recorded at first lookup.
  if (!own_forward || own_forward != cls.forward) return py::object();
  return unhooked_instance_dict(module);
}
}  // namespace

// True when calling `module` runs exactly `forward`: its class is exactly `type`, __call__
// resolves to nn.Module.__call__, forward is not shadowed on the instance and resolves to
// `function` itself, and no hook is registered.
bool calls_only(const py::handle& module, const py::handle& type, const py::handle& forward) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())) != type.ptr()) return false;
  PyObject* module_call = module_lookup().call;
  if (!module_call || _PyType_Lookup(Py_TYPE(module.ptr()), interned("__call__").ptr()) != module_call) return false;
  if (!resolves_to(module, "forward", forward)) return false;
  return static_cast<bool>(unhooked_instance_dict(module));
}

bool plain_module(const py::handle& module, const char* name) {
  // True when the module is exactly torch.nn.<name>, its class forward is unchanged and nothing
  // intercepts its call.
  return static_cast<bool>(plain_instance_dict(module, name));
}

// Fills PlainLinear only when layer(x) would come down to x @ weight^T + bias: a tensor input
// without __torch_function__, an unmodified Linear, no weight or bias shadowing the registry on
// the instance, and plain tensor parameters.
PlainLinear plain_linear(const py::handle& module, const py::handle& x) {
  PlainLinear result;
  if (!THPVariable_Check(x.ptr()) || torch::check_has_torch_function(x.ptr())) return result;
  const py::object dict_owner = plain_instance_dict(module, "Linear");
  if (!dict_owner) return result;
  PyObject* dict = dict_owner.ptr();
  for (const char* name : {"weight", "bias"}) {
    // PyDict_GetItem returns borrowed entries and swallows errors, which here read as absent.
    if (PyDict_GetItem(dict, interned(name).ptr())) return result;
  }
  PyObject* parameters = PyDict_GetItem(dict, interned("_parameters").ptr());
  if (!parameters || !PyDict_Check(parameters)) return result;
  PyObject* weight = PyDict_GetItem(parameters, interned("weight").ptr());
  PyObject* bias = PyDict_GetItem(parameters, interned("bias").ptr());
  if (!weight || !THPVariable_Check(weight) || torch::check_has_torch_function(weight, /*ignore_mode=*/true)) {
    return result;
  }
  // The bias key must exist; None (a Linear built with bias=False) is accepted and leaves
  // result.bias undefined.
  if (!bias) return result;
  if (bias != Py_None && (!THPVariable_Check(bias) || torch::check_has_torch_function(bias, true))) return result;
  result.plain = true;
  result.weight = THPVariable_Unpack(weight);
  if (bias != Py_None) result.bias = THPVariable_Unpack(bias);
  return result;
}

// Flattens every leading dimension into rows: x [2, 3, 4] with weight [5, 4] gives rows [6, 4], a
// product [6, 5] and a result viewed as [2, 3, 5]; addmm adds the bias to each row.
at::Tensor rows_linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  const at::Tensor rows = x.reshape({-1, x.size(-1)});
  const at::Tensor out = bias.defined() ? at::addmm(bias, rows, weight.t()) : at::mm(rows, weight.t());
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = weight.size(0);
  return out.view(sizes);
}

namespace {
// x [..., in] @ weight^T (+ bias) as one autograd node. The composed form records up to four (a
// reshape, the transpose, the product, the unfold) for an input of three or more dimensions; at
// small sizes each costs more than its arithmetic. Forward and backward make the very products the
// composed form makes, so values and gradients are the same numbers.
template <bool WithBias>
class LinearRows : public torch::autograd::Function<LinearRows<WithBias>> {
 public:
  // The overload with the wrong number of inputs for WithBias fails to compile through its
  // static_assert, so apply() reaches the matching one.
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight) {
    static_assert(!WithBias);
    return product(ctx, x, weight, at::Tensor());
  }
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                            const at::Tensor& bias) {
    static_assert(WithBias);
    return product(ctx, x, weight, bias);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    // One gradient for each forward input; undefined entries mean no gradient, which is all that
    // is returned when the incoming gradient is undefined.
    torch::autograd::variable_list out(WithBias ? 3 : 2);
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return out;
    const auto saved = ctx->get_saved_variables();
    const at::Tensor rows = saved[0].reshape({-1, saved[0].size(-1)});
    const at::Tensor& weight = saved[1];
    // The incoming gradient as rows of output features: [2, 3, 5] becomes g [6, 5].
    const at::Tensor g = grad.reshape({-1, weight.size(0)});
    if (ctx->needs_input_grad(0)) {
      std::vector<int64_t> sizes = grad.sizes().vec();
      sizes.back() = weight.size(1);
      // grad_x = g @ weight, [6, 5] @ [5, 4] = [6, 4], then viewed with the incoming gradient's
      // leading dimensions as [2, 3, 4].
      out[0] = g.mm(weight).view(sizes);
    }
    // grad_weight = g^T @ rows: [5, 6] @ [6, 4] gives [5, 4], the weight's shape.
    if (ctx->needs_input_grad(1)) out[1] = g.t().mm(rows);
    // The bias gradient sums g over all rows, one value for each output feature.
    if (WithBias && ctx->needs_input_grad(2)) out[2] = g.sum(0);
    return out;
  }

 private:
  static at::Tensor product(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                            const at::Tensor& bias) {
    ctx->save_for_backward({x, weight});  // the input itself: a graph of the gradient reaches it
    return rows_linear(x, weight, bias);
  }
};
}  // namespace

// The custom node is used only when a graph is being recorded and its assumptions hold: strided
// inputs, a 1-D bias, x with at least two dimensions and contiguous, matching inner size, one
// floating dtype for all, and one device. Any other case is at::linear. Example: x [8, 16]
// requiring grad with weight [32, 16] and no bias takes LinearRows<false>.
at::Tensor linear_rows(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  const bool strided = x.layout() == at::kStrided && weight.layout() == at::kStrided &&
                       (!bias.defined() || (bias.layout() == at::kStrided && bias.dim() == 1));
  const bool graph = at::GradMode::is_enabled() &&
                     (x.requires_grad() || weight.requires_grad() || (bias.defined() && bias.requires_grad()));
  if (!graph || !strided || x.dim() < 2 || weight.dim() != 2 || x.size(-1) != weight.size(1) ||
      !x.is_contiguous() || !at::isFloatingType(x.scalar_type()) || weight.scalar_type() != x.scalar_type() ||
      (bias.defined() && bias.scalar_type() != x.scalar_type()) || x.is_mkldnn() ||
      x.device() != weight.device()) {
    return at::linear(x, weight, bias);
  }
  return bias.defined() ? LinearRows<true>::apply(x, weight, bias) : LinearRows<false>::apply(x, weight);
}

py::object call_linear(const py::handle& module, const py::object& x) {
  const PlainLinear layer = plain_linear(module, x);
  // When the module is not a plain Linear it is called normally, hooks and overrides included.
  if (!layer.plain) return module(x);
  // The plain case skips nn.Module.__call__ and forward altogether.
  return to_py(linear_rows(THPVariable_Unpack(x.ptr()), layer.weight, layer.bias));
}

namespace {
// The sum of f(p[i]) in double precision, with independent partial sums so that the additions
// do not wait on each other.
template <typename scalar_t, typename F>
double row_sum(const scalar_t* p, int64_t n, F f) {
  // Eight running sums take elements by position mod 8 over full blocks; the rest goes into tail.
  // With n = 19: two blocks of 8, then 3 tail elements. The pairwise total can differ in its last
  // bits from a plain left-to-right sum.
  double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) a[k] += f(static_cast<double>(p[i + k]));
  }
  double tail = 0.0;
  for (; i < n; ++i) tail += f(static_cast<double>(p[i]));
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])) + tail;
}
}  // namespace

// The unbiased variance of each row along the last dimension, averaged over all rows, as a
// zero-dimensional tensor. Example row [1, 2, 3]: mean 2, squared deviations 2, divided by S - 1 =
// 2 gives 1.
at::Tensor mean_row_variance(const at::Tensor& t) {
  at::NoGradGuard no_grad;
  const at::Tensor v = t.detach();
  // The direct path needs a host float or double tensor with at least one element and S > 1, so
  // that S - 1 is never zero.
  const bool direct = v.dim() >= 1 && v.numel() > 0 && v.size(-1) > 1 && v.layout() == at::kStrided &&
                      (v.scalar_type() == at::kFloat || v.scalar_type() == at::kDouble) &&
                      readable_in_place(v);
  if (!direct) return v.var(-1, /*unbiased=*/true, /*keepdim=*/true).mean();
  // Made contiguous so that row r starts at r * S.
  const at::Tensor c = v.contiguous();
  const int64_t S = c.size(-1), rows = c.numel() / S;
  double total = 0.0;
  AT_DISPATCH_FLOATING_TYPES(c.scalar_type(), "mean_row_variance", [&] {
    const scalar_t* data = c.data_ptr<scalar_t>();
    for (int64_t r = 0; r < rows; ++r) {
      const scalar_t* row = data + r * S;
      // Two passes for each row: the mean first, then squared deviations from it, both accumulated
      // in double.
      const double mean = row_sum(row, S, [](double v) { return v; }) / static_cast<double>(S);
      const double squares = row_sum(row, S, [mean](double v) { return (v - mean) * (v - mean); });
      total += squares / static_cast<double>(S - 1);
    }
  });
  // Cast as a computation in the tensor's own dtype would round (the conversion a copy from
  // float64 makes): a mean beyond its range is inf.
  const double mean = total / static_cast<double>(rows);
  // The result has the input's dtype and options, so it lies on the input's device.
  at::Tensor result = at::empty({}, v.options().dtype(c.scalar_type()));
  if (c.scalar_type() == at::kFloat) {
    *result.data_ptr<float>() = static_cast<float>(mean);
  } else {
    *result.data_ptr<double>() = mean;
  }
  return result;
}

size_t HostScalars::add(const at::Tensor& t, bool integer) {
  // A tensor with other than one element gets .item()'s own error.
  if (t.numel() != 1) t.item();  // .item()'s refusal
  // A readable tensor is read at once; the others are queued until fetch().
  if (readable_in_place(t)) {
    double real = 0.0;
    bool exact = true;  // the integer conversion is plain truncation
    int64_t whole = 0;
    // bool counts as integral here, so True gives whole 1.
    AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, t.scalar_type(), "HostScalars", [&] {
      const scalar_t v = *t.data_ptr<scalar_t>();
      if constexpr (std::is_integral_v<scalar_t>) {
        whole = static_cast<int64_t>(v);
        real = static_cast<double>(v);
      } else {
        real = static_cast<double>(v);
        // What truncation cannot hold (non-finite, beyond int64) is left to the tensor library.
        exact = std::isfinite(real) && real > -9223372036854775808.0 && real < 9223372036854775808.0;
        // Truncation toward zero: 2.9 gives 2 and -2.9 gives -2; 2^63 and beyond, inf and nan are
        // not exact.
        if (exact) whole = static_cast<int64_t>(real);
      }
    });
    if (!integer) {
      reals_.push_back({real, at::Tensor()});
      return reals_.size() - 1;
    }
    // An integer asked of a value that is not exact falls through to the queued path, so the
    // library makes its conversion.
    if (exact) {
      integers_.push_back({whole, at::Tensor()});
      return integers_.size() - 1;
    }
  }
  const at::Tensor value = t.detach().reshape({});
  // The first queued tensor picks the device; every later one is moved there so fetch() can stack
  // them.
  if (!device_) device_ = value.device();
  // Queued as a zero-dimensional int64 or float64 tensor, whichever `integer` asks for.
  const at::Tensor pending = value.to(*device_, integer ? at::kLong : at::kDouble);
  if (integer) {
    integers_.push_back({0, pending});
    return integers_.size() - 1;
  }
  reals_.push_back({0.0, pending});
  return reals_.size() - 1;
}

// Reads every queued value with one host transfer; filled entries keep their value and lose their
// pending tensor, so a second call with nothing new returns at once.
void HostScalars::fetch() {
  std::vector<at::Tensor> ints, reals;
  for (const auto& s : integers_) {
    if (s.pending.defined()) ints.push_back(s.pending);
  }
  for (const auto& s : reals_) {
    if (s.pending.defined()) reals.push_back(s.pending);
  }
  if (ints.empty() && reals.empty()) return;
  // Both kinds in one int64 transfer: the reals by their bits.
  std::vector<at::Tensor> parts;
  if (!ints.empty()) parts.push_back(at::stack(ints));
  // A float64 and an int64 are both 8 bytes, so the reals travel as their bit patterns in the same
  // int64 tensor.
  if (!reals.empty()) parts.push_back(at::stack(reals).view(at::kLong));
  const at::Tensor host = at::cat(parts).cpu().contiguous();
  const int64_t* data = host.data_ptr<int64_t>();
  // The integers were stacked first, so the host data holds them in queue order, followed by the
  // reals; both walks below follow that order.
  for (auto& s : integers_) {
    if (!s.pending.defined()) continue;
    s.value = *data++;
    s.pending = at::Tensor();
  }
  for (auto& s : reals_) {
    if (!s.pending.defined()) continue;
    // memcpy turns the bits back into a double without reading an int64 through a double pointer.
    std::memcpy(&s.value, data++, sizeof(double));
    s.pending = at::Tensor();
  }
}

// A two-dimensional state whose row count is 1 or the batch size is used as it is; any other row
// count starts from one zero row of the same width and options. Example: carried [4, 8] with batch
// 2 gives zeros [1, 8].
at::Tensor carried_start(const at::Tensor& carried, int64_t batch) {
  if (carried.dim() != 2) return carried;  // not a carried state: the caller's shape error
  const int64_t rows = carried.size(0);
  if (rows == 1 || rows == batch) return carried;
  return at::zeros({1, carried.size(1)}, carried.options());
}

at::Tensor caller_start(const py::handle& given, at::ScalarType dtype) {
  // The type check and its message both use the name sigma_prev.
  const at::Tensor start = arg_tensor(given, "sigma_prev");
  // Converted only between two different floating dtypes; an integer start is returned unchanged.
  if (start.scalar_type() == dtype || !at::isFloatingType(start.scalar_type()) || !at::isFloatingType(dtype)) {
    return start;
  }
  return start.to(dtype);
}

namespace {
// Whether every value of a two-dimensional tensor in host memory is finite, read where it lies.
bool all_finite_in_place(const at::Tensor& t) {
  bool finite = true;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, t.scalar_type(), "all_finite", [&] {
    const scalar_t* data = t.data_ptr<scalar_t>();
    const int64_t rows = t.size(0), cols = t.size(1), rs = t.stride(0), cs = t.stride(1);
    for (int64_t r = 0; r < rows && finite; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        if (!std::isfinite(static_cast<at::opmath_type<scalar_t>>(data[r * rs + c * cs]))) {
          finite = false;
          break;
        }
      }
    }
  });
  return finite;
}
}  // namespace

// The next carried state, detached. Rows of `next` that are all finite are kept; a row with a
// non-finite value takes the matching start row (the single row when start has one) when that row
// is finite, and zeros otherwise. Example: row [nan, 1] with start row [0.5, 0.5] becomes [0.5,
// 0.5].
at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start) {
  at::NoGradGuard no_grad;
  const at::Tensor final_state = next.detach();
  // A state in host memory with every row finite is carried on as a copy of itself.
  const bool start_fits = start.dim() == 2 && final_state.dim() == 2 && start.size(1) == final_state.size(1) &&
                          (start.size(0) == 1 || start.size(0) == final_state.size(0));
  if (start_fits && readable_in_place(final_state) && at::isFloatingType(final_state.scalar_type()) &&
      all_finite_in_place(final_state)) {
    // A contiguous copy, so the carried state shares no memory with `next`.
    return final_state.clone(at::MemoryFormat::Contiguous);
  }
  // A start row that is not finite either (a caller's state) gives way to zero.
  const at::Tensor fallback = start.detach().to(final_state.device(), final_state.scalar_type());
  const at::Tensor fallback_finite = at::isfinite(fallback).all(-1, /*keepdim=*/true);
  const at::Tensor finite_rows = at::isfinite(final_state).all(-1, /*keepdim=*/true);
  return at::where(finite_rows, final_state, at::where(fallback_finite, fallback, at::zeros_like(fallback)));
}

namespace {
// The Euclidean length of n values `stride` apart, summed in double precision (no overflow for
// any single-precision value) in four interleaved partial sums.
template <typename scalar_t>
double row_length(const scalar_t* data, int64_t n, int64_t stride) {
  // Four sums take elements by position mod 4, leftovers go into the first: n = 6 is one block of
  // 4, then two more into partial[0]. `stride` counts elements.
  double partial[4] = {0.0, 0.0, 0.0, 0.0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double v = static_cast<double>(data[(i + k) * stride]);
      partial[k] += v * v;
    }
  }
  for (; i < n; ++i) {
    const double v = static_cast<double>(data[i * stride]);
    partial[0] += v * v;
  }
  return std::sqrt((partial[0] + partial[1]) + (partial[2] + partial[3]));
}

// The length cap of carried_next on tensors in host memory, read where they lie. Returns `state`
// itself when no row is over its cap.
at::Tensor length_capped_in_place(const at::Tensor& state, const at::Tensor& start, const at::Tensor& input) {
  const int64_t B = state.size(0), S = state.size(1), T = input.size(1);
  std::vector<double> scale(static_cast<size_t>(B), 1.0);
  std::atomic<bool> over{false};
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, state.scalar_type(), "length_capped", [&] {
    const scalar_t* x = state.data_ptr<scalar_t>();
    const scalar_t* s0 = start.data_ptr<scalar_t>();
    const scalar_t* in = input.data_ptr<scalar_t>();
    // A single start or input row serves the whole batch through a zero row stride.
    const int64_t s0_row = start.size(0) == 1 ? 0 : start.stride(0);
    const int64_t in_row = input.size(0) == 1 ? 0 : input.stride(0);
    // About 2^15 values a thread, as the scan splits its rows.
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, T * S));
    // Each thread writes only the scale entries of its own rows; `over` is atomic because any of
    // them may set it.
    at::parallel_for(0, B, grain, [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b) {
        double cap = row_length(s0 + b * s0_row, S, start.stride(1));
        for (int64_t t = 0; t < T; ++t) {
          cap = std::max(cap, row_length(in + b * in_row + t * input.stride(1), S, input.stride(2)));
        }
        const double length = row_length(x + b * state.stride(0), S, state.stride(1));
        // A non-finite row is carried_next's to replace; a non-finite cap holds nothing back.
        if (std::isfinite(length) && length > cap) {
          scale[static_cast<size_t>(b)] = cap / length;
          over = true;
        }
      }
    });
  });
  if (!over) return state;
  // A contiguous copy, so element j of row b lies at b * S + j; rows whose scale stayed 1.0 are
  // left as they are.
  at::Tensor capped = state.clone(at::MemoryFormat::Contiguous);
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, capped.scalar_type(), "length_capped", [&] {
    scalar_t* x = capped.data_ptr<scalar_t>();
    for (int64_t b = 0; b < B; ++b) {
      const double f = scale[static_cast<size_t>(b)];
      if (f == 1.0) continue;
      for (int64_t j = 0; j < S; ++j) x[b * S + j] = static_cast<scalar_t>(static_cast<double>(x[b * S + j]) * f);
    }
  });
  return capped;
}
}  // namespace

// Caps the length of each state row by its inputs' lengths (see length_capped_in_place), then
// gives the result to carried_next(next, start) for the finite-row rule. Shapes that do not fit,
// or a non-floating state, skip the cap.
at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start, const at::Tensor& input) {
  at::NoGradGuard no_grad;
  const at::Tensor state = next.detach();
  const bool fits = state.dim() == 2 && start.dim() == 2 && input.dim() == 3 && input.size(1) > 0 &&
                    start.size(1) == state.size(1) && input.size(2) == state.size(1) &&
                    (start.size(0) == 1 || start.size(0) == state.size(0)) &&
                    (input.size(0) == 1 || input.size(0) == state.size(0));
  if (!fits || !at::isFloatingType(state.scalar_type())) return carried_next(state, start);
  const at::ScalarType dtype = state.scalar_type();
  // The host path needs all three readable in place and of one dtype.
  if (readable_in_place(state) && readable_in_place(start) && readable_in_place(input) &&
      start.scalar_type() == dtype && input.scalar_type() == dtype) {
    return carried_next(length_capped_in_place(state, start, input), start);
  }
  // Elsewhere the same in tensor operations, the lengths in double precision.
  const std::vector<int64_t> last{-1}, sequence{1};
  // The state is scaled in double precision and cast back to its dtype only at the end.
  const at::Tensor x = state.to(at::kDouble);
  const at::Tensor start_length =
      at::linalg_vector_norm(start.detach().to(state.device(), at::kDouble), 2, last, true, c10::nullopt);
  // Input lengths for each time step, [B or 1, T], reduced by their maximum over time to [B or 1,
  // 1].
  const at::Tensor input_length = at::amax(
      at::linalg_vector_norm(input.detach().to(state.device(), at::kDouble), 2, last, false, c10::nullopt),
      sequence, true);
  const at::Tensor cap = at::maximum(start_length, input_length);
  const at::Tensor length = at::linalg_vector_norm(x, 2, last, true, c10::nullopt);
  // A non-finite length is never scaled here, and a nan cap compares false, so it holds nothing
  // back.
  const at::Tensor over = at::logical_and(at::isfinite(length), length > cap);
  // cap / length is computed for every row, but `where` keeps it only for rows over the cap.
  const at::Tensor capped = at::where(over, (x * (cap / length)).to(dtype), state);
  return carried_next(capped, start);
}

void check_has_first_step(c10::IntArrayRef chunk) {
  // Only the second dimension is checked, the time steps; a shape of fewer than two dimensions
  // passes.
  if (chunk.size() >= 2 && chunk[1] == 0) {
    raise(PyExc_IndexError, "a chunk of length 0 has no first time step to score (input of shape " +
                                c10::str(chunk) + ")");
  }
}

bool set_on_instance(const py::handle& obj, const char* name) {
  // Reads the instance's __dict__ attribute, which a class may override; an object without one, or
  // with a non-dict, holds nothing.
  py::object dict = getattr_or_none(obj, "__dict__");
  if (!PyDict_Check(dict.ptr())) return false;
  // An entry counts even when its value is None.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value != nullptr;
}

bool resolves_to(const py::handle& obj, const char* name, const py::handle& function) {
  if (set_on_instance(obj, name)) return false;
  // Compares the raw class entry with `function`, so an entry wrapped in another descriptor (e.g.
  // staticmethod) does not match its function.
  PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), interned(name).ptr());  // borrowed, no error set
  return found == function.ptr();
}

void OwnMethod::keep(const py::object& cls, const char* name, const py::object& function) {
  name_ = name;
  // The references to the class and the function are released into raw pointers and never given
  // back.
  cls_ = py::object(cls).release().ptr();
  function_ = py::object(function).release().ptr();
  // The name is kept in a heap string that is never freed.
  profile_name_ = new std::string(runtime::qualname_in(cls, name));
}

bool is_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  // Exactly zero-dimensional: a tensor of shape [1] does not count.
  return t.defined() && t.dim() == 0 && t.scalar_type() == dtype && readable_in_place(t);
}

bool is_writable_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  // Writing behind autograd's back is refused for a tensor that requires grad, and an inference
  // tensor cannot be modified outside inference mode.
  return is_host_scalar(t, dtype) && !t.requires_grad() && !t.is_inference();
}

double scalar_to_double(const at::Tensor& t) {
  // Any single-element shape qualifies here; the four floating dtypes are read directly.
  if (t.defined() && t.numel() == 1 && readable_in_place(t)) {
    switch (t.scalar_type()) {
      case at::kFloat: return *static_cast<const float*>(t.data_ptr());
      case at::kDouble: return *static_cast<const double*>(t.data_ptr());
      case at::kHalf: return static_cast<double>(*static_cast<const at::Half*>(t.data_ptr()));
      case at::kBFloat16: return static_cast<double>(*static_cast<const at::BFloat16*>(t.data_ptr()));
      default: break;
    }
  }
  // Integer, bool, device or otherwise unreadable tensors go through item(), which also raises
  // when there is not exactly one element.
  return t.item<double>();
}

int64_t scalar_to_int(const at::Tensor& t) {
  // Only a host zero-dimensional int64 is read directly; every other case goes through item().
  if (is_host_scalar(t, at::kLong)) return *static_cast<const int64_t*>(t.data_ptr());
  return t.item<int64_t>();
}

namespace {
// One element of `dtype` in host memory that an in-place operation could write: its address is the
// data pointer's, whatever the shape.
bool writable_single(const at::Tensor& t, at::ScalarType dtype) {
  // Any shape with one element, [1, 1] included: the data pointer is that element's address.
  return t.defined() && t.numel() == 1 && t.scalar_type() == dtype && readable_in_place(t) && !t.requires_grad() &&
         !t.is_inference();
}
}  // namespace

// A double target takes the value as it is. A float target is written directly for nan, inf and
// any finite value within float's range; a finite value beyond it (1e39, say) goes to fill_ and
// the library's own handling.
void fill_scalar(const at::Tensor& t, double value) {
  if (writable_single(t, at::kDouble)) {
    *static_cast<double*>(t.data_ptr()) = value;
  } else if (writable_single(t, at::kFloat) &&
             (!std::isfinite(value) || std::abs(value) <= std::numeric_limits<float>::max())) {
    *static_cast<float*>(t.data_ptr()) = static_cast<float>(value);
  } else {
    // A copy of the handle, needed to call the non-const fill_; it writes the same tensor.
    at::Tensor(t).fill_(value);
    return;
  }
  mark_written(t);
}

// The integer version also writes float and double targets directly; a float rounds large values,
// 2^24 + 1 becoming 2^24.
void fill_scalar(const at::Tensor& t, int64_t value) {
  if (writable_single(t, at::kLong)) {
    *static_cast<int64_t*>(t.data_ptr()) = value;
  } else if (writable_single(t, at::kFloat)) {
    *static_cast<float*>(t.data_ptr()) = static_cast<float>(value);
  } else if (writable_single(t, at::kDouble)) {
    *static_cast<double*>(t.data_ptr()) = static_cast<double>(value);
  } else {
    at::Tensor(t).fill_(value);
    return;
  }
  mark_written(t);
}

at::Tensor number_like(const at::Tensor& like, double value) {
  // No device is given, so the tensor goes on the default device, not necessarily on `like`'s.
  at::Tensor number = at::empty({}, at::TensorOptions().dtype(like.scalar_type()));
  fill_scalar(number, value);
  return number;
}

// True when the byte ranges [data, data + numel * element_size) of the two tensors overlap.
// Example: a at address 100 with 8 bytes and b at 104 with 4 overlap, since 100 < 108 and 104 <
// 108. An empty tensor has a zero-length range and never overlaps.
bool shares_memory(const at::Tensor& a, const at::Tensor& b) {
  const char* pa = static_cast<const char*>(a.data_ptr());
  const char* pb = static_cast<const char*>(b.data_ptr());
  const int64_t na = static_cast<int64_t>(a.numel() * a.element_size());
  const int64_t nb = static_cast<int64_t>(b.numel() * b.element_size());
  return pa < pb + nb && pb < pa + na;
}

void check_block_call(const py::object& block, const py::object& x, const py::object& state, bool with_logits) {
  // A forward_with_diagnostics stored on the instance means the call is not the one the check
  // covers.
  if (set_on_instance(block, "forward_with_diagnostics")) return;  // not the forward the check describes
  py::object check = getattr_or_none(block, "_check_forward");
  if (check.is_none()) return;
  // The block's own check runs with the call's arguments; any error it raises propagates to the
  // caller.
  check(x, state, py::bool_(with_logits));
}

// Registers one buffer for each spec, in order: the spec's dtype, with Default following torch's
// default dtype, and a shape that is zero-dimensional unless Vector ([width]) or Matrix ([width,
// width]).
void register_buffers(const py::handle& self, const BufferSpec* specs, size_t count, int64_t width) {
  const at::ScalarType float_type = default_dtype();
  for (size_t i = 0; i < count; ++i) {
    const BufferSpec& s = specs[i];
    at::ScalarType dtype = float_type;
    switch (s.dtype) {
      case DType::Default: dtype = float_type; break;
      case DType::Float32: dtype = at::kFloat; break;
      case DType::Int64: dtype = at::kLong; break;
      case DType::Int32: dtype = at::kInt; break;
    }
    std::vector<int64_t> shape;
    if (s.shape == Shape::Vector) shape = {width};
    if (s.shape == Shape::Matrix) shape = {width, width};
    auto options = at::TensorOptions().dtype(dtype);
    // Integer buffers take the initial value truncated toward zero: 1.9 fills an Int64 buffer with
    // 1.
    at::Tensor t = (s.dtype == DType::Int64 || s.dtype == DType::Int32)
                       ? at::full(shape, static_cast<int64_t>(s.initial), options)
                       : at::full(shape, s.initial, options);
    register_buffer(self, s.name, t, s.persistent);
  }
}

at::Tensor BufferView::get(size_t index) const {
  // Read straight from the buffers dictionary; a missing entry or a non-tensor (such as None) is
  // an AttributeError.
  PyObject* value = PyDict_GetItemWithError(buffers_.ptr(), interned(specs_[index].name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  if (!value || !THPVariable_Check(value)) {
    PyErr_Format(PyExc_AttributeError, "buffer '%.200s' is missing", specs_[index].name);
    throw py::error_already_set();
  }
  return THPVariable_Unpack(value);
}

py::object BufferView::object(size_t index) const {
  PyObject* value = PyDict_GetItemWithError(buffers_.ptr(), interned(specs_[index].name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  // Unlike get(), any value is returned, None included; only a missing entry raises.
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "buffer '%.200s' is missing", specs_[index].name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace kestrel
