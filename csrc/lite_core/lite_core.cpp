// The lite dual-path core: a fast block on the input, a slow block on the radar's long convolution
// of the input, the linear cross-attention bridge from the fast to the slow stream, and one scalar
// routing weight from the slow fortress's global pressure.
#include "dual_path/dual_path_call.h"
#include "runtime/package.h"

namespace kestrel::lite_core {
namespace {

constexpr const char* kModuleDoc =
    "Morva v8.2a: the lite dual-path core.\n"
    "\n"
    "Keeps of the dual-path design:\n"
    "- the radar long convolution (FFT) for global context;\n"
    "- fast and slow streams, each a v7.2.2-FU war engine block;\n"
    "- the linear cross-headed attention bridge, of cost O(L);\n"
    "- the VGT global pressure of the slow fortress as the control signal of the routing.\n"
    "\n"
    "Leaves out the v8.2H shock crystallisation of the heavy core. The v7.2.2-FU components come\n"
    "from the heavy package, so the fortress code exists once.";

constexpr const char* kCoreDoc =
    "Lite core of Morva v8.2a.\n"
    "\n"
    "Its forward signature matches that of v8.2H: forward(x, state=None) returns\n"
    "(hidden, diagnostics).";

constexpr const char* kBlock = "WarEngineTevZOZU_V722_FU";
constexpr const char* kCoreName = "ZuravMorvaV8_2";

void core_init(const py::module_& m, py::object self, py::object config, py::object fortress_config) {
  init_module_base(self);
  set_attr(self, "fast_path", m.attr(kBlock)(config, fortress_config));
  set_attr(self, "radar", m.attr("OptimizedMorvaRadar")(config.attr("d_model")));
  set_attr(self, "slow_path", m.attr(kBlock)(config, fortress_config));
  set_attr(self, "cross_attn", m.attr("LinearMorvaCrossAttention")(config.attr("d_model")));
  const auto options = at::TensorOptions().dtype(default_dtype());
  register_parameter(self, "routing_sharpness", at::scalar_tensor(4.0, options));
  register_parameter(self, "routing_threshold", at::scalar_tensor(0.5, options));
}

// float(t.item()): the single element of a tensor as a plain float, with the library's own error
// for any other element count.
py::float_ item_float(const py::object& t) {
  PyObject* r = PyNumber_Float(t.attr("item")().ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(r);
}

// What a trace fixes of the core's own decisions: the surprisal it feeds the slow fortress, a host value.
constexpr const char* kTracedDecisions = "the slow path's surprisal_score fed to the slow fortress's pressure";

// The lite core's choices of the dual-path call: its disagreement is the mean absolute difference of
// the detached outputs, with no engram conflict and the slow diagnostics' surprisal; a slow path
// without a fortress_config makes no pressure update; the bridge's context and the fast output are
// blended by the routing weight.
constexpr dual_path::DualPathChoices kChoices{
    kCoreName,
    "fast_path",
    "slow_path",
    dual_path::DualPathChoices::SharedPath::TwoPaths,
    dual_path::DualPathChoices::Unpack::Compiled,
    dual_path::DualPathChoices::Sync::MeanAbsDifference,
    nullptr,
    dual_path::DualPathChoices::Conflict::Zero,
    dual_path::DualPathChoices::Surprisal::SlowDiagnostics,
    /*slow_config_optional=*/true,
    /*bridge=*/"cross_attn",
    /*traced_decisions=*/kTracedDecisions,
};

py::tuple core_forward(py::object self, py::object x_obj, py::object state) {
  arg_state(state, "state");
  // The core as the call reads it, once (a slow path without a fortress is refused here); what
  // either block or the pressure update would refuse is refused before the fast path runs.
  const dual_path::DualPathCall call(self, kChoices);
  const dual_path::PathOutputs paths = call.run(x_obj, state, true);

  // The slow fortress's pressure hears the disagreement of the two streams once more.
  call.feed_pressure(paths, arg_tensor(x_obj, "x").device());

  const at::Tensor P = call.fortress().pressure();
  const py::object P_obj = to_py(P);
  const at::Tensor context_bridge = call.bridge(paths, P);
  const at::Tensor slow_weight = call.weight(P);
  const at::Tensor fast_weight = at::rsub(slow_weight, 1.0);
  const at::Tensor out = paths.y_fast * fast_weight + context_bridge * slow_weight;

  py::dict diagnostics;
  const py::float_ pressure = item_float(P_obj);
  diagnostics["vgt_pressure"] = pressure;
  diagnostics["zurav_slow_weight"] = item_float(to_py(slow_weight));
  diagnostics["zurav_fast_weight"] = item_float(to_py(fast_weight));
  diagnostics["fast_diagnostics"] = paths.diag_fast;
  diagnostics["slow_diagnostics"] = paths.diag_slow;
  diagnostics["mode"] = py::str(dual_path::siege_mode(pressure.cast<double>()));
  return py::make_tuple(to_py(out), diagnostics);
}

}  // namespace

KESTREL_EXTENSION(lite_core) {
  m.doc() = kModuleDoc;
  for (const char* name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");

  // from ..heavy_core.fortress_engine import ...: the heavy package's fortress engine, not the
  // link beside this module.
  const auto engine = {kBlock, "TevUnifiedConfig", "FortressUnbrokenConfig"};
  bind_names_from(m, import_module_level(m, "heavy_core.fortress_engine", 2, engine), engine);
  // from ..heavy_core.heavy_core import OptimizedMorvaRadar, LinearMorvaCrossAttention
  const auto heavy = {"OptimizedMorvaRadar", "LinearMorvaCrossAttention"};
  bind_names_from(m, import_module_level(m, "heavy_core.heavy_core", 2, heavy), heavy);

  py::object cls = new_class(m, "ZuravMorvaV8_2", nn_module(), kCoreDoc);
  py::module_ module = m;
  def_method(cls, "__init__",
             [module](py::object self, py::object config, py::object fortress_config) {
               core_init(module, self, config, fortress_config);
             },
             nullptr, arg("config", "TevUnifiedConfig"),
             arg("fortress_config", "Optional[FortressUnbrokenConfig]") = py::none());
  def_method(cls, "forward", &core_forward,
             "x [B, L, d_model] and an optional state dict (passed to both blocks, never written) ->\n"
             "(mixed hidden [B, L, d_model], diagnostics).",
             arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
             returns("Tuple[torch.Tensor, Dict]"));
  def_conversion(cls);
}

}  // namespace kestrel::lite_core
