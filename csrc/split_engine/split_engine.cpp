// The v3.2 split engine: a training engine ("war") and an inference engine ("siege") as two
// separate classes, the surprisal-tracking integrator of the training side, and the one-way
// conversion from a trained engine to a deployable one.
#include "runtime/runtime.h"

#include "fortress_engine/gate.h"
#include "kernels/op_support.h"
#include "kernels/row_variance.h"

#include <algorithm>

#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/autograd/grad_mode.h>

namespace kestrel {
namespace {

constexpr const char* kModuleDoc =
    "Split Engine v3.2: war engine and siege engine.\n"
    "\n"
    "HARD ENFORCEMENT: Two physically separate classes for war vs siege.\n"
    "\n"
    "- WarEngineTevZOZU_V32 (war): the training architecture with surprisal-driven gates.\n"
    "  Mutable, disposable, never serialized.\n"
    "- InferenceEngineTevZOZU_V32 (siege): the deployment architecture.\n"
    "  Immutable, serializable, training-impossible.\n"
    "\n"
    "create_inference_model_v32 turns a trained war engine into a new siege engine; the way back\n"
    "does not exist.\n"
    "\n"
    "This split enforces architectural purity at the type level, not just policy.";

constexpr const char* kUnifiedModule = "architectures.unified_engine_pkg.unified_engine";

void check(bool condition, const char* message) {
  if (assertions_active() && !condition) raise(PyExc_AssertionError, message);
}

// The training components: present on every war engine, absent from every siege engine.
struct Component {
  const char* name;
  const char* missing;       // war engine without it
  const char* contaminated;  // siege engine with it
};
constexpr Component kTrainingComponents[] = {
    {"gate_train", "War engine missing gate_train!", "Inference engine contaminated with gate_train!"},
    {"surprisal_gain", "War engine missing surprisal_gain!",
     "Inference engine contaminated with surprisal_gain!"},
    {"infer_coupling", "War engine missing infer_coupling!",
     "Inference engine contaminated with infer_coupling!"},
    {"state_variance_ema", "War engine missing state_variance_ema!",
     "Inference engine contaminated with state_variance_ema!"},
};

py::object nn() { return py::module_::import("torch.nn"); }

py::object linear_with_bias(const py::object& in, const py::object& out) { return nn().attr("Linear")(in, out); }

// Linear(in, mid) -> GELU -> Linear(mid, out) -> Sigmoid.
py::object gate_mlp(const py::object& in, const py::object& mid, const py::object& out) {
  return nn().attr("Sequential")(linear_with_bias(in, mid), nn().attr("GELU")(), linear_with_bias(mid, out),
                                 nn().attr("Sigmoid")());
}

// gate_infer: the one gate path both engines share, layer for layer.
py::object inference_gate(const py::object& config) {
  py::object d_model = config.attr("d_model"), d_state = config.attr("d_state");
  return gate_mlp(d_model, d_state, d_state);
}

py::object scalar_tensor(const py::object& value) {
  return py::module_::import("torch").attr("tensor")(value);
}

// ---------------------------------------------------------------------------------------------
// Binding of the unified engine

// The engine is found as a module of the top-level package `architectures` (the package root on
// the search path) or, failing that import, executed from its file beside this module.
void bind_unified_engine(py::module_& m) {
  try {
    import_names(m, kUnifiedModule, {"TevUnifiedConfig", "ListeningIntegratorV2"});
    return;
  } catch (py::error_already_set& first) {
    if (!is_import_error(first)) throw;
    try {
      py::module_ sys = py::module_::import("sys"), os = py::module_::import("os");
      m.attr("sys") = sys;
      m.attr("os") = os;
      py::object path = os.attr("path");
      py::object current_dir = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
      m.attr("current_dir") = current_dir;

      // The engine's file: its source if there is one, else the compiled module, in the package
      // directory beside this module first and then in the parent directory.
      py::module_ machinery = py::module_::import("importlib.machinery");
      py::list names;
      for (py::handle suffix : machinery.attr("SOURCE_SUFFIXES")) names.append(py::str("unified_engine") + py::str(suffix));
      for (py::handle suffix : machinery.attr("EXTENSION_SUFFIXES")) names.append(py::str("unified_engine") + py::str(suffix));
      auto candidate = [&](const py::object& dir, const py::handle& name) {
        return path.attr("join")(dir, "unified_engine_pkg", name);
      };
      py::object v31_path = py::none();
      for (const py::object& dir : {current_dir, py::object(path.attr("dirname")(current_dir))}) {
        for (py::handle name : names) {
          py::object p = candidate(dir, name);
          if (truth(path.attr("exists")(p))) {
            v31_path = p;
            break;
          }
        }
        if (!v31_path.is_none()) break;
      }
      // Neither exists: executing the source path of the parent directory reports the missing file.
      if (v31_path.is_none()) v31_path = candidate(path.attr("dirname")(current_dir), names[0]);
      m.attr("v31_path") = v31_path;

      py::module_ importlib = py::module_::import("importlib");
      py::module_::import("importlib.util");
      m.attr("importlib") = importlib;
      py::object util = importlib.attr("util");
      py::object spec = util.attr("spec_from_file_location")("unified_engine", v31_path);
      m.attr("spec") = spec;
      py::object v31_module = util.attr("module_from_spec")(spec);
      m.attr("v31_module") = v31_module;
      spec.attr("loader").attr("exec_module")(v31_module);
      m.attr("TevUnifiedConfig") = v31_module.attr("TevUnifiedConfig");
      m.attr("ListeningIntegratorV2") = v31_module.attr("ListeningIntegratorV2");
    } catch (py::error_already_set& second) {
      set_context(second, first);
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ListeningIntegratorV32

// What the surprisal score takes from the integrator, read and checked as a call starts.
struct SurprisalReading {
  py::object predictor;
  double decay = 0.0;  // surprisal_decay
  at::Tensor average;  // surprisal_ema, updated in place
};

SurprisalReading read_surprisal(const py::handle& integrator, const InstanceReading& registries) {
  SurprisalReading r;
  r.predictor = registries.child("predictor");
  r.decay = arg_float(integrator.attr(interned("surprisal_decay")), "surprisal_decay");
  r.average = registries.buffer("surprisal_ema");
  return r;
}

// mean_b || delta[b, 0] - predictor(state_prev)[b] || over its running average, clamped to [0, 5];
// the average takes the error first. `delta` is [B, T, S].
at::Tensor surprisal_score(const SurprisalReading& r, const at::Tensor& delta, const py::object& state_prev) {
  const at::Tensor pred_next = arg_tensor(r.predictor(state_prev), "prediction");
  const std::vector<int64_t> last_dim{-1};
  const at::Tensor raw =
      at::linalg_vector_norm(delta.select(1, 0) - pred_next, 2, last_dim, false, c10::nullopt).mean();
  // A non-finite error (a diverged chunk) leaves the running average as it was.
  blend_if_finite(r.average, raw, 1.0 - r.decay);
  // A half-precision call's average is kept in float32; its score is in the call's dtype.
  const at::Tensor denom = r.average.clamp_min(1e-8).to(raw.scalar_type());
  return at::clamp(raw / denom, 0.0, 5.0);
}

// compute_surprisal as the integrator's class defines it: the war engine runs it directly on its
// own reading unless an override or a replacement on the instance takes its place.
using SurprisalMethods = MethodTable<1>;
SurprisalMethods& surprisal_methods() {
  static auto* table = new SurprisalMethods({"compute_surprisal"});  // lives until exit, as the class does
  return *table;
}

void define_integrator(py::module_& m) {
  py::object cls = new_class(
      m, "ListeningIntegratorV32", m.attr("ListeningIntegratorV2"),
      "ListeningIntegratorV32 \u2014 adds surprisal tracking on top of v3.1 integrator.\n\n"
      "WAR ENGINE ONLY. Inference engine uses ListeningIntegratorV2 (no surprisal).");

  def_method(cls, "__init__", [cls](py::object self, py::object config) {
        py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(config);
        register_buffer(self, "surprisal_ema", at::ones({}, at::TensorOptions().dtype(default_dtype())));
        set_attr(self, "surprisal_decay", config.attr("surprisal_ema_decay"));
        py::object d_state = config.attr("d_state");
        set_attr(self, "predictor", linear_with_bias(d_state, d_state));
        py::object predictor = module_attr(self, "predictor");
        torch::NoGradGuard no_grad;
        py::object init = nn().attr("init");
        init.attr("eye_")(predictor.attr("weight"));
        py::object bias = predictor.attr("bias");
        if (!bias.is_none()) init.attr("zeros_")(bias);
      }, nullptr, arg("config", "TevUnifiedConfig"));

  def_method(cls, "_apply", [cls](py::object self, py::object fn, py::args args, py::kwargs kwargs) {
        py::module_::import("builtins").attr("super")(cls, self).attr("_apply")(fn, *args, **kwargs);
        keep_averages_wide(self, {"surprisal_ema"});
        return self;
      }, "The plain integrator's _apply; a half-precision surprisal average is kept in float32.",
      py::arg("fn"));

  py::object compute_surprisal = def_method(cls, "compute_surprisal",
      [](py::object self, py::object delta_obj, py::object state_prev) {
        const at::Tensor delta = arg_tensor(delta_obj, "delta");
        unpack_shape(delta, 3);
        const SurprisalReading r = read_surprisal(self, InstanceReading(self));
        return to_py(surprisal_score(r, delta, state_prev));
      }, nullptr, arg("delta", "torch.Tensor"), arg("state_prev", "torch.Tensor"), returns("torch.Tensor"));
  surprisal_methods().keep(0, cls, compute_surprisal);
}

// ---------------------------------------------------------------------------------------------
// WarEngineTevZOZU_V32

// What the gate takes from the war engine, read and checked as a call starts.
struct GateReading {
  py::object gate_train, gate_infer;
  at::Tensor gain, coupling;  // surprisal_gain, infer_coupling
  int64_t d_state = 0;
};

int64_t read_d_state(const py::handle& self) {
  return arg_int(self.attr(interned("config")).attr(interned("d_state")), "d_state");
}

GateReading read_gate(const py::handle& self, const InstanceReading& registries) {
  GateReading g;
  g.gain = registries.parameter("surprisal_gain");
  g.gate_train = registries.child("gate_train");
  g.gate_infer = registries.child("gate_infer");
  g.d_state = read_d_state(self);
  g.coupling = registries.parameter("infer_coupling");
  return g;
}

// The gate over x [B, T, d_model] with the state change [B, T, d_state] and the surprisal score
// (one number).
at::Tensor war_gate(const GateReading& g, const py::object& x_obj, const at::Tensor& x, const at::Tensor& state_delta,
                    const at::Tensor& surprisal) {
  const at::Tensor no_band;
  return surprisal_gate({x_obj, x, state_delta, surprisal.view({1, 1, 1}), g.gain, g.coupling, no_band,
                         g.gate_train, g.gate_infer, x.size(0), x.size(1), g.d_state});
}

// compute_gate as the war engine's class defines it; see surprisal_methods.
using GateMethods = MethodTable<1>;
GateMethods& gate_methods() {
  static auto* table = new GateMethods({"compute_gate"});  // lives until exit, as the class does
  return *table;
}

// Whether the caller gives the start state (state["sigma_prev"]): the given value, else null.
PyObject* given_start(const py::object& state) {
  return state.is_none() ? nullptr : PyDict_GetItemString(state.ptr(), "sigma_prev");
}

// What a forward pass takes from the war engine and its integrator, read and checked as the call
// starts. The gate's settings are read when the engine's own compute_gate runs or the call reports
// diagnostics; d_state, which compute_gate checks, always, so that the call refuses it before its
// first write.
struct WarReading {
  py::object input_proj, integrator, output_proj;
  at::Tensor variance;  // state_variance_ema, updated in place
  bool own_gate = false;
  GateReading gate;     // gate_train only with own_gate
  bool own_surprisal = false;
  SurprisalReading surprisal;  // with own_surprisal
  at::Tensor carried;          // the integrator's sigma_prev, unless the caller gives the start and
                               // the call is not traced (a traced call writes it in place)

  WarReading(const py::object& self, bool given, bool diagnose) {
    const InstanceReading engine(self);
    input_proj = engine.child("input_proj");
    integrator = engine.child("integrator");
    output_proj = engine.child("output_proj");
    variance = engine.buffer("state_variance_ema");
    own_gate = gate_methods().resolve(self)[0];
    if (own_gate) {
      gate = read_gate(self, engine);
    } else {
      gate.d_state = read_d_state(self);
      if (diagnose) {
        gate.gain = engine.parameter("surprisal_gain");
        gate.gate_infer = engine.child("gate_infer");
        gate.coupling = engine.parameter("infer_coupling");
      }
    }
    const InstanceReading registries(integrator);
    if (!given || tracing()) carried = registries.buffer("sigma_prev");
    own_surprisal = surprisal_methods().resolve(integrator)[0];
    if (own_surprisal) {
      surprisal = read_surprisal(integrator, registries);
    } else {
      arg_float(integrator.attr(interned("surprisal_decay")), "surprisal_decay");
    }
  }
};

struct WarStep {
  at::Tensor delta, prev, surprisal, gate;
};

// The road shared by both forward passes, up to the gate, for an input x [B, T, d_model] that the
// caller has checked before its reading. What can refuse the call (the input, an empty batch, the
// previous state, the settings the surprisal and the gate read, an empty chunk) is settled before
// the first write.
WarStep war_prologue(const py::object& self, const WarReading& r, const at::Tensor& x, const py::object& x_obj,
                     PyObject* given) {
  check_has_batch(x.sizes(), "x");
  const int64_t B = x.size(0), T = x.size(1);
  WarStep s;
  s.delta = arg_tensor(r.input_proj(x_obj), "delta");
  unpack_shape(s.delta, 3);
  // The previous state, broadcast over the batch when it has one row. The integrator's carried
  // state is not continued by a batch of another size (carried_start).
  s.prev = given ? caller_start(given, s.delta.scalar_type()) : carried_start(r.carried, B);
  // The call still hands its state on to the integrator's carried state.
  if (given && tracing()) check_traced_carry(r.carried, B);
  if (s.prev.size(0) == 1 && B > 1) s.prev = s.prev.expand({B, -1});
  // The variance average is written before the surprisal's predictor takes the previous state.
  check_start_dtype(s.prev, given ? "state['sigma_prev']" : "the carried state sigma_prev", s.delta.scalar_type(),
                    s.delta.device());
  at::Tensor state_delta = s.delta - s.prev.unsqueeze(1).expand({B, T, -1});
  check_has_first_step(s.delta.sizes());
  {
    torch::NoGradGuard no_grad;
    blend_if_finite(r.variance, kernels::mean_row_variance(state_delta), 0.1);
  }
  // The class's own surprisal and gate run on the reading; an override is called as it is.
  const py::object prev = to_py(s.prev);
  if (r.own_surprisal) {
    s.surprisal = surprisal_methods().run(0, [&] { return surprisal_score(r.surprisal, s.delta, prev); });
  } else {
    py::object score = r.integrator.attr(interned("compute_surprisal"))(to_py(s.delta), prev);
    s.surprisal = arg_tensor(score, "surprisal_score");
  }
  if (r.own_gate) {
    s.gate = gate_methods().run(0, [&] { return war_gate(r.gate, x_obj, x, state_delta, s.surprisal); });
  } else {
    s.gate = arg_tensor(self.attr(interned("compute_gate"))(x_obj, to_py(state_delta), to_py(s.surprisal)), "gate");
  }
  return s;
}

// reset_sequence, get_state and set_state: both engines hand them to their integrator.
void define_sequence_state_calls(const py::object& cls) {
  def_method(cls, "reset_sequence", [](py::object self) {
        const py::object integrator = child(self, "integrator");
        integrator.attr("reset_sequence")(self.attr("flow_ema_decay_across_sequences"));
      }, "Reset sequence state.");

  def_exported_method(cls, "get_state", [](py::object self) { return child(self, "integrator").attr("get_state")(); },
                      "Get current state for KV cache.", returns("torch.Tensor"));

  def_exported_method(cls, "set_state", [](py::object self, py::object state) {
        child(self, "integrator").attr("set_state")(state);
      }, "Set current state for KV cache.", arg("state", "torch.Tensor"));
}

void define_war_engine(py::module_& m) {
  py::object cls = new_class(m, "WarEngineTevZOZU_V32", nn_module(),
                             "War Engine \u2014 Training architecture with surprisal-driven gates.\n\n"
                             "Mutable, disposable, never serialized. Dies at metamorphosis.");
  py::object module = m;

  def_method(cls, "__init__", [module](py::object self, py::object config) {
        init_module_base(self);
        set_attr(self, "config", config);
        set_attr(self, "flow_ema_decay_across_sequences", config.attr("flow_ema_decay_across_sequences"));
        py::object d_model = config.attr("d_model"), d_state = config.attr("d_state");
        set_attr(self, "integrator", module.attr("ListeningIntegratorV32")(config));
        set_attr(self, "input_proj", linear_with_bias(d_model, d_state));
        set_attr(self, "output_proj", linear_with_bias(d_state, d_model));
        register_buffer(self, "state_variance_ema", at::ones({}, at::TensorOptions().dtype(default_dtype())));
        set_attr(self, "gate_variance_proj", linear_with_bias(d_state, d_state));
        set_attr(self, "gate_train", gate_mlp(d_model + d_state + py::int_(1), d_state * py::int_(2), d_state));
        set_attr(self, "surprisal_gain", nn().attr("Parameter")(scalar_tensor(py::float_(2.0))));
        set_attr(self, "gate_infer", inference_gate(config));
        set_attr(self, "infer_coupling", nn().attr("Parameter")(scalar_tensor(config.attr("coupling_init"))));
        self.attr("_validate_war_mode")();
      }, nullptr, arg("config", "TevUnifiedConfig"));

  def_method(cls, "_validate_war_mode", [](py::object self) {
        if (!assertions_active()) return;
        for (const Component& c : kTrainingComponents) check(has_attr(self, c.name), c.missing);
      }, "Hard assert: war engine must have all training components.");

  py::object compute_gate = def_method(cls, "compute_gate",
      [](py::object self, py::object x_obj, py::object state_delta, py::object surprisal_obj) {
        const at::Tensor x = arg_tensor(x_obj, "x");
        unpack_shape(x, 3);
        const at::Tensor surprisal = arg_tensor(surprisal_obj, "surprisal_score");
        const at::Tensor delta = arg_tensor(state_delta, "state_delta");
        const GateReading g = read_gate(self, InstanceReading(self));
        return to_py(war_gate(g, x_obj, x, delta, surprisal));
      }, "Compute gate using surprisal-driven training path.",
      arg("x", "torch.Tensor"), arg("state_delta", "torch.Tensor"), arg("surprisal_score", "torch.Tensor"),
      returns("torch.Tensor"));
  gate_methods().keep(0, cls, compute_gate);

  def_method(cls, "forward", [](py::object self, py::object x_obj) {
        const at::Tensor x = arg_tensor(x_obj, "x");
        unpack_shape(x, 3);
        const WarReading r(self, /*given=*/false, /*diagnose=*/false);
        const WarStep s = war_prologue(self, r, x, x_obj, nullptr);
        py::object sigma = r.integrator(to_py(s.delta), to_py(s.gate));
        return r.output_proj(sigma);
      }, nullptr, arg("x", "torch.Tensor"), returns("torch.Tensor"));

  def_method(cls, "forward_with_diagnostics",
      [](py::object self, py::object x_obj, py::object state, py::object return_diagnostics) {
        arg_dict_or_none(state, "state");
        const bool diagnose = truth(return_diagnostics);
        const at::Tensor x = arg_tensor(x_obj, "x");
        unpack_shape(x, 3);
        PyObject* given = given_start(state);
        const WarReading r(self, given != nullptr, diagnose);
        const WarStep s = war_prologue(self, r, x, x_obj, given);
        py::object result = r.integrator.attr(interned("forward_with_diagnostics"))(
            to_py(s.delta), to_py(s.gate), state, py::arg("compute_diagnostics") = diagnose);
        auto pair = unpack(result, 2);
        py::object y = r.output_proj(pair[0]);
        py::dict diagnostics;
        if (!diagnose) return py::make_tuple(y, diagnostics);
        for (auto item : pair[1].attr("items")()) {
          auto kv = unpack(item, 2);
          diagnostics[kv[0]] = kv[1];
        }
        at::Tensor gate_infer_mean;
        {
          torch::NoGradGuard no_grad;
          gate_infer_mean = from_py(r.gate.gate_infer(x_obj)).mean();
        }
        // One host read for the five engine values.
        HostScalars host;
        const size_t slots[] = {host.add_real(s.surprisal.detach().reshape({})), host.add_real(r.variance),
                                host.add_real(gate_infer_mean), host.add_real(r.gate.coupling),
                                host.add_real(r.gate.gain)};
        host.fetch();
        const char* keys[] = {"surprisal_score", "state_variance_ema", "gate_infer_mean", "coupling", "surprisal_gain"};
        for (int i = 0; i < 5; ++i) diagnostics[keys[i]] = py::float_(host.real(slots[i]));
        return py::make_tuple(y, diagnostics);
      },
      "Forward pass with diagnostics (for training/debugging).",
      arg("x", "torch.Tensor"), arg("state", "Optional[Dict]") = py::none(),
      arg("return_diagnostics", "bool") = false, returns("Tuple[torch.Tensor, Dict]"));

  define_sequence_state_calls(cls);
  def_conversion(cls);
}

// ---------------------------------------------------------------------------------------------
// InferenceEngineTevZOZU_V32

constexpr const char* kSiegeDoc = "Immutable, serializable, training-impossible. NO training components.";

// The width a layer takes, its in_features where that is a positive int (a Linear's); else 0.
int64_t input_width(const py::object& layer) {
  const py::object width = getattr_or_none(layer, "in_features");
  if (!PyLong_CheckExact(width.ptr())) return 0;
  const long long w = PyLong_AsLongLong(width.ptr());
  if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
  return w > 0 ? w : 0;
}

// What a pass of the siege engine takes from it, read as the call starts: the whole-sequence pass
// also takes output_proj, the single step the width of a token (input_proj's, where it is known).
struct SiegeReading {
  py::object input_proj, gate_infer, integrator, output_proj;
  py::object damping;  // infer_damping: a number or a broadcasting tensor
  int64_t token_width = 0;

  SiegeReading(const py::object& self, bool whole_sequence) {
    const InstanceReading engine(self);
    integrator = engine.child("integrator");
    input_proj = engine.child("input_proj");
    gate_infer = engine.child("gate_infer");
    damping = self.attr(interned("infer_damping"));
    if (whole_sequence) {
      output_proj = engine.child("output_proj");
    } else {
      token_width = input_width(input_proj);
    }
  }
  // gate_infer(x) scaled by the configured damping.
  py::object damped_gate(const py::object& x) const { return gate_infer(x) * damping; }
};

void define_inference_engine(py::module_& m) {
  py::object cls = new_class(m, "InferenceEngineTevZOZU_V32", nn_module(), kSiegeDoc);
  py::object module = m;

  def_method(cls, "__init__", [module](py::object self, py::object config) {
        init_module_base(self);
        set_attr(self, "infer_damping", config.attr("infer_damping"));
        set_attr(self, "flow_ema_decay_across_sequences", config.attr("flow_ema_decay_across_sequences"));
        py::object d_model = config.attr("d_model"), d_state = config.attr("d_state");
        set_attr(self, "integrator", module.attr("ListeningIntegratorV2")(config));
        set_attr(self, "input_proj", linear_with_bias(d_model, d_state));
        set_attr(self, "output_proj", linear_with_bias(d_state, d_model));
        set_attr(self, "gate_infer", inference_gate(config));
        self.attr("_validate_inference_mode")();
      }, kSiegeDoc, arg("config", "TevUnifiedConfig"));

  def_method(cls, "_validate_inference_mode", [](py::object self) {
        if (!assertions_active()) return;
        for (const Component& c : kTrainingComponents) check(!has_attr(self, c.name), c.contaminated);
      }, "Hard assert: inference engine must NOT have training components.");

  def_method(cls, "forward", [](py::object self, py::object x) {
        check_has_batch(unpack_shape(arg_tensor(x, "x"), 3), "x");
        const SiegeReading r(self, /*whole_sequence=*/true);
        py::object delta = r.input_proj(x);
        py::object sigma = r.integrator(delta, r.damped_gate(x));
        return r.output_proj(sigma);
      }, "Whole-sequence pass: [B, T, d_model] -> [B, T, d_model].", arg("x", "torch.Tensor"),
      returns("torch.Tensor"));

  define_sequence_state_calls(cls);

  def_method(cls, "step", [](py::object self, py::object token, py::object state) {
        const at::Tensor t = arg_tensor(token, "token");
        check_has_batch(t.sizes(), "token");
        const SiegeReading r(self, /*whole_sequence=*/false);
        // One token: a longer one would broadcast the state's batch axis against its length.
        check_one_step(t.sizes(), "token", r.token_width, "d_model");
        at::Tensor delta = from_py(r.input_proj(token)).squeeze(1);
        at::Tensor gate = from_py(r.damped_gate(token)).squeeze(1);
        // The carried state, unless one is given; a batch of another size starts afresh.
        if (state.is_none()) {
          state = r.integrator.attr("get_state")();
          if (is_tensor(state) && delta.dim() == 2) state = to_py(carried_start(from_py(state), delta.size(0)));
        }
        return r.integrator.attr("step")(to_py((gate * delta).unsqueeze(1)), state);
      }, "Single-token step for incremental processing: token [B, 1, d_model] -> new state [B, d_state].",
      arg("token", "torch.Tensor"), arg("state", "Optional[torch.Tensor]") = py::none(), returns("torch.Tensor"));
  def_conversion(cls);
}

// ---------------------------------------------------------------------------------------------
// Conversion

// getattr(obj, name) when obj has the attribute, else a null object; swallows only AttributeError.
py::object attribute_if_present(const py::handle& obj, const char* name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

void define_conversion(py::module_& m) {
  py::object module = m;
  def_function(m, "create_inference_model_v32", [module](py::object training_model) {
        check(py::isinstance(training_model, module.attr("WarEngineTevZOZU_V32")), "Must be war engine!");
        py::object config = training_model.attr("config");
        py::object engine = module.attr("InferenceEngineTevZOZU_V32")(config);
        const InstanceReading source(training_model), target(engine);
        auto copy_strict = [&](const char* name) {
          target.child(name).attr("load_state_dict")(source.child(name).attr("state_dict")());
        };
        copy_strict("input_proj");
        copy_strict("output_proj");
        // The plain integrator has neither the predictor nor the surprisal average.
        const py::object integrator = target.child("integrator");
        py::dict kept;
        py::object integrator_state = source.child("integrator").attr("state_dict")();
        for (auto item : integrator_state.attr("items")()) {
          auto kv = unpack(item, 2);
          py::object key = kv[0];
          if (truth(key.attr("startswith")("predictor")) || truth(key.attr("startswith")("surprisal_ema"))) continue;
          kept[key] = kv[1];
        }
        integrator.attr("load_state_dict")(kept, py::arg("strict") = false);
        copy_strict("gate_infer");
        for (const char* name : {"_provenance", "_mamba_layer"}) {
          const py::object value = attribute_if_present(training_model, name);
          if (value) engine.attr("register_buffer")(name, value.attr("clone")());
        }
        integrator.attr("reset_sequence")(py::arg("decay_factor") = 0.0);
        return engine;
      },
      "Metamorphosis: war engine dies, siege engine is born.\n\n"
      "Builds a new, independent InferenceEngineTevZOZU_V32 and copies only siege-ready weights\n"
      "(input_proj, output_proj, gate_infer and the plain integrator's state) from the trained\n"
      "WarEngineTevZOZU_V32, which is left unchanged.",
      arg("training_model", "WarEngineTevZOZU_V32"), returns("InferenceEngineTevZOZU_V32"));
}

}  // namespace

KESTREL_EXTENSION(split_engine) {
  m.doc() = kModuleDoc;

  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  for (const char* name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
  m.attr("math") = py::module_::import("math");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");

  bind_unified_engine(m);

  define_integrator(m);
  define_war_engine(m);
  define_inference_engine(m);
  define_conversion(m);
  m.attr("TevZOZU_V32") = m.attr("WarEngineTevZOZU_V32");
}

}  // namespace kestrel
