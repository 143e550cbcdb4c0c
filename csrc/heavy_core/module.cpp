// The heavy core module: what importing it binds, in order.
#include "heavy_core/heavy_core.h"

namespace kestrel::heavy {

namespace {

constexpr const char* kModuleDoc =
    "MORVA v8.2H: the 'Heavy' dual-path core.\n"
    "\n"
    "Three phases:\n"
    "- Phase I, global radar: a causal long convolution of the whole sequence, computed with\n"
    "  zero-padded FFTs, whose filter is generated per channel from normalised positions;\n"
    "- Phase II, hydra heads: a fast head on the input and a slow head on the radar's view of it;\n"
    "- Phase III, cross-headed attention: the fast head reads the slow head through an attention\n"
    "  bridge gated by the global pressure.\n"
    "\n"
    "Combined features:\n"
    "- sharpened attention: the pressure raises the softmax scale (quadratic bridge) or the\n"
    "  exponent of the query features (linear bridge), so high pressure focuses each position;\n"
    "- arbitration of the heads: the symmetric KL divergence between them feeds the pressure, and a\n"
    "  sudden collapse of that friction is a shock, recorded as a boundary and consolidated;\n"
    "- a configurable bridge: linear cost for long sequences, or exact causal quadratic attention.\n"
    "\n"
    "Integration: every head is a Fortress Unbroken v7.2.2-FU block with its own fortress memory;\n"
    "the slow fortress carries the global pressure that routes the heads and guards the engrams.";

// from .fortress_engine import WarEngineTevZOZU_V722_FU, TevUnifiedConfig, FortressUnbrokenConfig
void import_fortress_engine(py::module_& m) {
  // This one list is the fromlist of the import and the set of names bound on the module.
  const auto names = {"WarEngineTevZOZU_V722_FU", "TevUnifiedConfig", "FortressUnbrokenConfig"};
  py::list fromlist;
  for (const char* name : names) fromlist.append(py::str(name));
  PyObject* globals = PyModule_GetDict(m.ptr());
  // Level 1 makes this a relative import, resolved against the package recorded in the module's
  // globals. Because the fromlist is not empty, the call returns the fortress_engine submodule
  // itself rather than its top package.
  PyObject* source = PyImport_ImportModuleLevel("fortress_engine", globals, nullptr, fromlist.ptr(), 1);
  // A null result means the import raised; its pending Python error is rethrown.
  if (!source) throw py::error_already_set();
  // The import returned a new reference, which reinterpret_steal takes over so that it is released
  // once.
  bind_names_from(m, py::reinterpret_steal<py::object>(source), names);
}

}  // namespace

KESTREL_EXTENSION(heavy_core) {
  m.doc() = kModuleDoc;

  // The imports a Python source of this module would hold are bound as module attributes.
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");
  // Importing torch.fft without binding it loads the submodule and sets it as an attribute of the
  // torch package.
  py::module_::import("torch.fft");
  m.attr("math") = py::module_::import("math");
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  for (const char* name : {"Optional", "Tuple", "Dict", "List"}) m.attr(name) = typing_attr(name);

  // The heavy and sharded cores look up WarEngineTevZOZU_V722_FU on this module each time one is
  // constructed, so the name must be bound before any instance is built.
  import_fortress_engine(m);

  // The classes are also looked up by name on the module when they are used. For example, the
  // heavy core's construction fetches OptimizedMorvaRadar and the bridge class as module
  // attributes.
  define_radar(m);
  define_cross_attention(m);
  define_fused_attention(m);
  define_two_head_engine(m);
  define_boundary_record(m);
  define_heavy_core(m);
  define_sharded_core(m);
  define_morva_config(m);
  define_demonstration(m);
}

}  // namespace kestrel::heavy
