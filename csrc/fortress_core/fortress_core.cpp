// The fortress-only core: one v7.2.2-FU war engine block on the hidden states, nothing else.
#include "runtime/runtime.h"
#include "runtime/package.h"

namespace kestrel::fortress_core {
namespace {

constexpr const char* kModuleDoc =
    "Fortress-only core: runs the v7.2.2-FU war engine block and nothing else.\n"
    "\n"
    "A minimal core for runs in which the causal language model keeps its embedding and output\n"
    "head while the core is strictly the fortress training block, without radar or\n"
    "cross-attention routing. Its call has the signature of the dual-path cores,\n"
    "forward(x, state=None) -> (hidden, diagnostics), and its state dict keeps their flat\n"
    "key-mapping convention by exposing the block under fast_path.";

constexpr const char* kCoreDoc =
    "v7.2.2-FU-only core (no radar, no slow head, no cross-attn).\n"
    "\n"
    "For compatibility with existing checkpoints/mappers, we expose:\n"
    "- fast_path: WarEngineTevZOZU_V722_FU";

constexpr const char* kBlock = "WarEngineTevZOZU_V722_FU";

void core_init(const py::module_& m, py::object self, py::object config, py::object fortress_config) {
  init_module_base(self);
  // Without a fortress configuration, one is built with the pressure update on (enable_vgt) and
  // beta_pressure 0.4, so a core made from config alone still feeds its fortress's global
  // pressure.
  if (fortress_config.is_none()) {
    fortress_config = m.attr("FortressUnbrokenConfig")(py::arg("enable_vgt") = true, py::arg("beta_pressure") = 0.4);
  }
  // The block sits under fast_path, the attribute the dual-path cores use, so its state-dict keys
  // carry the same prefix.
  set_attr(self, "fast_path", m.attr(kBlock)(config, fortress_config));
}

py::tuple core_forward(py::object self, py::object x, py::object state) {
  // The state is only checked to be a dict or None; the block reads it and never writes it.
  arg_state(state, "state");
  py::object result = InstanceReading(self).child("fast_path").attr(interned("forward_with_diagnostics"))(
      x, py::arg("state") = state, py::arg("return_diagnostics") = true);
  // A result that is not a pair of two is refused here by the counted unpack, before any item is
  // taken.
  auto items = unpack_counted(result, 2);
  // A fresh tuple, so a two-item sequence of another kind still comes back as a tuple.
  return py::make_tuple(items[0], items[1]);
}

}  // namespace

KESTREL_EXTENSION(fortress_core) {
  m.doc() = kModuleDoc;
  for (const char* name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");

  // from ..heavy_core.fortress_engine import ...: the heavy package's fortress engine.
  const auto names = {kBlock, "TevUnifiedConfig", "FortressUnbrokenConfig"};
  // Binding these names on this module is what lets core_init's m.attr lookups and the annotation
  // strings below find the block and config classes.
  bind_names_from(m, import_module_level(m, "heavy_core.fortress_engine", 2, names), names);

  py::object cls = new_class(m, "FortressFUCore", nn_module(), kCoreDoc);
  py::module_ module = m;
  // The module is captured by value so each __init__ call can still reach the classes bound on it.
  def_method(cls, "__init__",
             [module](py::object self, py::object config, py::object fortress_config) {
               core_init(module, self, config, fortress_config);
             },
             nullptr, arg("config", "TevUnifiedConfig"),
             arg("fortress_config", "Optional[FortressUnbrokenConfig]") = py::none());
  def_method(cls, "forward", &core_forward,
             "Run the block once: x [B, L, d_model] and an optional state dict (passed on, never\n"
             "written) -> (hidden [B, L, d_model], the block's diagnostics dict).",
             arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
             returns("Tuple[torch.Tensor, Dict]"));
  def_conversion(cls);
}

}  // namespace kestrel::fortress_core
