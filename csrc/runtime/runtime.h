// Shared runtime of the silver_kestrel extension modules.
//
// Every module of the package is built on the pieces declared here:
//   * extension modules that initialise once per process, whatever dotted name imports them;
//   * Python classes created with type() (real nn.Module subclasses) whose methods are C++;
//   * records as real data classes generated from one field table;
//   * the argument conversion rules (int/float/str/dict/truth value);
//   * typed access to a module's own parameters, buffers and children;
//   * logging, warnings, assertions and TorchScript export marks.
#pragma once

#include "kernels/op_support.h"

#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <torch/python.h>
#include <torch/csrc/autograd/python_variable.h>
#include <pybind11/pybind11.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

// Exported from the runtime library: pybind11 declares its namespace hidden, and a function
// whose signature names a hidden type would otherwise be hidden too.
namespace kestrel __attribute__((visibility("default"))) {

// ---------------------------------------------------------------------------------------------
// Errors

// Sets a Python exception of `type` and unwinds to the interpreter.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// True for the interpreter's ImportError and its subclasses (ModuleNotFoundError included).
bool is_import_error(const py::error_already_set& e);

// "Ordinary" errors: everything but KeyboardInterrupt, SystemExit and the like.
bool is_ordinary_error(const py::error_already_set& e);

// Runs f(), for clean-up while another error is under way: an error of its own (the interpreter's,
// or the tensor library's) cannot replace that one, so it is reported through the interpreter's
// unraisable hook with `where`, never passed over in silence.
template <typename F>
void reporting_unraisable(const char* where, F&& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(where);
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    py::error_already_set().discard_as_unraisable(where);
  }
}

// ---------------------------------------------------------------------------------------------
// Extension modules
//
// KESTREL_EXTENSION(name) { ...body using `m`... } defines PyInit_<name> with multi-phase
// initialisation: __file__, __name__ and __spec__ are set before the body runs, and the body runs
// once per process. A second import road (a second dotted name, a linked file, execution by file
// location) gets the very same module object back. Its classes and functions name the module by
// its dotted path in the package (KESTREL_MODULE_PATH, which the build defines for each module),
// whichever road loaded it, so that they pickle by reference to a name any process can import.

namespace runtime {
struct Extension {
  PyModuleDef def;
  PyModuleDef_Slot slots[3];
  void (*body)(py::module_&);
  const char* path;  // the module's dotted path in the package
  PyObject* module;  // strong reference once the body has completed
  PyObject* spec;    // the __spec__ of the import road that initialised it
};
PyObject* init_extension(Extension& ext, const char* name, const char* path, void (*body)(py::module_&));
}  // namespace runtime

#define KESTREL_EXTENSION(name)                                                        \
  static void kestrel_module_body_##name(::pybind11::module_& m);                      \
  /* pybind11's options live in each shared object: set them where the functions are made. */ \
  static void kestrel_module_run_##name(::pybind11::module_& m) {                      \
    ::pybind11::options options;                                                       \
    options.disable_function_signatures();                                             \
    kestrel_module_body_##name(m);                                                     \
  }                                                                                    \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                               \
    static ::kestrel::runtime::Extension ext{};                                        \
    return ::kestrel::runtime::init_extension(ext, #name, KESTREL_MODULE_PATH,         \
                                              &kestrel_module_run_##name);              \
  }                                                                                    \
  static void kestrel_module_body_##name(::pybind11::module_& m)

// ---------------------------------------------------------------------------------------------
// Module-level facilities

// importlib.import_module(name, package).
py::module_ import_module(const std::string& name, const std::string& package = "");

// `from <module_name> import a, b, ...` into `target`, binding in order. A missing module or name
// raises ImportError with the interpreter's own text; names bound before the missing one stay.
void import_names(py::module_& target, const std::string& module_name,
                  std::initializer_list<const char*> names);

// Same as import_names but from an already imported module object.
void bind_names_from(py::module_& target, const py::object& source,
                     std::initializer_list<const char*> names);

// The name that the classes and functions of `m` give as their __module__: the dotted path in the
// package of a module of ours, whichever road imported it; any other module's __name__.
py::object module_path(const py::module_& m);

// The directory of a module's own file: os.path.dirname(os.path.abspath(__file__)).
std::string module_dir(const py::module_& m);

// Whether `assert` statements run in this interpreter: sys.flags.optimize == 0 (`python -O` turns
// them off). The flag is fixed as the interpreter starts; the runtime reads it as each of the
// package's modules loads, and the checks that stand for an `assert` follow it.
bool assertions_active();

// logging.getLogger(name) with no handler or level set.
py::object get_logger(const py::module_& m);

enum class LogLevel { Debug, Info, Warning, Error };
// One preformatted message per record.
void log(const py::handle& logger, LogLevel level, const py::str& message);

// warnings.warn(message, category, stacklevel=1); a filter turning it into an error raises.
void warn(const std::string& message, PyObject* category = PyExc_UserWarning);

// ---------------------------------------------------------------------------------------------
// Classes created from C++

// type(name, bases, {__module__, __qualname__, __doc__}) bound into `m` under `name`.
py::object new_class(py::module_& m, const char* name, const py::object& bases, const char* doc);
py::object new_class(py::module_& m, const char* name, std::initializer_list<py::object> bases,
                     const char* doc);

// torch.nn.Module.
py::object nn_module();
// nn.Module.__init__(self).
void init_module_base(const py::handle& self);

// Functions and methods made from C++ are objects of the runtime's function type: they bind
// `self` like Python functions, carry __name__, __qualname__, __module__ and __doc__ (exactly the
// text given) and an instance dict (for TorchScript's export mark), and give inspect a
// __signature__ with parameter names, defaults and annotations. The C++ callable behind one is
// an ordinary pybind11 function (its __wrapped__), which binds and converts the arguments.
//
// Each parameter is declared once, in order: arg("x", "torch.Tensor") or, with a default,
// arg("state", "Optional[Dict]") = py::none(). The annotation is a Python expression evaluated
// on the first request of the signature, in the defining module's namespace extended by torch,
// Tensor and the typing names (an expression that does not evaluate stays text). returns("...")
// declares the return annotation. A plain py::arg counts as a parameter without annotation.
// Methods take `self` first, unannotated and undeclared.
struct ArgDefault {
  const char* name;
  const char* annotation;
  py::object value;
};
struct Arg {
  const char* name;
  const char* annotation;
  template <typename T>
  ArgDefault operator=(T&& value) const {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
      return ArgDefault{name, annotation, py::reinterpret_borrow<py::object>(value)};
    } else {
      return ArgDefault{name, annotation, py::cast(std::forward<T>(value))};
    }
  }
};
inline Arg arg(const char* name, const char* annotation = nullptr) { return Arg{name, annotation}; }
struct Returns {
  const char* annotation;
};
inline Returns returns(const char* annotation) { return Returns{annotation}; }

namespace runtime {
struct Parameter {
  const char* name;
  const char* annotation;  // may be null
  py::object default_value;  // null: required
};
struct Declaration {
  std::vector<Parameter> parameters;
  const char* returns = nullptr;
};

// One declaration item: recorded into `d`; what pybind11 should see of it is returned as a tuple.
template <typename T>
auto declare(Declaration& d, T&& item) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Arg>) {
    d.parameters.push_back({item.name, item.annotation, py::object()});
    return std::make_tuple(py::arg(item.name));
  } else if constexpr (std::is_same_v<D, ArgDefault>) {
    d.parameters.push_back({item.name, item.annotation, item.value});
    return std::make_tuple(py::arg_v(item.name, item.value));
  } else if constexpr (std::is_same_v<D, Returns>) {
    d.returns = item.annotation;
    return std::tuple<>();
  } else if constexpr (std::is_same_v<D, py::arg_v>) {
    d.parameters.push_back({item.name, nullptr, item.value});
    return std::make_tuple(py::arg_v(item));
  } else if constexpr (std::is_same_v<D, py::arg>) {
    d.parameters.push_back({item.name, nullptr, py::object()});
    return std::make_tuple(py::arg(item));
  } else {
    return std::tuple<D>(std::forward<T>(item));
  }
}

// A function object of the runtime's type around `fn`, named `name` in `qualname`'s owner; a
// method when `method` (its first argument is the instance).
py::object make_function(py::cpp_function fn, const char* name, const std::string& qualname,
                         const py::object& module_name, const char* doc, Declaration declaration,
                         bool method);
std::string qualname_in(const py::object& cls, const char* name);

template <typename T>
constexpr bool is_parameter_v = std::is_same_v<std::decay_t<T>, Arg> || std::is_same_v<std::decay_t<T>, ArgDefault> ||
                                std::is_same_v<std::decay_t<T>, py::arg> || std::is_same_v<std::decay_t<T>, py::arg_v>;

template <bool Method, typename F, typename... Extra>
py::object function(const char* name, const std::string& qualname, const py::object& module_name, F&& f,
                    const char* doc, Extra&&... extra) {
  Declaration d;
  if (Method) d.parameters.push_back({"self", nullptr, py::object()});
  // A braced list is evaluated in order: the parameters are recorded as declared.
  std::tuple<decltype(declare(d, std::forward<Extra>(extra)))...> items{declare(d, std::forward<Extra>(extra))...};
  auto pybind_items = std::apply([](auto&&... t) { return std::tuple_cat(std::move(t)...); }, std::move(items));
  // Named by its qualified name: pybind11 takes a function named __init__ for the constructor of
  // one of its own types.
  py::cpp_function fn = std::apply(
      [&](auto&&... e) {
        if constexpr (Method && (0 + ... + is_parameter_v<Extra>) > 0) {
          return py::cpp_function(std::forward<F>(f), py::name(qualname.c_str()), py::arg("self"),
                                  std::move(e)...);
        } else {
          return py::cpp_function(std::forward<F>(f), py::name(qualname.c_str()), std::move(e)...);
        }
      },
      std::move(pybind_items));
  return make_function(std::move(fn), name, qualname, module_name, doc, std::move(d), Method);
}
}  // namespace runtime

// Attaches a C++ method to `cls`; `self` is bound like a Python method's. `doc` may be null.
// Returns the function as the class holds it: what resolves_to compares with.
template <typename F, typename... Extra>
py::object def_method(const py::object& cls, const char* name, F&& f, const char* doc, Extra&&... extra) {
  py::object method = runtime::function<true>(name, runtime::qualname_in(cls, name), cls.attr("__module__"),
                                              std::forward<F>(f), doc, std::forward<Extra>(extra)...);
  py::setattr(cls, name, method);
  return method;
}

// A method carrying the TorchScript export mark (torch.jit.export).
void mark_exported(const py::object& cls, const char* name);
template <typename F, typename... Extra>
void def_exported_method(const py::object& cls, const char* name, F&& f, const char* doc,
                         Extra&&... extra) {
  def_method(cls, name, std::forward<F>(f), doc, std::forward<Extra>(extra)...);
  mark_exported(cls, name);
}

// A module-level function.
template <typename F, typename... Extra>
void def_function(py::module_& m, const char* name, F&& f, const char* doc, Extra&&... extra) {
  m.attr(name) = runtime::function<false>(name, name, module_path(m), std::forward<F>(f), doc,
                                          std::forward<Extra>(extra)...);
}

// ---------------------------------------------------------------------------------------------
// Records (data classes generated from one field table)

struct Field {
  const char* name;
  py::object type;           // a real type object: int, float, bool, str, typing.Optional[...]
  py::object default_value;  // ignored when `required`
  bool required = false;
};
inline Field required_field(const char* name, py::object type) {
  return Field{name, std::move(type), py::none(), true};
}
inline Field field(const char* name, py::object type, py::object default_value) {
  return Field{name, std::move(type), std::move(default_value), false};
}

// dataclasses.make_dataclass(name, fields, namespace=..., eq=True, repr=True), bound into `m`.
// `post_init`, when given, becomes __post_init__ (a C++ function taking the record).
py::object new_record(py::module_& m, const char* name, const char* doc,
                      const std::vector<Field>& fields, py::object post_init = py::none());

// typing helpers for field types.
py::object typing_attr(const char* name);  // typing.Optional, typing.List, ...

// ---------------------------------------------------------------------------------------------
// Argument conversion rules

// int: an int passes (bool too, being an int); another number is converted by int() and a float
// truncates; anything else, or a failed conversion (nan, inf), is a TypeError naming the argument.
int64_t arg_int(const py::handle& value, const char* name);
py::int_ arg_int_object(const py::handle& value, const char* name);
// int, exact: only an exact int passes unchanged; every other number (bool and int subclasses
// included) is converted by int(). Refusals as for arg_int.
py::int_ arg_exact_int(const py::handle& value, const char* name);
// float: any real number converted to a double; anything else is a TypeError.
double arg_float(const py::handle& value, const char* name);

// Python's float(x) and int(x) (strings parse, other numbers convert), with Python's own errors.
inline double py_float(const py::handle& value) {
  PyObject* r = PyNumber_Float(value.ptr());
  if (!r) throw py::error_already_set();
  const double d = PyFloat_AS_DOUBLE(r);
  Py_DECREF(r);
  return d;
}
inline py::int_ py_int(const py::handle& value) {
  PyObject* r = PyNumber_Long(value.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}
// The interpreter's float conversion of a number or an object with __float__ (no string parsing),
// with its own TypeError.
inline double to_double(const py::handle& value) {
  const double r = PyFloat_AsDouble(value.ptr());
  if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}
// str: exactly str (subclasses and bytes are refused with a TypeError).
py::str arg_str(const py::handle& value, const char* name);
// dict: None or exactly dict (subclasses are refused), checked before any work.
py::object arg_dict_or_none(const py::handle& value, const char* name);
// tensor: a torch.Tensor (or subclass), else a TypeError.
at::Tensor arg_tensor(const py::handle& value, const char* name);
// The truth value, as bool(x); errors raised by the test propagate.
bool truth(const py::handle& value);
// The truth of `a op b` (op one of Py_LT .. Py_GE) as the interpreter evaluates it: no identity
// shortcut, so a NaN compares false even with itself; errors raised by the comparison propagate.
bool rich_compare(const py::handle& a, const py::handle& b, int op);

// "Argument '<name>' has incorrect type (expected <expected>, got <type of value>)".
[[noreturn]] void raise_arg_type(const char* name, const char* expected, const py::handle& value);

// Settings whose value cannot work (a zero divisor, a negative count, no heads) are refused where
// they are given. A setting that is a real number (int, float or bool) and fails the test is a
// ValueError "<name> must be <requirement>, got <repr(value)>"; a value of another type passes,
// left to the code that reads it.
enum class Need { Positive, NonNegative };
void require_setting(const py::handle& value, const char* name, Need need);
// The same message for a requirement the caller has tested itself.
[[noreturn]] void refuse_setting(const char* name, const char* requirement, const py::handle& value);

// Python's `a, b, ... = value` with `n` targets: ValueError on a count mismatch, TypeError for a
// value that is not iterable, with the interpreter's own messages.
std::vector<py::object> unpack(const py::handle& value, size_t n);
// `B, T, S = t.shape`: the sizes, or the interpreter's unpacking error for another rank.
std::vector<int64_t> unpack_shape(const at::Tensor& t, size_t n);
// The same two with the wording of compiled modules for a short count: "need more than 2 values
// to unpack" ("too many values to unpack (expected 3)" for a long one).
std::vector<py::object> unpack_counted(const py::handle& value, size_t n);
std::vector<int64_t> unpack_shape_counted(const at::Tensor& t, size_t n);

// Re-raise context: `raised` happened while `handled` was being handled (Python's __context__).
void set_context(const py::error_already_set& raised, const py::error_already_set& handled);

// The interned Python string for `name`, made once and kept for the life of the process
// (borrowed). An attribute or dictionary lookup with it skips making, hashing and freeing a new
// string, and an interned key is found by identity. Meant for names written in the source.
py::handle interned(const char* name);

// getattr(obj, name, None) that swallows only AttributeError.
py::object getattr_or_none(const py::handle& obj, const char* name);
// hasattr(obj, name) that swallows only AttributeError.
bool has_attr(const py::handle& obj, const char* name);
// isinstance(obj, cls) by the object's type alone (nothing of the instance is read); false when
// `cls` is not a class (one not defined yet, held as None).
bool is_instance_of(const py::handle& obj, const py::handle& cls);

// ---------------------------------------------------------------------------------------------
// Tensors and module registries

inline py::object to_py(const at::Tensor& t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(t)); }
inline bool is_tensor(const py::handle& o) { return THPVariable_Check(o.ptr()); }
inline at::Tensor from_py(const py::handle& o) { return THPVariable_Unpack(o.ptr()); }

// The qualified name (as state_dict() names it) of the first inference tensor, one made under
// torch.inference_mode(), among the parameters and buffers of the nn.Module `obj` and its
// descendants, read from their registries in state_dict() order; empty when there is none, or
// when `obj` is no nn.Module.
std::string first_inference_tensor(const py::handle& obj);

// `name` in the registry `dict` (a module's _parameters, _buffers or _modules; anything but a
// dict holds nothing), borrowed, or null.
PyObject* registry_entry(PyObject* dict, const char* name);

// The parameter that the module `module` registers under `name` in its own registry (one that a
// parametrisation holds is registered elsewhere, and is not found here), or None; None too when
// `module` is None or has no registry.
py::object registered_parameter(const py::handle& module, const char* name);

// A tensor as a conversion hands it on: outside inference mode, a tensor made under
// torch.inference_mode() becomes an ordinary copy of it; anything else is returned as it is.
py::object ordinary(const py::object& value);

// nn.Module._apply(module, fn, *args, **kwargs) as the package's modules convert (.to(), .double(),
// to_empty(), ...): outside inference mode, and giving ordinary tensors. torch converts a parameter
// in place (param.data = fn(param)); done outside inference mode to a parameter made under it,
// that leaves a tensor that is no inference tensor yet has no version counter, which nothing can
// use. So every inference tensor the conversion reaches (the parameters and buffers of `module`,
// and of its descendants unless recurse=False is passed) is first replaced by an ordinary copy, a
// parameter shared between modules by one copy shared the same way; then the conversion runs.
void convert_module(const py::handle& module, const py::object& fn, const py::args& args,
                    const py::kwargs& kwargs);

// Gives the nn.Module class `cls` convert_module as its _apply.
void def_conversion(const py::object& cls);

// A module's tensor or child as self.<name> finds it now (InstanceReading's find and tensor, on a
// reading made for the one lookup): read at each call, since .to() replaces the objects behind them.
at::Tensor buffer(const py::handle& self, const char* name);
at::Tensor parameter(const py::handle& self, const char* name);
py::object child(const py::handle& self, const char* name);

// self.<name> for a module, through the interpreter's attribute lookup (and so nn.Module's
// __getattr__ for parameters, buffers and children).
py::object module_attr(const py::handle& self, const char* name);
// getattr(self, name, None), the same way.
py::object module_attr_or_none(const py::handle& self, const char* name);

// The device a module's constructor puts a new tensor on: the one Python's factories use without a
// device argument (torch.empty's), which torch 2.x's default device sets (torch.set_default_device,
// `with torch.device("meta"):`), as it does for nn.Linear's parameters. The tensor library's C++
// factories do not follow it, so what a constructor makes in C++ is moved there on registration.
at::Device construction_device();
// self.register_buffer(name, tensor, persistent=...), the tensor on the construction device.
void register_buffer(const py::handle& self, const char* name, const at::Tensor& t,
                     bool persistent = true);
// self.name = nn.Parameter(t), the tensor on the construction device.
void register_parameter(const py::handle& self, const char* name, const at::Tensor& t);
// Assigns a child module, parameter or plain attribute through nn.Module.__setattr__.
//
// What a module keeps from call to call stays in its own dtype, whatever precision a call computed
// in (under autocast a call's products come out in bfloat16 or float16): a floating tensor written
// over a floating tensor that `self` keeps under `name`, as a buffer or a plain attribute, takes
// the dtype of the tensor it replaces. Every write of a kept tensor goes through here; in-place
// updates keep their target's dtype by themselves.
void set_attr(const py::handle& self, const char* name, const py::object& value);
// The same assignment with the value as it is given, for what may change a kept tensor's dtype:
// a conversion of the module (.to() and its kind, through _apply) and a caller's explicit
// replacement of a state (set_state).
void set_attr_as_given(const py::handle& self, const char* name, const py::object& value);

// float16 or bfloat16.
inline bool is_half(at::ScalarType t) { return t == at::kHalf || t == at::kBFloat16; }

// Running averages stay in float32 when their module goes to half precision (float16 or
// bfloat16): with an 8-bit mantissa an average with decay 0.99 stops moving once its step is under
// half a unit of its last place. Converts those of the module's own buffers that `_apply` left in
// half precision back to float32: `names`, or every buffer when it is empty.
void keep_averages_wide(const py::handle& module, std::initializer_list<const char*> names = {});

// The default floating dtype (torch.get_default_dtype()).
at::ScalarType default_dtype();

// The tensor helpers the kernels share (kernels/op_support.h): conversions, running statistics
// that take no non-finite value, and host scalars read and filled where they lie.
using kernels::blend_if_finite;
using kernels::check_in_place;
using kernels::converted;
using kernels::copy_if_finite;
using kernels::fill_scalar;
using kernels::is_host_scalar;
using kernels::is_writable_host_scalar;
using kernels::readable_in_place;
using kernels::scalar_to_double;
using kernels::scalar_to_int;
using kernels::scalar_truth;

// Values of one-element tensors read to the host together, as .item() would give them after a
// conversion to float64 (add_real) or int64 (add_integer). A value held in host memory is read
// where it lies, without any tensor operation; the others are gathered on the device of the first
// of them and copied to the host in one transfer. A tensor of other than one element is refused
// at add, with .item()'s error.
class HostScalars {
 public:
  size_t add_real(const at::Tensor& t) { return add(t, false); }
  size_t add_integer(const at::Tensor& t) { return add(t, true); }
  // Reads every value added so far; call once, after the last add.
  void fetch();
  double real(size_t slot) const { return reals_.at(slot).value; }
  int64_t integer(size_t slot) const { return integers_.at(slot).value; }

 private:
  template <typename V>
  struct Slot {
    V value = 0;
    at::Tensor pending;  // defined while the value waits for the device transfer
  };
  size_t add(const at::Tensor& t, bool integer);

  c10::optional<at::Device> device_;
  std::vector<Slot<double>> reals_;
  std::vector<Slot<int64_t>> integers_;
};

class InstanceReading;

// Recurrent state carried from call to call, [rows, S].
//
// A call hands the state it ends with on by replacing the tensor the module holds (carry_on): a
// tensor taken before (a get_state() result, one an earlier call's graph saved for its backward)
// keeps its values. While the call is traced (torch.jit.trace) a replacement would not be part of
// the traced graph, which would go on reading the tensor it saw while tracing; the call then
// writes the state it hands on into the tensor the module holds, in place, so that the traced
// graph carries the state from call to call as the calls do, and every reader of the carried
// state takes a copy of it, so that the write clobbers nothing the call reads later or saved for
// its backward. A traced call whose carried state could not be written so is refused before
// anything changes (check_traced_carry).
//
// Whether this thread's calls are being recorded by torch.jit.trace.
bool tracing();
// The carried state a call of `batch` rows starts from: the state as it is when it has one row
// (callers broadcast it) or `batch` rows; for any other batch size (the last, partial batch of
// an epoch, evaluation, generation with one row) a fresh zero start of one row, the state
// reset_sequence(0.0) leaves: a new batch size begins new sequences. A state the caller passes
// explicitly is never adapted; a mismatch there is the caller's error. While tracing, a copy of
// the state, which must have `batch` rows (check_traced_carry).
at::Tensor carried_start(const at::Tensor& carried, int64_t batch);
// A start state the caller passes (state["sigma_prev"]), taken in `dtype`, that of the call's
// input: a floating state of another precision is converted rather than refused by the gate's
// products after the statistics changed. Anything else is returned as it is (check_start_dtype
// refuses what a call could not take). While tracing, a copy (the caller may pass the carried
// state itself).
at::Tensor caller_start(const py::handle& given, at::ScalarType dtype);
// While tracing, refuses with a RuntimeError that says why and what to do a call of `batch` rows
// that could not write the state it hands on into `held`, the carried state the module holds:
// one not of `batch` rows (a new or reset module's one-row state among them), not floating point,
// an inference tensor outside inference mode, or one the trace would take as a constant (a
// function that calls the module traced rather than the module). Outside tracing it does nothing.
// Callers check it before their first write; the write (carry_on) checks the state's width and
// device as well.
void check_traced_carry(const at::Tensor& held, int64_t batch);
// check_traced_carry for every carried state (a buffer sigma_prev) of `module` and its
// submodules: for a call that runs several blocks one after the other.
void check_traced_carries(const py::handle& module, int64_t batch);
// Hands `next` [B, S] on as the carried state `name` of `module`: outside tracing it replaces
// the tensor the module holds (set_attr, which keeps the held dtype); while tracing it is written
// into that tensor in place, without a graph, which must then have next's shape and device.
void carry_on(const InstanceReading& module, const char* name, const at::Tensor& next);
// Refuses, with a RuntimeError naming it, a start state (`what`: "state['sigma_prev']" for one the
// caller gives, else the carried state) that a call computing in `dtype` on `device` could not
// take: one that is not floating point, or, unless autocast casts the operands of the call's
// products on that device, one of another dtype (a carried state left in another precision).
// Callers check it before their first write.
void check_start_dtype(const at::Tensor& start, const char* what, at::ScalarType dtype, const at::Device& device);
// Converts the module by convert_module(module, fn, *args, **kwargs) (.to(), .half(),
// to_empty(), ...) and keeps its own buffer `name`, a carried state, meaningful: a meta tensor
// holds no values, so a carried state that the conversion brought off the meta device (to_empty
// after building on meta, or after .to("meta")) has nothing to carry over and starts again from
// the zero state [1, S] a new module starts from (the state reset_sequence(0.0) leaves), in the
// dtype and on the device the conversion gave it. Any other conversion keeps the values it gives.
void apply_keeping_carried(const py::handle& module, const py::object& fn, const py::args& args,
                           const py::kwargs& kwargs, const char* name);
// Whether `t` is a tensor on the meta device.
bool on_meta(const py::handle& t);
// Whether autocast is on for the device's type (torch.is_autocast_enabled and its kind).
bool autocast_enabled(const at::Device& device);
// Refuses, with an IndexError, a chunk [B, T, S] (given by its shape) of length 0: a chunk is
// scored by its first time step. Callers check it before their first write.
void check_has_first_step(c10::IntArrayRef chunk);
// Refuses, with a ValueError naming the argument `what` and its shape, an input (given by its
// shape) whose first dimension, the batch, is 0: a call over no sequence would carry on a state of
// no rows in place of the one it holds, and advance the statistics on nothing. Callers check it
// before their first write. A shape without dimensions is left to the caller's own checks.
void check_has_batch(c10::IntArrayRef sizes, const char* what);
// Refuses, with a ValueError naming the argument `what` and the shape it must have, the input of
// a one-step call (given by its shape) that is not [B, 1, width]: three dimensions, length 1 in
// dimension 1 and, where `width` is positive, that width (else the shape names `width_name`). A
// longer input would broadcast against the state's batch axis and hand on a state of another
// shape. Callers check it, after check_has_batch, before their first write.
void check_one_step(c10::IntArrayRef sizes, const char* what, int64_t width, const char* width_name);
// Refuses, with a ValueError naming the argument `what`, a state [B or 1, S] (given by its shape)
// that a step over `step` [B, 1, S] (the argument `step_name`) cannot start from: two dimensions,
// one row or the step's B rows, and the step's width S. Callers check it before their first write.
void check_step_state(c10::IntArrayRef state, const char* what, c10::IntArrayRef step, const char* step_name);

// The object's own dictionary, read without an attribute lookup; None when it has none.
py::object instance_dictionary(const py::handle& obj);

// Whether `name` is set on the object itself (its instance dictionary), such as a method replaced
// on one instance.
bool set_on_instance(const py::handle& obj, const char* name);

// Whether `obj.<name>` is `function` bound to `obj`: the name is not set on the instance and the
// class resolves it (along its method resolution order) to `function` itself, not to an override
// in a subclass or a replacement on the class. Lets a method take a fast path for a step it would
// otherwise call through the instance.
bool resolves_to(const py::handle& obj, const char* name, const py::handle& function);

// One reading of a module for one public call. The instance dictionary is read once, as the
// reading is made (not by name: the instance's own __getattribute__ does not see it); the module's
// plain attributes, parameters, buffers and children are then taken from it and from the
// registries it holds (live: a write during the call is seen by later lookups), with no further
// lookup by name on the module. Writes go through the module's own __setattr__, under set_attr's
// rule. Lives no longer than the call.
//
// A name is found where the interpreter's attribute lookup finds it: a descriptor or attribute of
// the class (a parametrisation's property comes first), the instance dictionary (a tensor put in
// place of a parameter or a buffer, as functional calls and reparametrisations do), then what
// __getattr__ gives (nn.Module's looks in _parameters, _buffers and _modules). A class's own
// __getattribute__ is asked for what the dictionary and the registries do not hold.
class InstanceReading {
 public:
  explicit InstanceReading(const py::handle& module);
  const py::object& self() const { return self_; }
  // The instance dictionary's entry `name` (borrowed), or null.
  PyObject* own(const char* name) const;
  bool set_on_instance(const char* name) const { return own(name) != nullptr; }
  // resolves_to on this reading.
  bool resolves_to(const char* name, const py::handle& function) const;
  // self.<name> as the interpreter finds it: the class's __getattribute__ (descriptors, the
  // instance dictionary, class attributes), then, where nn.Module.__getattr__ would look, the
  // registries of this reading; a class with its own __getattr__ is asked instead.
  py::object attr(const char* name) const;
  // self.<name> for a plain attribute kept on the instance: the dictionary's entry, else attr().
  py::object plain(const char* name) const;
  // getattr(self, name, None) for a plain attribute: the dictionary's entry, else the
  // interpreter's lookup, None where it finds nothing.
  py::object plain_or_none(const char* name) const;
  // self.<name>, as attr() finds it, without a lookup by name where the class holds nothing of
  // that name: the instance dictionary's entry, else the registries'. Where nothing holds the
  // name, the interpreter's AttributeError.
  py::object find(const char* name) const;
  // Whether the class (along its method resolution order) holds anything under `name`, and
  // find() given that answer: for a caller that looks the same name up again.
  bool class_holds(const char* name) const;
  py::object find(const char* name, bool class_holds) const;
  // find(name), refused with a TypeError naming it unless it is a tensor: a parameter or a buffer,
  // or the tensor that took its place.
  at::Tensor tensor(const char* name) const;
  at::Tensor tensor(const char* name, bool class_holds) const;
  at::Tensor buffer(const char* name) const { return tensor(name); }
  at::Tensor parameter(const char* name) const { return tensor(name); }
  // find(name) where it is a tensor, else None (nothing, or None, under that name).
  py::object tensor_or_none(const char* name) const;
  // A child module, or whatever took its place.
  py::object child(const char* name) const { return find(name); }
  // set_attr(self, name, value), the kept tensor found in this reading.
  void set_attr(const char* name, const py::object& value) const;

 private:
  enum class Registry : size_t { parameters, buffers, modules };
  // The registry as the instance dictionary holds it (borrowed), or null.
  PyObject* registry(Registry which) const;
  // The registries' entry `name`, in nn.Module.__getattr__'s order (borrowed), or null.
  PyObject* registered(const char* name) const;
  void resolve_lookups() const;

  py::object self_;
  py::object dict_;
  mutable py::object registries_[3];
  mutable bool lookups_resolved_ = false;
  mutable py::object getattribute_;  // the class's own __getattribute__, or null for object's
  mutable py::object getattr_;       // the class's own __getattr__, or null for nn.Module's
};

// The methods of a class that its own code calls through the instance, so that an override in a
// subclass or a replacement on one instance takes part: one table per class, filled once as the
// class is defined (the functions live as long as the class does). `resolve` reads, once at the
// start of a public call, which of them an instance still resolves to the class's own; for those
// the caller runs the C++ body directly, under the profiler range a call through the attribute
// records, and calls the others through the instance.
class MethodTableBase {
 protected:
  void keep(size_t index, const py::object& cls, const char* name, const py::object& function);
  // Whether `self` resolves the method to the class's own function, its instance dictionary given.
  bool resolves_own(const py::handle& self, const py::handle& instance_dict, size_t index) const;
  void grow(size_t count);

  std::vector<const char*> names_;
  std::vector<PyObject*> functions_;
  std::vector<const std::string*> profile_names_;
};

template <size_t N>
class MethodTable : private MethodTableBase {
 public:
  explicit MethodTable(const std::array<const char*, N>& names) {
    grow(N);
    for (size_t i = 0; i < N; ++i) names_[i] = names[i];
  }
  void keep(size_t index, const py::object& cls, const py::object& function) {
    MethodTableBase::keep(index, cls, names_[index], function);
  }
  // Which of the methods in `wanted` (bit i: method i) `self` resolves to the class's own, in one
  // pass over its instance dictionary.
  std::bitset<N> resolve(const py::handle& self, uint64_t wanted = ~uint64_t{0}) const {
    static_assert(N <= 64, "a method table holds at most 64 methods");
    std::bitset<N> own;
    if ((wanted & mask()) == 0) return own;
    const py::object dict = instance_dictionary(self);
    for (size_t i = 0; i < N; ++i)
      if ((wanted >> i) & 1U) own[i] = resolves_own(self, dict, i);
    return own;
  }
  std::bitset<N> resolve(const InstanceReading& self) const {
    std::bitset<N> own;
    for (size_t i = 0; i < N; ++i) own[i] = functions_[i] && self.resolves_to(names_[i], py::handle(functions_[i]));
    return own;
  }
  template <typename F>
  auto run(size_t index, F&& body) const {
    RECORD_FUNCTION(*profile_names_[index], std::vector<c10::IValue>());
    return body();
  }

 private:
  static constexpr uint64_t mask() { return N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1; }
};

// A table of buffers: one declaration drives registration order, dtypes, shapes, initial values
// and named access. Shapes are scalar, a vector of `width` or a `width` x `width` matrix.
enum class DType { Default, Float32, Int64, Int32 };
enum class Shape { Scalar, Vector, Matrix };
struct BufferSpec {
  const char* name;
  DType dtype;
  double initial;
  Shape shape = Shape::Scalar;
  bool persistent = true;
};
void register_buffers(const py::handle& self, const BufferSpec* specs, size_t count,
                      int64_t width);

// A per-call view of a module's buffers, indexed by a table's enum. It holds a reading of the
// module, never tensors: each access finds the current object as self.<name> would (a tensor put
// in place of a buffer included), so that in-place updates go to whatever the module holds now.
class BufferView {
 public:
  BufferView(const py::handle& self, const BufferSpec* specs);
  template <typename E>
  at::Tensor operator[](E index) const { return get(static_cast<size_t>(index)); }
  at::Tensor get(size_t index) const { return reading_.tensor(specs_[index].name, class_holds(index)); }
  py::object object(size_t index) const { return reading_.find(specs_[index].name, class_holds(index)); }

 private:
  // What the class holds under a name is asked once per name and view.
  bool class_holds(size_t index) const;

  InstanceReading reading_;
  const BufferSpec* specs_;
  mutable std::vector<bool> class_checked_, class_holds_;
};

}  // namespace kestrel
