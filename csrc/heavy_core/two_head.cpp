// ZuravMorvaEngine, the v8.1 two-head engine: a learning fast head on the input and a frozen slow
// head on the radar's long convolution of it, mixed by a sigmoid of the slow fortress's pressure.
//
// Without diagnostics a call reads nothing back from the device itself (a non-finite sync error is
// replaced on the device); with diagnostics every value comes back in one read.
#include "heavy_core/dual_path.h"
#include "dual_path/dual_path_call.h"

#include <iterator>
#include <utility>

namespace kestrel::heavy {
namespace {

constexpr const char* kEngineDoc =
    "Zurav v8.1 two-head engine: two war engine blocks on one batch.\n"
    "\n"
    "The fast head (shakti_head, also fast_head) learns and runs on the input; the slow head\n"
    "(shiva_head, also slow_head) is frozen, always in evaluation mode, and runs on the radar's FFT\n"
    "long convolution of the input. Their symmetric KL disagreement and both detached outputs feed\n"
    "the slow fortress's global pressure P, and the output is\n"
    "y_fast * (1 - w) + y_slow * w with w = sigmoid(routing_sharpness * (P - routing_threshold)).\n"
    "The entry point is forward_with_diagnostics.";

constexpr const char* kTrainDoc =
    "Set the training mode of the engine; the slow head always stays in evaluation mode.";

constexpr const char* kTrainableDoc = "The parameters that require gradients, for the optimiser.";

constexpr const char* kForwardDoc =
    "Run both heads, the pressure update and the routed mix.\n"
    "\n"
    "x: [B, L, d_model]; state: None or a dict handed to both heads; returns (y_final, diagnostics),\n"
    "the diagnostics empty unless return_diagnostics is true.";

constexpr const char* kEngineName = "ZuravMorvaEngine";

void construct(const py::module_& module, py::object self, py::object config, py::object fortress_config,
               py::object cross_attn_mode) {
  arg_str(cross_attn_mode, "cross_attn_mode");  // no bridge is built, whatever the mode
  init_module_base(self);
  py::object block = module.attr("WarEngineTevZOZU_V722_FU");
  set_attr(self, "shakti_head", block(config, fortress_config));
  set_attr(self, "fast_head", self.attr("shakti_head"));
  set_attr(self, "radar", module.attr("OptimizedMorvaRadar")(config.attr("d_model")));
  set_attr(self, "shiva_head", block(config, fortress_config));
  set_attr(self, "slow_head", self.attr("shiva_head"));
  set_requires_grad(self.attr("shiva_head"), false);
  set_requires_grad(self.attr("shakti_head"), true);
  const at::TensorOptions options = at::TensorOptions().dtype(default_dtype());
  register_parameter(self, "routing_sharpness", at::scalar_tensor(4.0, options));
  register_parameter(self, "routing_threshold", at::scalar_tensor(0.5, options));
}

py::object train(py::object self, py::object mode) {
  nn_module().attr("train")(self, mode);
  self.attr("shakti_head").attr("train")(mode);
  self.attr("radar").attr("train")(mode);
  self.attr("shiva_head").attr("train")(false);
  return self;
}

py::list trainable_parameters(py::object self) {
  py::list result;
  for (py::handle p : self.attr("parameters")()) {
    if (truth(p.attr("requires_grad"))) result.append(p);
  }
  return result;
}

// The two-head engine's choices of the dual-path call: the heads' disagreement is its symmetric
// KL (the instance's _safe_symmetric_kl), a non-finite value replaced by 1.0, fed with the
// engrams' mean conflict and the slow fortress's last surprisal; the heads' outputs themselves are
// blended by the routing weight, with no bridge.
py::object two_head_symmetric_kl(const InstanceReading& core, const py::object& fast, const py::object& slow,
                                 double temperature) {
  return safe_symmetric_kl(core, SyncErrorMember::TwoHeadEngine, fast, slow, temperature);
}

constexpr dual_path::DualPathChoices kChoices{
    kEngineName,
    "shakti_head",
    "shiva_head",
    dual_path::DualPathChoices::SharedPath::TwoPaths,
    dual_path::DualPathChoices::Unpack::Interpreter,
    dual_path::DualPathChoices::Sync::KLFiniteOrOne,
    &two_head_symmetric_kl,
    dual_path::DualPathChoices::Conflict::EngramMean,
    dual_path::DualPathChoices::Surprisal::FortressBuffer,
    /*slow_config_optional=*/false,
    /*bridge=*/nullptr,
    /*traced_decisions=*/nullptr,
};

py::tuple forward_with_diagnostics(py::object self, py::object x_obj, py::object state, py::object return_diagnostics) {
  arg_dict_or_none(state, "state");
  const bool diagnose = truth(return_diagnostics);

  // The engine as the call reads it, once (a slow head without a fortress or a fortress_config is
  // refused here); what either head or the pressure update would refuse is refused before the
  // fast head runs.
  const dual_path::DualPathCall call(self, kChoices);
  const dual_path::PathOutputs heads = call.run(x_obj, state, diagnose);
  const at::Tensor x = arg_tensor(x_obj, "x");
  const dual_path::Disagreement sync = call.feed_pressure(heads, x.device());

  const FortressView& fortress = call.fortress();
  const at::Tensor pressure = fortress.pressure();
  const at::Tensor w = call.weight(pressure);
  const at::Tensor fast_weight = at::rsub(w, 1.0);
  const at::Tensor y_final = heads.y_fast * fast_weight + heads.y_slow * w;
  if (!diagnose) return py::make_tuple(to_py(y_final), py::dict());

  const std::vector<double> v = read_scalars(
      {pressure, w, fast_weight, sync.fed.to(at::kFloat), at::logical_not(sync.finite),
       fortress.reading(0), fortress.reading(1), fortress.reading(2), fortress.reading(3), fortress.reading(4),
       fortress.reading(5)});
  py::dict diagnostics;
  diagnostics["vgt_pressure"] = v[0];
  diagnostics["zurav_slow_weight"] = v[1];
  diagnostics["zurav_fast_weight"] = v[2];
  diagnostics["mode"] = dual_path::reflex_mode(v[0]);
  diagnostics["fast_diagnostics"] = heads.diag_fast;
  diagnostics["slow_diagnostics"] = heads.diag_slow;
  diagnostics["vgt_dance_friction"] = v[3];
  diagnostics["vgt_sync_nan"] = v[4];
  for (size_t i = 0; i < std::size(FortressView::kPressureReadingKeys); ++i) {
    diagnostics[FortressView::kPressureReadingKeys[i]] = v[5 + i];
  }
  return py::make_tuple(to_py(y_final), diagnostics);
}

}  // namespace

void define_two_head_engine(py::module_& m) {
  py::object cls = new_class(m, "ZuravMorvaEngine", nn_module(), kEngineDoc);
  py::module_ module = m;
  def_method(cls, "__init__",
             [module](py::object self, py::object config, py::object fortress_config, py::object cross_attn_mode) {
               construct(module, self, config, fortress_config, cross_attn_mode);
             },
             nullptr, arg("config", "TevUnifiedConfig"), arg("fortress_config", "Optional[FortressUnbrokenConfig]") = py::none(),
             arg("cross_attn_mode", "str") = "linear");
  def_method(cls, "train", &train, kTrainDoc, arg("mode", "bool") = true);
  def_method(cls, "get_trainable_parameters", &trainable_parameters, kTrainableDoc, returns("List[torch.nn.Parameter]"));
  def_safe_symmetric_kl(cls, SyncErrorMember::TwoHeadEngine);
  def_method(cls, "forward_with_diagnostics", &forward_with_diagnostics, kForwardDoc, arg("x", "torch.Tensor"),
             arg("state", "Optional[Dict]") = py::none(), arg("return_diagnostics", "bool") = true,
             returns("Tuple[torch.Tensor, Dict]"));
  def_conversion(cls);
}

}  // namespace kestrel::heavy
