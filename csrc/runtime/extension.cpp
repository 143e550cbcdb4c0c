// Extension modules: initialisation, imports, logging and warnings.
#include "runtime/runtime.h"

#include <string>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Errors

void raise(PyObject* type, const std::string& message) {
  // Setting the Python error first lets error_already_set capture it, so pybind11 can put it back
  // when the exception reaches the interpreter boundary.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

bool is_import_error(const py::error_already_set& e) { return e.matches(PyExc_ImportError); }

// Exception leaves out BaseException-only types such as KeyboardInterrupt and SystemExit;
// annotation() in the function type falls back to text only for these ordinary errors.
bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------
// Extension modules

namespace {
bool g_assertions = true;  // sys.flags.optimize == 0, as the last module loaded read it

bool optimize_flag_clear() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
}
}  // namespace

bool assertions_active() { return g_assertions; }

namespace runtime {
namespace {

Extension* extension_of(PyModuleDef* def) {
  // `def` is the first member of its Extension.
  return reinterpret_cast<Extension*>(def);
}

// A second import that reaches the same Extension gets the first module back with a new reference;
// otherwise a fresh module is named by spec.name, and a null return passes the pending error on.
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

int exec_module(PyObject* module) {
  Extension* ext = extension_of(PyModule_GetDef(module));
  // The import machinery sets module attributes from the new spec after create, so this puts back
  // the spec saved on the first exec, and body never runs twice on one module.
  if (ext->module == module) {
    // Reached again by another road: it stays the module the first road made.
    if (ext->spec && PyObject_SetAttrString(module, "__spec__", ext->spec) < 0) return -1;
    return 0;
  }
  // pybind11 sets up its shared state where it first needs it (a call of one of its functions, a
  // release of the interpreter lock), taking the lock for that itself: nothing here needs it
  // earlier.
  try {
    // Read before body runs, so assertions_active() inside body sees the current flags.
    g_assertions = optimize_flag_clear();
    // py::options restores the previous settings when it leaves scope at the end of the try block.
    py::options options;
    options.disable_function_signatures();  // for the functions the runtime itself makes
    auto m = py::reinterpret_borrow<py::module_>(module);
    ext->body(m);
  } catch (py::error_already_set& e) {
    // Each handler leaves a Python error set before returning -1, as the exec slot requires.
    e.restore();
    return -1;
  } catch (py::builtin_exception& e) {
    e.set_error();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
  // Reached only when body succeeded: after a failure ext->module stays null, so a later import
  // runs body again on a new module.
  Py_INCREF(module);
  ext->module = module;
  ext->spec = PyObject_GetAttrString(module, "__spec__");
  // A module without __spec__ is not an error; the spec stays null and a later import skips
  // restoring it.
  if (!ext->spec) PyErr_Clear();
  return 0;
}

}  // namespace

PyObject* init_extension(Extension& ext, const char* name, const char* path, void (*body)(py::module_&)) {
  // Filled once, so repeated init calls hand the same def to PyModuleDef_Init for multi-phase
  // initialisation; m_size 0 keeps no per-module state.
  if (!ext.body) {
    ext.body = body;
    ext.path = path;
    ext.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    ext.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
    ext.slots[2] = {0, nullptr};
    ext.def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr,
                          ext.slots, nullptr, nullptr, nullptr};
  }
  return PyModuleDef_Init(&ext.def);
}

}  // namespace runtime

py::object module_path(const py::module_& m) {
  PyModuleDef* def = PyModule_GetDef(m.ptr());
  // A module of ours is made by the runtime's create slot.
  if (def && def->m_slots && def->m_slots[0].slot == Py_mod_create &&
      def->m_slots[0].value == reinterpret_cast<void*>(&runtime::create_module)) {
    return py::str(runtime::extension_of(def)->path);
  }
  // A null def with no error set means a module without a def, which falls back to its __name__.
  if (PyErr_Occurred()) throw py::error_already_set();
  return m.attr("__name__");
}

// ---------------------------------------------------------------------------------------------
// Module-level facilities

py::module_ import_module(const std::string& name, const std::string& package) {
  auto importlib = py::module_::import("importlib");
  // A non-empty package anchors relative names such as ".sub".
  if (package.empty()) return importlib.attr("import_module")(name);
  return importlib.attr("import_module")(name, package);
}

// Works like `from source import names`: names bound before a missing one stay bound in target.
// For example, a missing 'foo' from 'pkg' without __file__ gives "cannot import name 'foo' from
// 'pkg' (unknown location)".
void bind_names_from(py::module_& target, const py::object& source,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      py::object mod_name = getattr_or_none(source, "__name__");
      py::object file = getattr_or_none(source, "__file__");
      std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
      std::string message = "cannot import name '" + std::string(name) + "' from " +
                            py::repr(mod_name).cast<std::string>() + " (" + where + ")";
      py::str msg(message);
      PyErr_SetImportError(msg.ptr(), mod_name.ptr(), file.ptr());
      throw py::error_already_set();
    }
    // Steals the new reference that PyObject_GetAttrString returned.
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
  // A module without __file__ raises AttributeError here.
  return py::str(path.attr("dirname")(path.attr("abspath")(m.attr("__file__"))));
}

py::object get_logger(const py::module_& m) {
  return py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

void log(const py::handle& logger, LogLevel level, const py::str& message) {
  static const char* methods[] = {"debug", "info", "warning", "error"};
  // The array is indexed by LogLevel's integer value, so its order must match the enum's.
  logger.attr(methods[static_cast<int>(level)])(message);
}

void warn(const std::string& message, PyObject* category) {
  // Stack level 1 blames the Python frame that called in; under an "error" warnings filter this
  // throws.
  if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace kestrel
