// KestrelCausalLM: token embedding, one core chosen by variant name, and an output head tied to the
// embedding; logits scaled by 1/sqrt(d_model) and the shifted, optionally masked next-token loss.
// KestrelCausalLMLayered: the same head around a plain chain of war engine blocks, unscaled.
#include "kestrel_model/kestrel_model.h"
#include "runtime/gil.h"

#include "kernels/token_cross_entropy.h"

#include <c10/util/accumulate.h>

#include <algorithm>
#include <cmath>

namespace kestrel::model {
namespace {

constexpr const char* kCausalLMDoc =
    "Causal language model: token embedding -> core -> output head tied to the embedding.\n"
    "\n"
    "The core is chosen once, at construction, by config.morva_variant (lower-cased): 'fu'\n"
    "('v7.2.2-fu', '7.2.2-fu', '722-fu') the fortress-only core, 'lite' ('v8.2a', '8.2a',\n"
    "'morva-8.2a') the lite dual-path core, 'fu-64' ('kestrel-fu-64', 'fu64') the stacked\n"
    "backbone, 'fu-64-bounded' ('fu64-bounded') the bounded stacked backbone, and anything else\n"
    "the heavy core. forward(input_ids, labels=None, loss_mask=None) returns {'loss', 'logits',\n"
    "'morva'}: the logits are the head's output divided by sqrt(d_model), the loss the shifted\n"
    "next-token cross-entropy, optionally weighted by the mask. labels (any integer dtype) and\n"
    "loss_mask have the shape of input_ids; both are checked before the core runs.";

constexpr const char* kLayeredDoc =
    "Causal language model of one war engine block per layer: token embedding -> n_layers\n"
    "v7.2.2-FU blocks chained without residuals -> output head tied to the embedding.\n"
    "\n"
    "The target layout of checkpoints translated from other state-space language models: the\n"
    "blocks' keys sit under layers.{i}. forward(input_ids, labels=None) returns {'loss',\n"
    "'logits', 'layers'}: unscaled logits, the shifted next-token cross-entropy, and every\n"
    "block's diagnostics in layer order.";

constexpr const char* kFortressEngineRelative = "architectures.heavy_core.fortress_engine";
constexpr int64_t kIgnoreIndex = -100;

// The variant name: config.morva_variant ("heavy" when the record has no such attribute), as text,
// lower-cased.
py::object variant_name(const py::object& config) {
  PyObject* value = PyObject_GetAttrString(config.ptr(), "morva_variant");
  py::object name;
  if (value) {
    name = py::reinterpret_steal<py::object>(value);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    name = py::str("heavy");
  }
  if (!PyUnicode_Check(name.ptr())) name = py::str(name);
  return name.attr("lower")();
}

bool is_one_of(const py::object& name, std::initializer_list<const char*> spellings) {
  for (const char* s : spellings) {
    if (PyUnicode_CompareWithASCIIString(name.ptr(), s) == 0) return true;
  }
  return false;
}

// The heavy and lite cores join their two paths through a cross-attention bridge of 8 heads, which
// splits the width evenly among them: a width it cannot split is refused before any part of the
// model is built. A d_model that is no real number is left to the code that reads it.
constexpr int64_t kBridgeHeads = 8;

void check_bridge_width(const py::object& d_model, const char* core) {
  if (!PyLong_Check(d_model.ptr()) && !PyFloat_Check(d_model.ptr())) return;
  if (PyFloat_Check(d_model.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(d_model.ptr()))) return;
  PyObject* rest = PyNumber_Remainder(py_int(d_model).ptr(), py::int_(kBridgeHeads).ptr());
  if (!rest) throw py::error_already_set();
  if (!truth(py::reinterpret_steal<py::object>(rest))) return;
  refuse_setting("d_model",
                 ("divisible by the " + std::to_string(kBridgeHeads) + " heads of the " + core +
                  " core's cross-attention bridge")
                     .c_str(),
                 d_model);
}

void causal_lm_init(py::object self, py::object config) {
  check_model_config(config);
  init_module_base(self);
  set_attr(self, "config", config);
  py::module_ m = this_module();
  py::object d_model = config.attr("d_model");
  py::object d_state = config.attr("d_state");
  py::object n_layers = config.attr("n_layers");
  py::object rt_config = m.attr("TevUnifiedConfig")(py::arg("d_model") = d_model, py::arg("d_state") = d_state,
                                                   py::arg("n_layers") = n_layers);
  py::object fortress_cfg = m.attr("FortressUnbrokenConfig")(py::arg("enable_vgt") = true,
                                                            py::arg("beta_pressure") = 0.4);
  const py::object name = variant_name(config);
  py::object core;
  if (is_one_of(name, {"fu", "v7.2.2-fu", "7.2.2-fu", "722-fu"})) {
    py::object cls = lazy_import("architectures.fortress_core.fortress_core", {"FortressFUCore"})[0];
    core = cls(rt_config, fortress_cfg);
  } else if (is_one_of(name, {"lite", "v8.2a", "8.2a", "morva-8.2a"})) {
    check_bridge_width(d_model, "lite");
    py::object cls = lazy_import("architectures.lite_core.lite_core", {"ZuravMorvaV8_2"})[0];
    core = cls(rt_config, fortress_cfg);
  } else if (is_one_of(name, {"fu-64", "kestrel-fu-64", "fu64"})) {
    core = m.attr("KestrelBackboneFU64")(rt_config, fortress_cfg);
  } else if (is_one_of(name, {"fu-64-bounded", "fu64-bounded"})) {
    core = m.attr("KestrelBackboneFU64Bounded")(rt_config, fortress_cfg);
  } else {
    check_bridge_width(d_model, "heavy");
    py::object mode = config.attr("cross_attn_mode");
    py::object shared = config.attr("shared_backbone");
    core = m.attr("ZuravMorvaV8_2H")(rt_config, fortress_cfg, py::arg("cross_attn_mode") = mode,
                                     py::arg("shared_backbone") = shared);
  }
  set_attr(self, "core", core);
  build_tied_head(self, config);
}

// The shifted next-token cross-entropy of logits [..., L, V] against labels [..., L]: the logits at
// position t scored against the label at t + 1 by kestrel::token_cross_entropy (ignore index -100).
// With a mask (of the labels' shape), the per-token losses are weighted by loss_mask[..., 1:] and
// summed, then divided by the sum of those weights clamped below at 1; without one, the mean over
// the scored positions.
//
// Every position is scored, the last one of each sequence against the ignore index (and, with a
// mask, weight 0), so the logits are taken whole rather than copied without their last position:
// that position adds nothing to the sums and is not counted, and the numbers are those of the
// logits sliced to positions 0 .. L - 2 against labels[..., 1:].
at::Tensor next_token_loss(const at::Tensor& logits, const at::Tensor& labels, const c10::optional<at::Tensor>& loss_mask) {
  TORCH_CHECK_VALUE(logits.dim() >= 2, "logits must have a position and a class dimension, got shape ",
                    logits.sizes());
  const int64_t length = logits.size(-2), classes = logits.size(-1);
  const int64_t scored = std::max<int64_t>(length - 1, 0);  // positions that have a next label
  const int64_t sequences = c10::multiply_integers(logits.sizes().slice(0, logits.dim() - 2));
  const at::Tensor next = labels.slice(-1, 1).contiguous();  // labels[..., 1:]
  // The count the library's cross-entropy checks between the sliced logits and labels[..., 1:],
  // with its message (a core or head replaced by the host may change the logits' shape).
  TORCH_CHECK_VALUE(next.numel() == sequences * scored, "Expected input batch_size (", sequences * scored,
                    ") to match target batch_size (", next.numel(), ").");
  const at::Tensor targets =
      at::cat({next.view({sequences, scored}), at::full({sequences, length - scored}, kIgnoreIndex, next.options())}, 1)
          .view(-1);
  const at::Tensor rows = logits.reshape({-1, classes});
  if (!loss_mask.has_value()) {
    return without_gil([&] { return kernels::token_cross_entropy(rows, targets, c10::nullopt); });
  }
  const at::Tensor mask = loss_mask->slice(-1, 1).to(at::kFloat);
  const at::Tensor weights =
      at::cat({mask.reshape({sequences, scored}), at::zeros({sequences, length - scored}, mask.options())}, 1)
          .view(-1);
  return without_gil([&] { return kernels::token_cross_entropy(rows, targets, weights); }) / mask.sum().clamp_min(1);
}

// "(2, 8)", "(8,)": sizes written as the host writes a tuple of them.
std::string shape_text(at::IntArrayRef sizes) {
  std::string text = "(";
  for (size_t i = 0; i < sizes.size(); ++i) text += (i ? ", " : "") + std::to_string(sizes[i]);
  return text + (sizes.size() == 1 ? ",)" : ")");
}

// labels and loss_mask as the loss takes them: None, or a tensor (else a TypeError naming the
// argument).
c10::optional<at::Tensor> optional_tensor(const py::object& value, const char* name) {
  if (value.is_none()) return c10::nullopt;
  if (!is_tensor(value)) raise_arg_type(name, "Optional[torch.Tensor]", value);
  return from_py(value);
}

// The number of classes the head scores (the rows of lm_head.weight), or -1 when the head has no
// weight tensor to tell (a head replaced by the host); the loss then checks the labels itself.
int64_t head_classes(const py::object& self) {
  py::object weight = module_attr_or_none(module_attr(self, "lm_head"), "weight");
  return is_tensor(weight) ? from_py(weight).size(0) : -1;
}

// The arguments of a language model's forward, read and checked before anything is embedded, so
// that a refused call leaves every core, block and carried state as it was. A traced call then
// checks every carried state it writes in place (check_traced_carries) before the first block runs.
struct ForwardArguments {
  c10::optional<at::Tensor> labels;     // int64, the shape of input_ids
  c10::optional<at::Tensor> loss_mask;  // the shape of labels; only with labels
};

// input_ids: a tensor of token ids [B, L] of at least one sequence (their dtype and range are the
// embedding's to check; a length of 0 the core's).
// labels: None, or integer class ids of input_ids' shape, each of positions 1 .. L - 1 in
// [0, classes) or -100; the label at position 0 is never scored and is not checked. loss_mask
// (read only with labels, and only where the model takes one): None, or weights of the labels'
// shape.
ForwardArguments read_forward_arguments(const py::object& self, const py::object& input_ids,
                                        const py::object& labels_obj, const py::object* mask_obj) {
  if (!is_tensor(input_ids)) raise_arg_type("input_ids", "torch.Tensor", input_ids);
  const at::Tensor ids = from_py(input_ids);
  const at::IntArrayRef ids_shape = ids.sizes();
  if (ids_shape.size() != 2) {
    raise(PyExc_ValueError, "input_ids must be token ids of shape (batch, length), got shape " + shape_text(ids_shape));
  }
  check_has_batch(ids_shape, "input_ids");
  ForwardArguments args;
  const c10::optional<at::Tensor> labels = optional_tensor(labels_obj, "labels");
  if (!labels) return args;
  if (!at::isIntegralType(labels->scalar_type(), /*includeBool=*/false)) {
    raise(PyExc_ValueError, "labels must be integer class indices, got dtype " +
                                py::str(labels_obj.attr("dtype")).cast<std::string>());
  }
  if (labels->sizes() != ids_shape) {
    raise(PyExc_ValueError, "labels must have the shape of input_ids " + shape_text(ids_shape) + ", got " +
                                shape_text(labels->sizes()));
  }
  args.labels = labels->to(at::kLong);
  const int64_t classes = head_classes(self);
  if (classes >= 0 && !args.labels->is_meta()) {
    const at::Tensor next = args.labels->slice(-1, 1);
    const at::Tensor bad = next.ne(kIgnoreIndex).logical_and_(next.lt(0)).logical_or_(next.ge(classes));
    if (bad.any().item<bool>()) {
      raise(PyExc_ValueError, "labels must be class indices in [0, " + std::to_string(classes) + ") or " +
                                  std::to_string(kIgnoreIndex) + ", got " +
                                  std::to_string(next.masked_select(bad)[0].item<int64_t>()));
    }
  }
  if (mask_obj) {
    args.loss_mask = optional_tensor(*mask_obj, "loss_mask");
    if (args.loss_mask && args.loss_mask->sizes() != labels->sizes()) {
      raise(PyExc_ValueError, "loss_mask must have the shape of labels " + shape_text(labels->sizes()) + ", got " +
                                  shape_text(args.loss_mask->sizes()));
    }
  }
  return args;
}

py::dict causal_lm_forward(py::object self, py::object input_ids, py::object labels_obj, py::object mask_obj) {
  const ForwardArguments args = read_forward_arguments(self, input_ids, labels_obj, &mask_obj);
  check_traced_carries(self, from_py(input_ids).size(0));
  py::object x = module_attr(self, "embed_tokens")(input_ids);
  auto result = unpack(module_attr(self, "core")(x), 2);
  py::object root = this_module().attr(interned("math")).attr(interned("sqrt"))(self.attr(interned("config")).attr(interned("d_model")));
  py::object logits = module_attr(self, "lm_head")(result[0]) / root;
  py::object loss =
      args.labels ? to_py(next_token_loss(arg_tensor(logits, "logits"), *args.labels, args.loss_mask)) : py::none();
  py::dict out;
  out["loss"] = loss;
  out["logits"] = logits;
  out["morva"] = result[1];
  return out;
}

void layered_init(py::object self, py::object config) {
  check_model_config(config);
  init_module_base(self);
  set_attr(self, "config", config);
  auto engine = lazy_import(kFortressEngineRelative,
                            {"WarEngineTevZOZU_V722_FU", "TevUnifiedConfig", "FortressUnbrokenConfig"});
  py::object d_model = config.attr("d_model");
  py::object d_state = config.attr("d_state");
  py::object rt_config = engine[1](py::arg("d_model") = d_model, py::arg("d_state") = d_state,
                                   py::arg("n_layers") = 1);
  py::object fortress_cfg = engine[2](py::arg("enable_vgt") = true, py::arg("beta_pressure") = 0.4);
  py::list blocks;
  for (py::handle i : py::module_::import("builtins").attr("range")(config.attr("n_layers"))) {
    (void)i;
    blocks.append(engine[0](rt_config, fortress_cfg));
  }
  set_attr(self, "layers", this_module().attr("nn").attr("ModuleList")(blocks));
  build_tied_head(self, config);
}

py::dict layered_forward(py::object self, py::object input_ids, py::object labels_obj) {
  const ForwardArguments args = read_forward_arguments(self, input_ids, labels_obj, nullptr);
  check_traced_carries(self, from_py(input_ids).size(0));
  py::object x = self.attr(interned("embed_tokens"))(input_ids);
  py::list layer_diagnostics;
  for (py::handle block : self.attr(interned("layers"))) {
    auto result = unpack(block.attr(interned("forward_with_diagnostics"))(x, py::arg("state") = py::none(),
                                                                py::arg("return_diagnostics") = true),
                         2);
    x = result[0];
    layer_diagnostics.append(result[1]);
  }
  py::object logits = self.attr(interned("lm_head"))(x);
  py::object loss =
      args.labels ? to_py(next_token_loss(arg_tensor(logits, "logits"), *args.labels, c10::nullopt)) : py::none();
  py::dict out;
  out["loss"] = loss;
  out["logits"] = logits;
  out["layers"] = layer_diagnostics;
  return out;
}

}  // namespace

void build_tied_head(const py::object& self, const py::object& config) {
  py::object nn = this_module().attr("nn");
  py::object vocab = config.attr("vocab_size");
  py::object width = config.attr("d_model");
  set_attr(self, "embed_tokens", nn.attr("Embedding")(vocab, width));
  width = config.attr("d_model");
  vocab = config.attr("vocab_size");
  set_attr(self, "lm_head", nn.attr("Linear")(width, vocab, py::arg("bias") = false));
  set_attr(self.attr("lm_head"), "weight", self.attr("embed_tokens").attr("weight"));
}

namespace {

// nn.Module._apply(self, fn, *args, **kwargs) (.to(), .double(), to_empty(), ...; a parent's
// conversion reaches here through its children's _apply), keeping the head tied to the embedding.
// Where torch cannot convert a parameter in place (onto or off the meta device, or with
// torch.__future__.set_overwrite_module_params_on_conversion(True)), it gives each module a new
// parameter of its own, so the head and the embedding would come out holding two matrices: a head
// whose weight was the embedding's before the conversion takes the embedding's new weight again.
// A head the host gave a weight of its own keeps it. The weights compared are those the modules
// register (a weight that a parametrisation holds is registered elsewhere, and counts as the
// head's own).
py::object apply_keeping_tied_head(py::object self, py::object fn, py::args args, py::kwargs kwargs) {
  const py::object head = module_attr_or_none(self, "lm_head");
  const py::object embedding = module_attr_or_none(self, "embed_tokens");
  const py::object weight = registered_parameter(head, "weight");
  const bool tied = !weight.is_none() && weight.is(registered_parameter(embedding, "weight"));
  convert_module(self, fn, args, kwargs);
  if (!tied) return self;
  const py::object shared = registered_parameter(embedding, "weight");
  if (!shared.is_none() && !shared.is(registered_parameter(head, "weight"))) {
    set_attr_as_given(head, "weight", shared);
  }
  return self;
}

constexpr const char* kApplyDoc =
    "nn.Module._apply; a head tied to the embedding before the conversion is tied to it after.";

}  // namespace

void define_causal_lm(py::module_& m) {
  py::object cls = new_class(m, "KestrelCausalLM", nn_module(), kCausalLMDoc);
  def_method(cls, "__init__", &causal_lm_init, nullptr, arg("config", "KestrelModelConfig"));
  def_method(cls, "forward", &causal_lm_forward,
             "input_ids [B, L] (labels [B, L] and loss_mask [B, L] optional) -> {'loss', 'logits', 'morva'}.",
             arg("input_ids", "torch.Tensor"), arg("labels", "Optional[torch.Tensor]") = py::none(),
             arg("loss_mask", "Optional[torch.Tensor]") = py::none(), returns("Dict[str, Any]"));
  def_method(cls, "_apply", &apply_keeping_tied_head, kApplyDoc, py::arg("fn"));
}

void define_layered_lm(py::module_& m) {
  py::object cls = new_class(m, "KestrelCausalLMLayered", nn_module(), kLayeredDoc);
  def_method(cls, "__init__", &layered_init, nullptr, arg("config", "KestrelModelConfig"));
  def_method(cls, "forward", &layered_forward,
             "input_ids [B, L] (labels [B, L] optional) -> {'loss', 'logits', 'layers'}.",
             arg("input_ids", "torch.Tensor"), arg("labels", "Optional[torch.Tensor]") = py::none(),
             returns("Dict[str, Any]"));
  def_method(cls, "_apply", &apply_keeping_tied_head, kApplyDoc, py::arg("fn"));
}

}  // namespace kestrel::model
