// Module access: registries, children, attributes, plain layers and own methods.
#include "runtime/runtime.h"

#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/utils/disable_torch_function.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Tensors and registries

namespace {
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
  PyObject* value = PyDict_GetItemString(dict.ptr(), name);
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no child module '%.200s'",
                 Py_TYPE(self.ptr())->tp_name, name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object module_attr(const py::handle& self, const char* name) { return self.attr(interned(name)); }

py::object module_attr_or_none(const py::handle& self, const char* name) { return getattr_or_none(self, name); }

void register_buffer(const py::handle& self, const char* name, const at::Tensor& t, bool persistent) {
  self.attr("register_buffer")(py::str(name), to_py(t), py::arg("persistent") = persistent);
}

void register_parameter(const py::handle& self, const char* name, const at::Tensor& t) {
  py::object param = py::module_::import("torch.nn").attr("Parameter")(to_py(t));
  set_attr(self, name, param);
}

void set_attr(const py::handle& self, const char* name, const py::object& value) {
  if (PyObject_SetAttr(self.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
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

namespace {
// Whether the registry `name` of a module (an instance attribute or a global of
// torch.nn.modules.module) holds anything; absent registries (other torch versions) hold nothing.
bool registry_in_use(PyObject* dict, const char* name) {
  PyObject* value = PyDict_GetItemWithError(dict, interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  if (!value || value == Py_None) return false;
  const Py_ssize_t n = PyObject_Length(value);
  if (n < 0) {
    PyErr_Clear();
    return true;
  }
  return n > 0;
}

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

const ModuleClass& module_class(const char* name) {
  // Leaked on purpose, as above; read and filled with the interpreter lock held.
  static auto* classes = new std::vector<std::pair<std::string, ModuleClass>>();
  for (const auto& entry : *classes) {
    if (entry.first == name) return entry.second;
  }
  ModuleClass c;
  py::object type = py::module_::import("torch.nn").attr(name);
  c.type = type.release().ptr();
  c.forward = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(c.type)->tp_dict, "forward");
  Py_XINCREF(c.forward);
  classes->emplace_back(name, c);
  return classes->back().second;
}

// The instance dictionary of a module whose call runs nothing but its forward (no hook of its own
// or global, not compiled, outside tracing) and that sets no `forward` of its own, or nothing.
py::object unhooked_instance_dict(const py::handle& module) {
  if (torch::jit::tracer::isTracing()) return py::object();
  PyObject* instance_dict = PyObject_GenericGetDict(module.ptr(), nullptr);
  if (!instance_dict) {
    PyErr_Clear();
    return py::object();
  }
  py::object dict = py::reinterpret_steal<py::object>(instance_dict);
  if (PyDict_GetItem(instance_dict, interned("forward").ptr())) return py::object();
  for (const char* registry : {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks",
                               "_compiled_call_impl"}) {
    if (registry_in_use(instance_dict, registry)) return py::object();
  }
  for (const char* registry : {"_global_forward_hooks", "_global_forward_pre_hooks", "_global_backward_hooks",
                               "_global_backward_pre_hooks"}) {
    if (registry_in_use(module_globals(), registry)) return py::object();
  }
  return dict;
}

// The instance dictionary of a module whose call is exactly torch.nn.<name>.forward (see
// plain_module), or nothing.
py::object plain_instance_dict(const py::handle& module, const char* name) {
  const ModuleClass& cls = module_class(name);
  if (reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())) != cls.type) return py::object();
  PyObject* own_forward = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.type)->tp_dict, interned("forward").ptr());
  if (!own_forward || own_forward != cls.forward) return py::object();
  return unhooked_instance_dict(module);
}
}  // namespace

bool plain_module(const py::handle& module, const char* name) {
  return static_cast<bool>(plain_instance_dict(module, name));
}

PlainLinear plain_linear(const py::handle& module, const py::handle& x) {
  PlainLinear result;
  if (!THPVariable_Check(x.ptr()) || torch::check_has_torch_function(x.ptr())) return result;
  const py::object dict_owner = plain_instance_dict(module, "Linear");
  if (!dict_owner) return result;
  PyObject* dict = dict_owner.ptr();
  for (const char* name : {"weight", "bias"}) {
    if (PyDict_GetItem(dict, interned(name).ptr())) return result;
  }
  PyObject* parameters = PyDict_GetItem(dict, interned("_parameters").ptr());
  if (!parameters || !PyDict_Check(parameters)) return result;
  PyObject* weight = PyDict_GetItem(parameters, interned("weight").ptr());
  PyObject* bias = PyDict_GetItem(parameters, interned("bias").ptr());
  if (!weight || !THPVariable_Check(weight) || torch::check_has_torch_function(weight, /*ignore_mode=*/true)) {
    return result;
  }
  if (!bias) return result;
  if (bias != Py_None && (!THPVariable_Check(bias) || torch::check_has_torch_function(bias, true))) return result;
  result.plain = true;
  result.weight = THPVariable_Unpack(weight);
  if (bias != Py_None) result.bias = THPVariable_Unpack(bias);
  return result;
}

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
    torch::autograd::variable_list out(WithBias ? 3 : 2);
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return out;
    const auto saved = ctx->get_saved_variables();
    const at::Tensor rows = saved[0].reshape({-1, saved[0].size(-1)});
    const at::Tensor& weight = saved[1];
    const at::Tensor g = grad.reshape({-1, weight.size(0)});
    if (ctx->needs_input_grad(0)) {
      std::vector<int64_t> sizes = grad.sizes().vec();
      sizes.back() = weight.size(1);
      out[0] = g.mm(weight).view(sizes);
    }
    if (ctx->needs_input_grad(1)) out[1] = g.t().mm(rows);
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
  if (!layer.plain) return module(x);
  return to_py(linear_rows(THPVariable_Unpack(x.ptr()), layer.weight, layer.bias));
}

bool set_on_instance(const py::handle& obj, const char* name) {
  py::object dict = getattr_or_none(obj, "__dict__");
  if (!PyDict_Check(dict.ptr())) return false;
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value != nullptr;
}

bool resolves_to(const py::handle& obj, const char* name, const py::handle& function) {
  if (set_on_instance(obj, name)) return false;
  // Looked up on the class, the runtime's functions come back as themselves (they bind only to
  // an instance); any other descriptor gives another object.
  PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), interned(name).ptr());
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  const bool same = found == function.ptr();
  Py_DECREF(found);
  return same;
}

void OwnMethod::keep(const py::object& cls, const char* name, const py::object& function) {
  name_ = name;
  function_ = py::object(function).release().ptr();
  profile_name_ = new std::string(runtime::qualname_in(cls, name));
}

void check_block_call(const py::object& block, const py::object& x, const py::object& state, bool with_logits) {
  if (set_on_instance(block, "forward_with_diagnostics")) return;  // not the forward the check describes
  py::object check = getattr_or_none(block, "_check_forward");
  if (check.is_none()) return;
  check(x, state, py::bool_(with_logits));
}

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
    at::Tensor t = (s.dtype == DType::Int64 || s.dtype == DType::Int32)
                       ? at::full(shape, static_cast<int64_t>(s.initial), options)
                       : at::full(shape, s.initial, options);
    register_buffer(self, s.name, t, s.persistent);
  }
}

at::Tensor BufferView::get(size_t index) const {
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
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "buffer '%.200s' is missing", specs_[index].name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace kestrel
