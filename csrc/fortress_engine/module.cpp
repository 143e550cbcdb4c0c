// The fortress engine module: what importing it binds, in order, and the informational banner.
#include "fortress_engine/fortress.h"
#include "runtime/package.h"

namespace kestrel::fortress {
namespace {

constexpr const char* kModuleDoc =
    "Fortress Unbroken v7.2.2-FU: a state-space block whose memory protects what it has learnt.\n"
    "\n"
    "The fortress keeps protected subspaces of the block state (engrams), promoted from the\n"
    "running covariance of the state, and projects the gradient flowing back through the state\n"
    "out of their joint basis.\n"
    "\n"
    "Pressure stabilisation:\n"
    "- adaptive normalisation: surprisal and fast/slow disagreement (dance friction) are\n"
    "  normalised by their own running mean and mean absolute deviation, so the pressure does not\n"
    "  depend on the scale of either signal;\n"
    "- one global pressure in [0, 1] drives both the block's gate band and the engrams'\n"
    "  projection coefficients;\n"
    "- the pressure is rate limited per step and smoothed, so it cannot jump.";

// The split engine beside this module in its own package (the heavy package's, which the lite
// package's name reaches too), never a module of that name elsewhere on the search path, which is
// left as it was. A module loaded by its plain name, with the package's folder on the path, has no
// package to import from and takes the split engine by the package's own path.
void import_split_engine(py::module_& m) {
  const auto names = {"WarEngineTevZOZU_V32", "InferenceEngineTevZOZU_V32", "ListeningIntegratorV32",
                      "TevUnifiedConfig"};
  const auto values =
      import_names_or_absolute(m, "split_engine", 1, "silver_kestrel.architectures.heavy_core.split_engine", names);
  auto value = values.begin();
  for (const char* name : names) m.attr(name) = *value++;
}

}  // namespace

KESTREL_EXTENSION(fortress_engine) {
  m.doc() = kModuleDoc;

  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  for (const char* name : {"Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
  m.attr("math") = py::module_::import("math");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("logging") = py::module_::import("logging");
  m.attr("logger") = get_logger(m);

  import_split_engine(m);

  define_records(m);
  py::object memory = define_memory_class(m);
  define_pressure_methods(memory);
  define_surprisal_methods(memory);
  define_covariance_methods(memory);
  define_strength_methods(memory);
  define_projection_methods(memory);
  define_yielding_methods(memory);
  define_promotion_code_methods(memory);
  define_fallback_methods(memory);
  define_collapse_methods(memory);
  define_impact_methods(memory);
  define_usage_methods(memory);
  define_candidate_methods(memory);
  define_union_methods(memory);
  define_promotion_methods(memory);
  define_demotion_methods(memory);
  py::object block = define_block_class(m);
  define_bounded_block_class(m, block);

  def_function(m, "_print_banner", &print_banner, "Print the informational banner of the module.");
}

}  // namespace kestrel::fortress
