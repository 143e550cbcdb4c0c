// Module access: registries, children, attributes and own methods.
#include "runtime/buffer_access.h"

#include <c10/core/InferenceMode.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Tensors and registries

PyObject* registry_entry(PyObject* dict, const char* name) {
  PyObject* value = dict && PyDict_Check(dict) ? PyDict_GetItemWithError(dict, interned(name).ptr()) : nullptr;
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

namespace {

// torch.nn.Module, found once.
PyTypeObject* module_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(nn_module().release().ptr());
  return type;
}

// The walk over a module's tree that the searches below take: each module's own parameters and
// buffers, in that order, then (with `recurse`) its children, a module reached twice (registered
// under two names, or shared) at its first place only. Reads the registries' dictionaries as they
// are. visit(registry, key, tensor, is_parameter) is called for each tensor they hold and returns
// true to stop the walk there, which path() then names; it may put a new value under the key it
// is given (that leaves the registry's iteration valid).
class RegistryWalk {
 public:
  template <typename Visit>
  bool run(PyObject* module, bool recurse, Visit&& visit) {
    if (!seen_.insert(module).second) return false;
    const py::object own_dict = instance_dictionary(module);
    PyObject* own = own_dict.ptr();
    if (!PyDict_Check(own)) return false;  // no registries
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (const char* registry : {"_parameters", "_buffers"}) {
      PyObject* tensors = registry_entry(own, registry);
      if (!tensors || !PyDict_Check(tensors)) continue;
      for (pos = 0; PyDict_Next(tensors, &pos, &key, &value);) {
        if (!THPVariable_Check(value)) continue;  // None
        if (visit(tensors, key, value, registry[1] == 'p')) {
          path_.push_back(key);
          return true;
        }
      }
    }
    if (!recurse) return false;
    PyObject* children = registry_entry(own, "_modules");
    if (!children || !PyDict_Check(children)) return false;
    for (pos = 0; PyDict_Next(children, &pos, &key, &value);) {
      if (!PyObject_TypeCheck(value, module_type())) continue;  // None
      path_.push_back(key);
      if (run(value, true, visit)) return true;
      path_.pop_back();
    }
    return false;
  }

  std::string path() const {
    std::string name;
    for (PyObject* key : path_) {
      if (!name.empty()) name += '.';
      name += py::str(key).cast<std::string>();
    }
    return name;
  }

 private:
  std::unordered_set<PyObject*> seen_;
  std::vector<PyObject*> path_;  // registry keys from the root down (borrowed: the registries hold them)
};
}  // namespace

std::string first_inference_tensor(const py::handle& obj) {
  if (!PyObject_TypeCheck(obj.ptr(), module_type())) return std::string();
  RegistryWalk walk;
  const bool found = walk.run(obj.ptr(), /*recurse=*/true, [](PyObject*, PyObject*, PyObject* tensor, bool) {
    return THPVariable_Unpack(tensor).is_inference();
  });
  return found ? walk.path() : std::string();
}

py::object registered_parameter(const py::handle& module, const char* name) {
  const py::object own = instance_dictionary(module);
  PyObject* parameters = PyDict_Check(own.ptr()) ? registry_entry(own.ptr(), "_parameters") : nullptr;
  PyObject* found = registry_entry(parameters, name);
  return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

py::object ordinary(const py::object& value) {
  if (!is_tensor(value) || c10::InferenceMode::is_enabled()) return value;
  const at::Tensor t = from_py(value);
  if (!t.is_inference()) return value;
  at::NoGradGuard no_grad;
  return to_py(t.clone());
}

namespace {

// convert_module's first step: each inference tensor in the registries of a module (and of its
// descendants) replaced by an ordinary copy, one copy for each tensor object however many places
// hold it (a head tied to its embedding stays tied). Runs outside inference mode.
class OrdinaryCopies {
 public:
  void replace_in(PyObject* module, bool recurse) {
    RegistryWalk().run(module, recurse, [this](PyObject* registry, PyObject* key, PyObject* tensor, bool parameter) {
      if (THPVariable_Unpack(tensor).is_inference()) {
        const py::object copy = copy_of(tensor, parameter);
        if (PyDict_SetItem(registry, key, copy.ptr()) < 0) throw py::error_already_set();
      }
      return false;
    });
  }

 private:
  py::object copy_of(PyObject* value, bool parameter) {
    const auto found = copies_.find(value);
    if (found != copies_.end()) return found->second.second;
    const at::Tensor t = THPVariable_Unpack(value);
    at::NoGradGuard no_grad;
    py::object copy = to_py(t.clone());
    if (parameter) {
      static const py::object parameter_type = py::module_::import("torch.nn").attr("Parameter");
      copy = parameter_type(copy, py::bool_(t.requires_grad()));
      const at::Tensor grad = t.grad();
      if (grad.defined()) from_py(copy).mutable_grad() = grad.is_inference() ? grad.clone() : grad;
    }
    // The original is held beside its copy, so that its address stays its own during the walk.
    copies_.emplace(value, std::make_pair(py::reinterpret_borrow<py::object>(value), copy));
    return copy;
  }

  std::unordered_map<PyObject*, std::pair<py::object, py::object>> copies_;
};

}  // namespace

void convert_module(const py::handle& module, const py::object& fn, const py::args& args,
                    const py::kwargs& kwargs) {
  c10::InferenceMode off(/*enabled=*/false);
  if (PyObject_TypeCheck(module.ptr(), module_type())) {
    // nn.Module._apply(fn, recurse=True) in torch 2.x.
    const py::object recurse = args.size() > 0           ? py::object(args[0])
                               : kwargs.contains("recurse") ? py::object(kwargs["recurse"])
                                                            : py::object(py::bool_(true));
    const int deep = PyObject_IsTrue(recurse.ptr());
    if (deep < 0) throw py::error_already_set();
    OrdinaryCopies().replace_in(module.ptr(), deep == 1);
  }
  nn_module().attr("_apply")(module, fn, *args, **kwargs);
}

void def_conversion(const py::object& cls) {
  def_method(cls, "_apply", [](py::object self, py::object fn, py::args args, py::kwargs kwargs) {
        convert_module(self, fn, args, kwargs);
        return self;
      }, "nn.Module._apply, outside inference mode and on ordinary copies of what was made under it.",
      py::arg("fn"));
}

at::Tensor buffer(const py::handle& self, const char* name) { return InstanceReading(self).buffer(name); }

at::Tensor parameter(const py::handle& self, const char* name) { return InstanceReading(self).parameter(name); }

py::object child(const py::handle& self, const char* name) { return InstanceReading(self).child(name); }

py::object module_attr(const py::handle& self, const char* name) { return self.attr(interned(name)); }

py::object module_attr_or_none(const py::handle& self, const char* name) { return getattr_or_none(self, name); }

std::vector<std::pair<py::str, at::Tensor>> own_buffers(const py::handle& self) {
  std::vector<std::pair<py::str, at::Tensor>> result;
  for (py::handle item : self.attr(interned("named_buffers"))(py::arg("recurse") = false)) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!is_tensor(pair[1])) continue;
    result.emplace_back(py::str(pair[0]), from_py(pair[1]));
  }
  return result;
}

namespace {
// The module's registry `registry` as its instance dictionary holds it, else self.<registry>.
py::object own_registry(const py::handle& self, const char* registry) {
  const py::object own = instance_dictionary(self);
  if (PyObject* dict = PyDict_Check(own.ptr()) ? registry_entry(own.ptr(), registry) : nullptr) {
    return py::reinterpret_borrow<py::object>(dict);
  }
  return self.attr(interned(registry));
}

bool holds_buffer(const py::handle& self, const py::str& name) {
  const py::object dict = own_registry(self, "_buffers");
  const int found = PySequence_Contains(dict.ptr(), name.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}
}  // namespace

py::object buffer_or_none(const py::handle& self, const py::str& name) {
  if (!holds_buffer(self, name)) return py::none();
  py::object value = self.attr(name);
  return is_tensor(value) ? value : py::none();
}

void set_buffer(const py::handle& self, const py::str& name, const at::Tensor& t) {
  if (!holds_buffer(self, name)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no buffer '%U' to put a value in",
                 Py_TYPE(self.ptr())->tp_name, name.ptr());
    throw py::error_already_set();
  }
  if (PyObject_SetAttr(self.ptr(), name.ptr(), to_py(t).ptr()) < 0) throw py::error_already_set();
}

at::Device construction_device() {
  return from_py(py::module_::import("torch").attr("empty")(0)).device();
}

namespace {
// register_buffer(name, t, persistent=...) on a tensor made on the construction device already.
void register_made_buffer(const py::handle& self, const char* name, const at::Tensor& t, bool persistent) {
  self.attr("register_buffer")(py::str(name), to_py(t), py::arg("persistent") = persistent);
}
}  // namespace

void register_buffer(const py::handle& self, const char* name, const at::Tensor& t, bool persistent) {
  register_made_buffer(self, name, converted(t, construction_device()), persistent);
}

void register_parameter(const py::handle& self, const char* name, const at::Tensor& t) {
  py::object param = py::module_::import("torch.nn").attr("Parameter")(to_py(converted(t, construction_device())));
  set_attr(self, name, param);
}

void set_attr_as_given(const py::handle& self, const char* name, const py::object& value) {
  if (PyObject_SetAttr(self.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

namespace {
// The floating tensor kept under `name` in one of `dicts` (a module's buffers, then its instance
// dictionary), or a null handle when none is kept there.
py::handle kept_floating_tensor(std::initializer_list<PyObject*> dicts, const char* name) {
  for (PyObject* dict : dicts) {
    if (!dict || !PyDict_Check(dict)) continue;
    PyObject* held = PyDict_GetItemWithError(dict, interned(name).ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (held && THPVariable_Check(held) && at::isFloatingType(THPVariable_Unpack(held).scalar_type())) return held;
  }
  return py::handle();
}

// The floating tensor `self` keeps under `name` (a buffer or a plain attribute), or a null handle
// when it keeps none there.
py::handle kept_floating_tensor(const py::handle& self, const char* name) {
  const py::object own = instance_dictionary(self);
  if (!PyDict_Check(own.ptr())) return py::handle();
  return kept_floating_tensor({registry_entry(own.ptr(), "_buffers"), own.ptr()}, name);
}

// set_attr, given what `self` keeps under `name`.
void set_attr_over(const py::handle& self, const char* name, const py::object& value, const py::handle& kept) {
  if (!kept) return set_attr_as_given(self, name, value);
  const at::ScalarType given = from_py(value).scalar_type();
  if (given == from_py(kept).scalar_type() || !at::isFloatingType(given) ||
      py::isinstance(value, py::module_::import("torch.nn").attr("Parameter"))) {
    return set_attr_as_given(self, name, value);
  }
  // value.to(kept.dtype): a tensor subclass converts itself as it would in Python.
  set_attr_as_given(self, name, value.attr(interned("to"))(kept.attr(interned("dtype"))));
}
}  // namespace

void set_attr(const py::handle& self, const char* name, const py::object& value) {
  set_attr_over(self, name, value, is_tensor(value) ? kept_floating_tensor(self, name) : py::handle());
}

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
    for (const py::handle key : py::list(buffers.attr("keys")())) widen(key);
  }
  for (const char* name : names) widen(py::str(name));
}

py::object instance_dictionary(const py::handle& obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // an object without an instance dictionary
    return py::none();
  }
  return py::reinterpret_steal<py::object>(dict);
}

bool set_on_instance(const py::handle& obj, const char* name) {
  const py::object dict = instance_dictionary(obj);
  if (!PyDict_Check(dict.ptr())) return false;
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value != nullptr;
}

namespace {
// What `type` resolves `name` to along its method resolution order (a new reference), or null.
PyObject* type_lookup(PyTypeObject* type, const char* name) {
  PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), interned(name).ptr());
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return found;
}

// The entry `key` of the namespaces along the method resolution order of `type` (borrowed), or
// null: what the interpreter's lookup of an instance attribute finds on the class, read without
// raising on a miss. (An attribute lookup on the class object itself would also see its
// metaclass.)
PyObject* class_entry(PyTypeObject* type, PyObject* key) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) {  // a class not made ready yet: its own namespace only
    PyObject* found = type_lookup(type, PyUnicode_AsUTF8(key));
    Py_XDECREF(found);  // the class keeps it
    return found;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* dict = PyType_GetDict(base);  // new reference; static builtin types keep it elsewhere
#else
    PyObject* dict = base->tp_dict;
#endif
    PyObject* found = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    Py_XDECREF(dict);  // the class keeps its namespace, and the namespace the entry
#endif
    if (found) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return nullptr;
}

// Whether the class of `obj` resolves `name` to `function` itself.
bool class_resolves_to(const py::handle& obj, const char* name, const py::handle& function) {
  // Looked up on the class, the runtime's functions come back as themselves (they bind only to
  // an instance); any other descriptor gives another object.
  PyObject* found = type_lookup(Py_TYPE(obj.ptr()), name);
  const bool same = found == function.ptr();
  Py_XDECREF(found);
  return same;
}
}  // namespace

bool resolves_to(const py::handle& obj, const char* name, const py::handle& function) {
  return !set_on_instance(obj, name) && class_resolves_to(obj, name, function);
}

namespace {
// object.__getattribute__ and nn.Module.__getattr__, found once.
PyObject* plain_getattribute() {
  static PyObject* f = type_lookup(&PyBaseObject_Type, "__getattribute__");
  return f;
}
PyObject* module_getattr() {
  static PyObject* f = py::object(nn_module().attr("__getattr__")).release().ptr();
  return f;
}
}  // namespace

InstanceReading::InstanceReading(const py::handle& module)
    : self_(py::reinterpret_borrow<py::object>(module)), dict_(instance_dictionary(module)) {
  if (!PyDict_Check(dict_.ptr())) dict_ = py::dict();
}

void InstanceReading::resolve_lookups() const {
  if (lookups_resolved_) return;
  PyTypeObject* type = Py_TYPE(self_.ptr());
  getattribute_ = py::reinterpret_steal<py::object>(type_lookup(type, "__getattribute__"));
  getattr_ = py::reinterpret_steal<py::object>(type_lookup(type, "__getattr__"));
  if (getattribute_.ptr() == plain_getattribute()) getattribute_ = py::object();
  if (getattr_.ptr() == module_getattr()) getattr_ = py::object();
  lookups_resolved_ = true;
}

PyObject* InstanceReading::own(const char* name) const {
  PyObject* value = PyDict_GetItemWithError(dict_.ptr(), interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

PyObject* InstanceReading::registry(Registry which) const {
  static constexpr const char* kNames[] = {"_parameters", "_buffers", "_modules"};
  py::object& kept = registries_[static_cast<size_t>(which)];
  if (!kept) {  // kept once the module has it (a reading made in __init__ may come before it)
    if (PyObject* dict = own(kNames[static_cast<size_t>(which)])) kept = py::reinterpret_borrow<py::object>(dict);
  }
  return kept.ptr();
}

PyObject* InstanceReading::registered(const char* name) const {
  for (Registry which : {Registry::parameters, Registry::buffers, Registry::modules}) {
    if (PyObject* value = registry_entry(registry(which), name)) return value;
  }
  return nullptr;
}

bool InstanceReading::resolves_to(const char* name, const py::handle& function) const {
  return !set_on_instance(name) && class_resolves_to(self_, name, function);
}

py::object InstanceReading::attr(const char* name) const {
  // The class's own lookup (descriptors, the instance dictionary, class attributes), as
  // __getattribute__ gives it; then, where nn.Module.__getattr__ would look, the registries.
  resolve_lookups();
  PyObject* found = getattribute_ ? PyObject_CallFunctionObjArgs(getattribute_.ptr(), self_.ptr(),
                                                                 interned(name).ptr(), nullptr)
                                  : PyObject_GenericGetAttr(self_.ptr(), interned(name).ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  if (getattr_) return getattr_(self_, interned(name));
  if (PyObject* value = registered(name)) return py::reinterpret_borrow<py::object>(value);
  return self_.attr(interned(name));  // nn.Module's own AttributeError
}

bool InstanceReading::class_holds(const char* name) const {
  return class_entry(Py_TYPE(self_.ptr()), interned(name).ptr()) != nullptr;
}

py::object InstanceReading::find(const char* name) const { return find(name, class_holds(name)); }

py::object InstanceReading::find(const char* name, bool class_holds) const {
  // With nothing of that name on the class (a descriptor such as a parametrisation's property, or
  // a class attribute), object.__getattribute__ finds the instance dictionary's entry (a tensor
  // put in place of a parameter or a buffer) or nothing, and the lookup ends in __getattr__;
  // nn.Module's looks in the registries. Anything else is the interpreter's own lookup.
  if (!class_holds) {
    if (PyObject* value = own(name)) return py::reinterpret_borrow<py::object>(value);
    resolve_lookups();
    if (!getattr_) {
      if (PyObject* value = registered(name)) return py::reinterpret_borrow<py::object>(value);
    }
  }
  return attr(name);
}

at::Tensor InstanceReading::tensor(const char* name) const { return tensor(name, class_holds(name)); }

at::Tensor InstanceReading::tensor(const char* name, bool class_holds) const {
  const py::object value = find(name, class_holds);
  if (!is_tensor(value)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object's attribute '%.200s' is %.200s, not a tensor",
                 Py_TYPE(self_.ptr())->tp_name, name,
                 value.is_none() ? "None" : Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return from_py(value);
}

py::object InstanceReading::tensor_or_none(const char* name) const {
  try {
    py::object value = find(name);
    return is_tensor(value) ? value : py::none();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
}

py::object InstanceReading::plain(const char* name) const {
  if (PyObject* value = own(name)) return py::reinterpret_borrow<py::object>(value);
  return attr(name);
}

py::object InstanceReading::plain_or_none(const char* name) const {
  if (PyObject* value = own(name)) return py::reinterpret_borrow<py::object>(value);
  return getattr_or_none(self_, name);
}


void InstanceReading::set_attr(const char* name, const py::object& value) const {
  set_attr_over(self_, name, value,
                is_tensor(value) ? kept_floating_tensor({registry(Registry::buffers), dict_.ptr()}, name) : py::handle());
}

void MethodTableBase::grow(size_t count) {
  names_.resize(count, nullptr);
  functions_.resize(count, nullptr);
  profile_names_.resize(count, nullptr);
}

void MethodTableBase::keep(size_t index, const py::object& cls, const char* name, const py::object& function) {
  functions_.at(index) = py::object(function).release().ptr();
  profile_names_.at(index) = new std::string(runtime::qualname_in(cls, name));
}

bool MethodTableBase::resolves_own(const py::handle& self, const py::handle& instance_dict, size_t index) const {
  if (!functions_[index]) return false;
  const py::handle name = interned(names_[index]);
  if (PyDict_Check(instance_dict.ptr())) {
    PyObject* held = PyDict_GetItemWithError(instance_dict.ptr(), name.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (held) return false;  // replaced on the instance
  }
  return class_resolves_to(self, names_[index], py::handle(functions_[index]));
}

void register_buffers(const py::handle& self, const BufferSpec* specs, size_t count, int64_t width) {
  const at::ScalarType float_type = default_dtype();
  const at::Device device = construction_device();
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
    auto options = at::TensorOptions().dtype(dtype).device(device);
    at::Tensor t = (s.dtype == DType::Int64 || s.dtype == DType::Int32)
                       ? at::full(shape, static_cast<int64_t>(s.initial), options)
                       : at::full(shape, s.initial, options);
    register_made_buffer(self, s.name, t, s.persistent);
  }
}

BufferView::BufferView(const py::handle& self, const BufferSpec* specs) : reading_(self), specs_(specs) {}

bool BufferView::class_holds(size_t index) const {
  if (index >= class_checked_.size()) {
    class_checked_.resize(index + 1, false);
    class_holds_.resize(index + 1, false);
  }
  if (!class_checked_[index]) {
    class_holds_[index] = reading_.class_holds(specs_[index].name);
    class_checked_[index] = true;
  }
  return class_holds_[index];
}

}  // namespace kestrel
