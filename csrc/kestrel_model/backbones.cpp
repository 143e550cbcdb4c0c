// The stacked backbones: one war engine block per layer, each wrapped in a residual connection,
// with optional activation checkpointing per block in training.
#include "fortress_engine/forward_state.h"
#include "kestrel_model/kestrel_model.h"
#include "runtime/buffer_access.h"

#include <memory>
#include <utility>
#include <vector>

namespace kestrel::model {
namespace {

constexpr const char* kBackboneDoc =
    "Stacked backbone: n_layers v7.2.2-FU war engine blocks, x <- x + block(x) for each.\n"
    "\n"
    "Every block has its own fortress memory; all share one block configuration (n_layers 1)\n"
    "and one fortress configuration that keeps only enable_vgt and beta_pressure of the one\n"
    "given, with max_engrams 0. Set the attribute gradient_checkpointing to a true value to\n"
    "checkpoint every block in training mode (the blocks then report no diagnostics).\n"
    "forward(x) returns (hidden, {'layers': [one diagnostics dict per block]}).";

constexpr const char* kBoundedDoc =
    "Stacked backbone of bounded war engine blocks (WarEngineTevZOZU_V722_FU_Bounded), each built\n"
    "from the model-wide configuration and the fortress configuration as given; forward as\n"
    "KestrelBackboneFU64.";

constexpr const char* kFortressEngineRelative = "architectures.heavy_core.fortress_engine";

py::object module_list(const py::list& blocks) { return this_module().attr("nn").attr("ModuleList")(blocks); }

py::object range_of(const py::object& count) { return py::module_::import("builtins").attr("range")(count); }

void backbone_init(py::object self, py::object rt_config, py::object fortress_cfg) {
  init_module_base(self);
  auto engine = lazy_import(kFortressEngineRelative, {"WarEngineTevZOZU_V722_FU", "FortressUnbrokenConfig"});
  py::object d_model = rt_config.attr("d_model");
  py::object d_state = rt_config.attr("d_state");
  py::object block_cfg = this_module().attr("TevUnifiedConfig")(
      py::arg("d_model") = d_model, py::arg("d_state") = d_state, py::arg("n_layers") = 1);
  py::object enable_vgt = fortress_cfg.attr("enable_vgt");
  py::object beta_pressure = fortress_cfg.attr("beta_pressure");
  py::object lite_fortress_cfg = engine[1](py::arg("enable_vgt") = enable_vgt,
                                           py::arg("beta_pressure") = beta_pressure, py::arg("max_engrams") = 0);
  py::list blocks;
  for (py::handle i : range_of(rt_config.attr("n_layers"))) {
    (void)i;
    blocks.append(engine[0](block_cfg, lite_fortress_cfg));
  }
  set_attr(self, "layers", module_list(blocks));
}

void bounded_init(const py::object& cls, py::object self, py::object rt_config, py::object fortress_cfg) {
  py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(rt_config, fortress_cfg);
  py::object bounded = lazy_import(kFortressEngineRelative, {"WarEngineTevZOZU_V722_FU_Bounded"})[0];
  py::list blocks;
  for (py::handle i : range_of(rt_config.attr("n_layers"))) {
    (void)i;
    blocks.append(bounded(rt_config, fortress_cfg));
  }
  set_attr(self, "layers", module_list(blocks));
}

// A checkpoint runs layer_fn a second time during backward to rebuild the block's activations. The
// block's forward reads buffers that the same forward updates (its carried recurrent state, the
// global pressure, the surprisal statistics), so a plain second run would start from what the first
// run left and rebuild the activations of another computation, and the gradients with them. The
// re-run therefore starts from the buffers as the first run found them, and afterwards every buffer
// is put back as it was when the re-run began, so the re-run changes nothing that the next call
// sees. The buffers are read and written through the modules' own buffer registry (named_buffers
// and attribute assignment).
//
// Every buffer is kept: a call reads nearly all of them before it writes them (running averages,
// counters, the carried state), and the covariance accumulators too, since the collapse route's
// fallback candidate reads them whatever the engram bound, so a re-run may promote from them.
//
// Beyond its buffers the block's forward reads its fortress's engram list and fields of the
// engrams' records, which change before the re-run whenever calls are pending: the later calls
// promote and demote, and their projection hooks, which backward runs before it reaches an earlier
// call, update the records' averages. What the forward reads there (ForwardPlainState) is kept,
// put in place and put back in the same way. The re-run's own projection hook sits on a graph
// that backward never walks, so the records are updated once, by the first run's hook.
class RecomputeReplay {
  static constexpr const char* kRestoreFailed =
      "restoring a checkpointed block's buffers and engram records after its re-run";

 public:
  struct Slot {
    py::object module;
    py::str name;
    at::Tensor start;  // its value before the first run
  };
  struct Record {
    bool ran = false;
    std::vector<Slot> slots;
    std::vector<ForwardPlainState> plain;  // of the block's modules that hold any
  };

  RecomputeReplay(const py::object& block, Record& record) : record_(record) {
    at::NoGradGuard no_grad;
    if (!record_.ran) {
      for (py::handle module : block.attr("modules")()) {
        for (auto& [name, value] : own_buffers(module)) {
          record_.slots.push_back(Slot{py::reinterpret_borrow<py::object>(module), name, value.detach().clone()});
        }
        ForwardPlainState plain = ForwardPlainState::of(module);
        if (!plain.empty()) record_.plain.push_back(std::move(plain));
      }
      return;
    }
    end_.reserve(record_.slots.size());
    for (const Slot& slot : record_.slots) end_.push_back(current(slot).detach().clone());
    end_plain_.reserve(record_.plain.size());
    for (const ForwardPlainState& plain : record_.plain) end_plain_.push_back(plain.now());
    replaying_ = true;
    for (size_t i = 0; i < record_.slots.size(); ++i) put(record_.slots[i], record_.slots[i].start);
    for (const ForwardPlainState& plain : record_.plain) plain.put();
  }

  // The call returned: a first run is recorded; a re-run's writes are undone, and an error in
  // doing so is the call's error.
  void finish() {
    record_.ran = true;
    if (!replaying_) return;
    replaying_ = false;
    restore_end();
  }

  // Left by an error (the checkpoint stopping the re-run early included): a re-run's writes are
  // undone all the same, an error in doing so reported as unraisable.
  ~RecomputeReplay() {
    if (replaying_) reporting_unraisable(kRestoreFailed, [this] { restore_end(); });
  }
  RecomputeReplay(const RecomputeReplay&) = delete;
  RecomputeReplay& operator=(const RecomputeReplay&) = delete;

 private:
  static at::Tensor current(const Slot& slot) {
    const py::object value = buffer_or_none(slot.module, slot.name);
    if (value.is_none()) {
      PyErr_Format(PyExc_RuntimeError,
                   "a checkpointed block's buffer '%U' of its %.200s is gone or None before its re-run: the re-run "
                   "cannot start from the state its forward started from",
                   slot.name.ptr(), Py_TYPE(slot.module.ptr())->tp_name);
      throw py::error_already_set();
    }
    return from_py(value);
  }
  // In place where the shape and dtype still fit (the buffer stays the same object); the carried
  // state can change its batch between runs, and is then replaced.
  static void put(const Slot& slot, const at::Tensor& value) {
    const py::object buffer = buffer_or_none(slot.module, slot.name);
    if (!buffer.is_none()) {
      at::Tensor t = from_py(buffer);
      if (t.sizes() == value.sizes() && t.scalar_type() == value.scalar_type() && t.device() == value.device()) {
        t.copy_(value);
        return;
      }
    }
    set_buffer(slot.module, slot.name, value.clone());
  }
  void restore_end() {
    at::NoGradGuard no_grad;
    for (size_t i = 0; i < end_.size(); ++i) put(record_.slots[i], end_[i]);
    for (const ForwardPlainState& plain : end_plain_) plain.put();
  }

  Record& record_;
  std::vector<at::Tensor> end_;
  std::vector<ForwardPlainState> end_plain_;
  bool replaying_ = false;
};

// layer_fn(h) = h + block(h), the block asked for no diagnostics: what a checkpoint recomputes.
py::object make_layer_fn(py::object block) {
  auto record = std::make_shared<RecomputeReplay::Record>();
  return py::cpp_function(
      [block, record](py::object h) -> py::object {
        RecomputeReplay replay(block, *record);
        auto result = unpack(block.attr("forward_with_diagnostics")(h, py::arg("state") = py::none(),
                                                                    py::arg("return_diagnostics") = false),
                             2);
        replay.finish();
        return h + result[0];
      },
      py::name("layer_fn"), py::arg("h"));
}

py::tuple backbone_forward(py::object self, py::object x) {
  // A traced call writes every block's carried state in place: one that could not be is refused
  // before the first block runs.
  if (tracing() && is_tensor(x) && from_py(x).dim() > 0) check_traced_carries(self, from_py(x).size(0));
  py::object use_checkpoint = getattr_or_none(self, "gradient_checkpointing");
  if (truth(use_checkpoint)) use_checkpoint = self.attr("training");
  py::list layer_diagnostics;
  if (truth(use_checkpoint)) {
    py::object checkpoint = py::module_::import("torch.utils.checkpoint");
    for (py::handle block : self.attr("layers")) {
      py::object layer_fn = make_layer_fn(py::reinterpret_borrow<py::object>(block));
      x = checkpoint.attr("checkpoint")(layer_fn, x, py::arg("use_reentrant") = false);
      layer_diagnostics.append(py::dict());
    }
  } else {
    for (py::handle block : self.attr("layers")) {
      auto result = unpack(block.attr("forward_with_diagnostics")(x, py::arg("state") = py::none(),
                                                                  py::arg("return_diagnostics") = true),
                           2);
      x = x + result[0];
      layer_diagnostics.append(result[1]);
    }
  }
  py::dict diagnostics;
  diagnostics["layers"] = layer_diagnostics;
  return py::make_tuple(x, diagnostics);
}

}  // namespace

void define_backbones(py::module_& m) {
  py::object base = new_class(m, "KestrelBackboneFU64", nn_module(), kBackboneDoc);
  def_method(base, "__init__", &backbone_init, nullptr, arg("rt_config", "TevUnifiedConfig"),
             arg("fortress_cfg", "FortressUnbrokenConfig"));
  def_method(base, "forward", &backbone_forward,
             "x [B, L, d_model] -> (hidden [B, L, d_model], {'layers': per-block diagnostics}).",
             arg("x", "torch.Tensor"), returns("Tuple[torch.Tensor, Dict[str, Any]]"));
  def_conversion(base);

  py::object bounded = new_class(m, "KestrelBackboneFU64Bounded", base, kBoundedDoc);
  def_method(bounded, "__init__",
             [bounded](py::object self, py::object rt_config, py::object fortress_cfg) {
               bounded_init(bounded, self, rt_config, fortress_cfg);
             },
             nullptr, arg("rt_config", "TevUnifiedConfig"), arg("fortress_cfg", "FortressUnbrokenConfig"));
}

}  // namespace kestrel::model
