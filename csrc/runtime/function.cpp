// The function type of the runtime: what def_method and def_function make.
//
// Builtin functions can carry neither attributes (TorchScript's export mark, __signature__) nor
// annotations, and a builtin behind a class attribute binds only through instancemethod. An
// object of this type wraps the pybind11 function, binds to an instance as a Python function does
// and answers inspect from its declaration: parameter names, defaults and annotations, built on
// the first request.
//
// Bound to an instance it gives a method of the runtime's own type (silver_kestrel.cpp_method),
// which behaves as a bound Python method (__func__, __self__, the function's attributes, a
// signature without `self`, equality, pickling by getattr) but is no types.MethodType: tools that
// take a bound method for Python code read its __code__ and step into it. torch.compile is one:
// it treats these methods as the opaque calls they are, and runs them as they are between graphs.
#include "runtime/runtime.h"

#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>
#include <pybind11/eval.h>
#include <structmember.h>

#include <cstddef>
#include <cstring>

namespace kestrel::runtime {
namespace {

#if PY_VERSION_HEX >= 0x030C0000
constexpr int kMemberObject = Py_T_OBJECT_EX;
constexpr int kMemberSize = Py_T_PYSSIZET;
constexpr int kMemberReadOnly = Py_READONLY;
#else
constexpr int kMemberObject = T_OBJECT_EX;
constexpr int kMemberSize = T_PYSSIZET;
constexpr int kMemberReadOnly = READONLY;
#endif

struct FunctionObject {
  PyObject_HEAD
  PyObject* wrapped;      // the pybind11 function that binds and converts the arguments
  PyObject* dict;         // __name__, __qualname__, __module__, __doc__ and whatever is set
  PyObject* signature;    // inspect.Signature, once requested
  Declaration* declaration;
  std::string* profile_name;  // the qualified name under which the profiler records a call
  bool reads_model;       // a method that reads its instance's tensors (see call)
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The methods that Python's object protocol and torch's module machinery call, which hold for a
// model whatever its tensors are: construction and pickling (dunder methods), conversion (_apply,
// which gives ordinary tensors) and the mode switch (train).
bool machinery_method(const char* name) {
  const size_t n = std::strlen(name);
  const bool dunder = n > 4 && std::strncmp(name, "__", 2) == 0 && std::strcmp(name + n - 2, "__") == 0;
  return dunder || std::strcmp(name, "_apply") == 0 || std::strcmp(name, "train") == 0;
}

// What the outermost call of the package's functions on this thread chose; the calls it makes
// through the interpreter (module calls, methods called through the instance) run as it does.
struct OutermostCall {
  bool running = false;
  bool inference = false;  // it runs under inference mode
};
thread_local OutermostCall t_outermost;

// Marks the thread as running an outermost call for the call's life.
class Outermost {
 public:
  explicit Outermost(bool inference) { t_outermost = OutermostCall{true, inference}; }
  ~Outermost() { t_outermost = OutermostCall{}; }
  Outermost(const Outermost&) = delete;
  Outermost& operator=(const Outermost&) = delete;
};

PyObject* call_without_inference_mode(FunctionObject* f, PyObject* args, PyObject* kwargs) {
  c10::InferenceMode off(/*enabled=*/false);
  at::NoGradGuard no_grad;
  return PyObject_Call(f->wrapped, args, kwargs);
}

// For a method that reads its instance's tensors, called on an nn.Module: the qualified name of
// an inference tensor that the module's tree holds, else empty. Sets a Python error and returns
// false when the registries cannot be read.
bool inference_tensor_of_instance(FunctionObject* f, PyObject* args, std::string& name) {
  if (!f->reads_model || PyTuple_GET_SIZE(args) == 0) return true;
  PyObject* instance = PyTuple_GET_ITEM(args, 0);
  try {
    name = first_inference_tensor(instance);
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
  return false;
}

// Under torch's profiler every call is a range named after the function, so a profile shows which
// method its tensor operations belong to; otherwise the guard costs a flag test.
//
// Under inference mode a call runs as it would under no_grad: the modules keep tensors from call
// to call (the carried state, engrams, the joint basis, replaced buffers), and an inference tensor
// kept so could never take part in a later training step. Nothing is recorded either way.
//
// A model copied or loaded under inference mode holds inference tensors (so does one whose own
// modules torch's conversion converted there; the package's modules convert through
// convert_module, which gives ordinary tensors), which only inference mode lets a call update in
// place. The outermost call of a method on such a module
// therefore keeps inference mode on (what the call keeps is then an inference tensor like the rest
// of the model), and outside inference mode it is refused before it runs. Whether the module's
// tree holds one is read at each outermost call, before anything else.
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  FunctionObject* f = as_function(self);
  RECORD_FUNCTION(*f->profile_name, std::vector<c10::IValue>());
  const bool inference = c10::InferenceMode::is_enabled();
  if (t_outermost.running) {
    if (inference && !t_outermost.inference) return call_without_inference_mode(f, args, kwargs);
    return PyObject_Call(f->wrapped, args, kwargs);
  }
  std::string held;
  if (!inference_tensor_of_instance(f, args, held)) return nullptr;
  if (!held.empty() && !inference) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s holds tensors made under torch.inference_mode() (a copy, load or conversion made there), "
                 "such as '%s', which may not be updated or saved for backward outside inference mode: call "
                 "it under torch.inference_mode(), or copy, load or convert the model outside inference mode",
                 Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name, held.c_str());
    return nullptr;
  }
  Outermost outermost(inference && !held.empty());
  if (inference && held.empty()) return call_without_inference_mode(f, args, kwargs);
  return PyObject_Call(f->wrapped, args, kwargs);
}

// --- bound methods --------------------------------------------------------------------------

struct MethodObject {
  PyObject_HEAD
  PyObject* function;  // an object of the function type
  PyObject* self;      // the instance it is bound to
  vectorcallfunc vectorcall;
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

// The function's own call with the instance first: its profiler range and inference-mode rule
// apply as they do to a call through the class. Called by vectorcall, a method builds the one
// argument tuple (and keyword dict) that the pybind11 function takes, as a call through a bound
// Python method did.
PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  MethodObject* m = as_method(self);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  PyObject* positional = PyTuple_New(n + 1);
  if (!positional) return nullptr;
  Py_INCREF(m->self);
  PyTuple_SET_ITEM(positional, 0, m->self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(positional, i + 1, args[i]);
  }
  PyObject* keywords = nullptr;
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    keywords = PyDict_New();
    for (Py_ssize_t i = 0; keywords && i < PyTuple_GET_SIZE(kwnames); ++i) {
      if (PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) Py_CLEAR(keywords);
    }
    if (!keywords) {
      Py_DECREF(positional);
      return nullptr;
    }
  }
  PyObject* result = call(m->function, positional, keywords);
  Py_DECREF(positional);
  Py_XDECREF(keywords);
  return result;
}

bool is_name(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// As a bound Python method reads attributes: those of the method type (__func__, __self__,
// __signature__, __reduce__, the object protocol), then the function's. The type's own __doc__
// and __module__ describe the type; a method answers with its function's.
PyObject* method_getattro(PyObject* self, PyObject* name) {
  if (!is_name(name, "__doc__") && !is_name(name, "__module__")) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
  }
  return PyObject_GetAttr(as_method(self)->function, name);
}

PyObject* method_repr(PyObject* self) {
  PyObject* qualname = PyObject_GetAttrString(as_method(self)->function, "__qualname__");
  if (!qualname) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<bound method %S of %R>", qualname, as_method(self)->self);
  Py_DECREF(qualname);
  return r;
}

// Equal when bound to the same instance from the same function, as bound Python methods are.
PyObject* method_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != Py_TYPE(a)) Py_RETURN_NOTIMPLEMENTED;
  const bool same = as_method(a)->function == as_method(b)->function && as_method(a)->self == as_method(b)->self;
  return PyBool_FromLong((op == Py_EQ) == same);
}

Py_hash_t method_hash(PyObject* self) {
  // The instance by identity (its own __hash__ may be missing or costly), the function by hash.
  Py_hash_t f = PyObject_Hash(as_method(self)->function);
  if (f == -1) return -1;
  const size_t p = reinterpret_cast<size_t>(as_method(self)->self);
  Py_hash_t h = static_cast<Py_hash_t>((p >> 4) | (p << (8 * sizeof(size_t) - 4))) ^ f;
  return h == -1 ? -2 : h;
}

// The function's signature without its first parameter, `self`.
PyObject* method_signature(PyObject* self, void*) {
  try {
    py::object signature = py::handle(as_method(self)->function).attr("__signature__");
    py::list parameters(signature.attr("parameters").attr("values")());
    if (parameters.empty()) throw py::value_error("invalid method signature");
    return signature.attr("replace")(py::arg("parameters") = parameters[py::slice(1, parameters.size(), 1)])
        .release()
        .ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// Pickled as a bound Python method is: the attribute of the pickled instance.
PyObject* method_reduce(PyObject* self, PyObject*) {
  try {
    py::object name = py::handle(as_method(self)->function).attr("__name__");
    py::object getattr = py::module_::import("builtins").attr("getattr");
    return py::make_tuple(getattr, py::make_tuple(py::handle(as_method(self)->self), name)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_method(self)->function);
  Py_VISIT(as_method(self)->self);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->function);
  Py_CLEAR(as_method(self)->self);
  return 0;
}

void method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef method_members[] = {
    {const_cast<char*>("__func__"), kMemberObject, offsetof(MethodObject, function), kMemberReadOnly, nullptr},
    {const_cast<char*>("__self__"), kMemberObject, offsetof(MethodObject, self), kMemberReadOnly, nullptr},
    {const_cast<char*>("__vectorcalloffset__"), kMemberSize, offsetof(MethodObject, vectorcall), kMemberReadOnly,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef method_getset[] = {{const_cast<char*>("__signature__"), method_signature, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef method_methods[] = {{"__reduce__", method_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyTypeObject* method_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
      {Py_tp_getattro, reinterpret_cast<void*>(&method_getattro)},
      {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&method_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(&method_hash)},
      {Py_tp_traverse, reinterpret_cast<void*>(&method_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&method_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&method_dealloc)},
      {Py_tp_members, method_members},
      {Py_tp_getset, method_getset},
      {Py_tp_methods, method_methods},
      {Py_tp_doc, const_cast<char*>("A method of the package, made from C++, bound to an instance.")},
      {0, nullptr}};
  static PyType_Spec spec = {"silver_kestrel.cpp_method", sizeof(MethodObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) throw py::error_already_set();
  return type;
}

PyObject* bind(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  PyTypeObject* type = method_type();  // made with the function type
  PyObject* method = type->tp_alloc(type, 0);
  if (!method) return nullptr;
  Py_INCREF(self);
  Py_INCREF(obj);
  as_method(method)->function = self;
  as_method(method)->self = obj;
  as_method(method)->vectorcall = method_vectorcall;
  return method;
}

// --- functions ------------------------------------------------------------------------------

PyObject* repr(PyObject* self) {
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (!qualname) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<function %S>", qualname);
  Py_DECREF(qualname);
  return r;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->wrapped);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->wrapped);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  delete as_function(self)->declaration;
  delete as_function(self)->profile_name;
  type->tp_free(self);
  Py_DECREF(type);
}

// An annotation: the expression evaluated in the defining module's namespace and a few names of
// the tensor library and typing; an expression that does not evaluate stays text.
py::object annotation(const char* text, const py::dict& globals, const py::dict& locals) {
  try {
    return py::eval(text, globals, locals);
  } catch (py::error_already_set& e) {
    if (!is_ordinary_error(e)) throw;
    return py::str(text);
  }
}

py::object build_signature(PyObject* self) {
  FunctionObject* f = as_function(self);
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object empty = parameter.attr("empty");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");

  py::dict globals;
  py::object module_name = py::reinterpret_borrow<py::dict>(f->dict).attr("get")("__module__");
  py::object modules = py::module_::import("sys").attr("modules");
  py::object module = module_name.is_none() ? py::object(py::none()) : modules.attr("get")(module_name);
  if (!module.is_none()) globals = module.attr("__dict__");
  py::dict locals;
  py::module_ torch = py::module_::import("torch");
  locals["torch"] = torch;
  locals["Tensor"] = torch.attr("Tensor");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union"})
    locals[name] = typing_attr(name);

  py::list parameters;
  for (const Parameter& p : f->declaration->parameters) {
    py::object ann = p.annotation ? annotation(p.annotation, globals, locals) : empty;
    py::object value = p.default_value ? p.default_value : empty;
    parameters.append(parameter(py::str(p.name), kind, py::arg("default") = value, py::arg("annotation") = ann));
  }
  py::object result = f->declaration->returns ? annotation(f->declaration->returns, globals, locals) : empty;
  return inspect.attr("Signature")(parameters, py::arg("return_annotation") = result);
}

PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (!f->signature) {
    try {
      f->signature = build_signature(self).release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }
  Py_INCREF(f->signature);
  return f->signature;
}

// What a Python function's __annotations__ would hold: annotated parameters, then "return".
PyObject* get_annotations(PyObject* self, void*) {
  try {
    auto signature = py::reinterpret_steal<py::object>(get_signature(self, nullptr));
    if (!signature) throw py::error_already_set();
    py::object empty = py::module_::import("inspect").attr("Parameter").attr("empty");
    py::dict annotations;
    for (py::handle p : signature.attr("parameters").attr("values")()) {
      py::object ann = p.attr("annotation");
      if (!ann.is(empty)) annotations[p.attr("name")] = ann;
    }
    py::object result = signature.attr("return_annotation");
    if (!result.is(empty)) annotations["return"] = result;
    return annotations.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// Pickled by reference, as Python functions are: the qualified name in its module.
PyObject* reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMemberDef members[] = {
    {const_cast<char*>("__wrapped__"), kMemberObject, offsetof(FunctionObject, wrapped), kMemberReadOnly, nullptr},
    {const_cast<char*>("__dictoffset__"), kMemberSize, offsetof(FunctionObject, dict), kMemberReadOnly, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef getset[] = {
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {const_cast<char*>("__signature__"), get_signature, nullptr, nullptr, nullptr},
    {const_cast<char*>("__annotations__"), get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  method_type();
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(&call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(&bind)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("A function or method of the package, made from C++.")},
      {0, nullptr}};
  static PyType_Spec spec = {"silver_kestrel.cpp_function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) throw py::error_already_set();
  return type;
}

}  // namespace

std::string qualname_in(const py::object& cls, const char* name) {
  return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

py::object make_function(py::cpp_function fn, const char* name, const std::string& qualname,
                         const py::object& module_name, const char* doc, Declaration declaration,
                         bool method) {
  PyTypeObject* type = function_type();
  auto self = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!self) throw py::error_already_set();
  FunctionObject* f = as_function(self.ptr());
  f->declaration = new Declaration(std::move(declaration));
  f->profile_name = new std::string(qualname);
  f->reads_model = method && !machinery_method(name);
  f->wrapped = fn.release().ptr();
  py::dict dict;
  dict["__name__"] = py::str(name);
  dict["__qualname__"] = py::str(qualname);
  dict["__module__"] = module_name;
  dict["__doc__"] = doc && *doc ? py::object(py::str(doc)) : py::object(py::none());
  f->dict = dict.release().ptr();
  return self;
}

}  // namespace kestrel::runtime

namespace kestrel {

void mark_exported(const py::object& cls, const char* name) {
  py::object fn = cls.attr("__dict__")[name];
  py::module_::import("torch.jit").attr("export")(fn);
}

}  // namespace kestrel
