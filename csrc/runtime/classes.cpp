// Classes and records defined from C++: module classes and data classes.
#include "runtime/runtime.h"

#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------------------------
// Classes

py::object new_class(py::module_& m, const char* name, const py::object& bases, const char* doc) {
  // A tuple of bases is used as it is; any single class becomes a one-element tuple.
  py::tuple base_tuple = py::isinstance<py::tuple>(bases) ? py::reinterpret_borrow<py::tuple>(bases)
                                                          : py::make_tuple(bases);
  py::dict ns;
  // With __module__ and __qualname__ set, repr and pickling find the class under the module's
  // path.
  ns["__module__"] = module_path(m);
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Calling type() as a class statement would, so it picks the most derived metaclass among the
  // bases.
  py::object cls = type(py::str(name), base_tuple, ns);
  // Bound on the module under `name`, replacing any earlier binding.
  m.attr(name) = cls;
  return cls;
}

py::object new_class(py::module_& m, const char* name, std::initializer_list<py::object> bases,
                     const char* doc) {
  py::tuple t(bases.size());
  size_t i = 0;
  for (const auto& b : bases) t[i++] = b;
  return new_class(m, name, t, doc);
}

py::object nn_module() { return py::module_::import("torch.nn").attr("Module"); }

// Must run before a submodule or parameter is set on `self`, which nn.Module refuses until its
// __init__ has run.
void init_module_base(const py::handle& self) { nn_module().attr("__init__")(self); }

// ---------------------------------------------------------------------------------------------
// Records

py::object typing_attr(const char* name) { return py::module_::import("typing").attr(name); }

py::object new_record(py::module_& m, const char* name, const char* doc,
                      const std::vector<Field>& fields, py::object post_init) {
  py::list spec;
  for (const Field& f : fields) {
    // A required field becomes (name, type), any other (name, type, default). The fields keep
    // their vector order, and make_dataclass raises TypeError for a required field after a
    // defaulted one.
    if (f.required)
      spec.append(py::make_tuple(py::str(f.name), f.type));
    else
      spec.append(py::make_tuple(py::str(f.name), f.type, f.default_value));
  }
  py::dict ns;
  ns["__module__"] = module_path(m);
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  if (!post_init.is_none()) {
    // A builtin callable does not bind to an instance by itself; the instance-method wrapper makes
    // it receive the record as its first argument.
    ns["__post_init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(post_init.ptr()));
  }
  auto make_dataclass = py::module_::import("dataclasses").attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 make_dataclass sets __module__ itself, from its caller's frame unless told: called
  // from C++ during an import, that frame is importlib's, and the record would then neither
  // pickle nor repr under its own module.
  py::object cls = make_dataclass(py::str(name), spec, py::arg("namespace") = ns, py::arg("eq") = true,
                                  py::arg("repr") = true, py::arg("module") = ns["__module__"]);
#else
  // eq and repr are generated from the fields.
  py::object cls = make_dataclass(py::str(name), spec, py::arg("namespace") = ns, py::arg("eq") = true,
                                  py::arg("repr") = true);
#endif
  m.attr(name) = cls;
  return cls;
}

}  // namespace kestrel
