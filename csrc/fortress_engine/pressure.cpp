// The global pressure of the fortress: the raw pressure from conflict, surprisal and dance
// friction, the measurement of the fast/slow disagreement with its calm and tension statistics,
// and the rate-limited, smoothed update of `global_pressure`.
//
// The arithmetic is the kestrel pressure operators' (kernels/pressure.h). The methods take their
// arguments, check them and the settings before any state changes, convert the inputs to the
// device and dtype of `global_pressure`, and hand the buffers to the operators by name. The update
// calls the raw pressure through `_compute_pressure`, so that an override takes part; the memory's
// own runs the operator directly.
#include "fortress_engine/fortress.h"

#include "kernels/dance_kl.h"
#include "kernels/pressure.h"
#include "runtime/gil.h"

#include <cmath>

namespace kestrel::fortress {
namespace {

// Device and dtype of the pressure.
at::Tensor like_pressure(const at::Tensor& t, const at::Tensor& pressure) {
  return converted(t, pressure.device(), pressure.scalar_type());
}

// The buffers the pressure operators read and write: the memory's own of the operators' names (a
// name the memory does not register fails to compile), each of the kind the operators take.
constexpr DType memory_dtype(kernels::PressureKind kind) {
  return kind == kernels::PressureKind::Count ? DType::Int64 : DType::Default;
}
#define KESTREL_X(name, kind, measure, settle)                                                              \
  static_assert(kBuffers[static_cast<size_t>(Buf::name)].dtype == memory_dtype(kernels::PressureKind::kind) && \
                    kBuffers[static_cast<size_t>(Buf::name)].shape == Shape::Scalar,                          \
                "the memory's " #name " is not the zero-dimensional buffer the pressure operators take");
KESTREL_PRESSURE_BUFFERS(KESTREL_X)
#undef KESTREL_X

kernels::PressureBuffers pressure_buffers(const Memory& mem) {
  kernels::PressureBuffers b;
#define KESTREL_X(name, kind, measure, settle) b.name = mem[Buf::name];
  KESTREL_PRESSURE_BUFFERS(KESTREL_X)
#undef KESTREL_X
  return b;
}

// The operators' settings from the memory's, by the mapping of pressure_settings.h.
kernels::RawPressureSettings raw_pressure_settings(const Memory& mem) {
  kernels::RawPressureSettings s;
#define KESTREL_X(op, memory) s.op = mem.setting<Cfg::memory>();
  KESTREL_RAW_PRESSURE_FROM(KESTREL_X)
#undef KESTREL_X
  return s;
}

// ---------------------------------------------------------------------------------------------
// Raw pressure

py::object compute_pressure(const Memory& mem, const py::object& engram_conflict, const py::object& global_surprisal,
                            const py::object& global_dance_friction) {
  const at::Tensor pressure = mem[Buf::global_pressure];
  if (!mem.setting<Cfg::enable_vgt>()) return to_py(at::zeros_like(pressure));

  const at::Tensor conflict = like_pressure(arg_tensor(engram_conflict, "engram_conflict"), pressure);
  const at::Tensor surprisal = like_pressure(arg_tensor(global_surprisal, "global_surprisal"), pressure);
  const at::Tensor friction = like_pressure(arg_tensor(global_dance_friction, "global_dance_friction"), pressure);
  for (const at::Tensor& input : {conflict, surprisal, friction}) check_in_place(pressure, input);
  return to_py(kernels::fortress_raw_pressure(conflict, surprisal, friction, pressure_buffers(mem),
                                              raw_pressure_settings(mem)));
}

// ---------------------------------------------------------------------------------------------
// Global pressure update

kernels::MeasureSettings measure_settings(const Settings& from) {
  kernels::MeasureSettings s;
#define KESTREL_X(op, memory) s.op = from.memory;
  KESTREL_MEASURE_FROM(KESTREL_X)
#undef KESTREL_X
  return s;
}

kernels::SettleSettings settle_settings(const Settings& from) {
  kernels::SettleSettings s;
#define KESTREL_X(op, memory) s.op = from.memory;
  KESTREL_SETTLE_FROM(KESTREL_X)
#undef KESTREL_X
  return s;
}

void update_global_pressure(const Memory& mem, const py::object& avg_conflict, const py::object& surprisal,
                            const py::object& dance_friction, const py::object& fast_logits,
                            const py::object& slow_logits) {
  const at::Tensor pressure = mem[Buf::global_pressure];

  // Inputs, all checked before any state changes. With both heads' logits the dance friction is
  // measured from them and the dance_friction argument is not used.
  at::Tensor friction;
  if (!fast_logits.is_none() && !slow_logits.is_none()) {
    at::NoGradGuard no_grad;  // a reading for the buffers: no gradient leaves the update
    const at::Tensor fast = arg_tensor(fast_logits, "fast_logits"), slow = arg_tensor(slow_logits, "slow_logits");
    const double temperature = mem.kl_temperature();
    friction = without_gil([&] { return kernels::dance_kl(fast, slow, temperature); });
  } else {
    friction = arg_tensor(dance_friction, "dance_friction");
  }
  friction = like_pressure(friction, pressure);
  const at::Tensor conflict = like_pressure(arg_tensor(avg_conflict, "avg_conflict"), pressure);
  const at::Tensor world = like_pressure(arg_tensor(surprisal, "surprisal"), pressure);
  for (const at::Tensor& input : {conflict, world, friction}) check_in_place(pressure, input);
  const bool vgt = mem.setting<Cfg::enable_vgt>();

  // Phases 1-3: measurement, calm and tension. A non-finite dance friction ends the update there:
  // the readings taken, nothing that carries over to the next call changes.
  const bool finite = std::isfinite(scalar_to_double(friction));  // one value: it broadcasts to the pressure
  kernels::PressureBuffers buffers = pressure_buffers(mem);
  at::Tensor delta, centered;
  std::tie(delta, centered) =
      kernels::fortress_pressure_measure(friction, world, buffers, measure_settings(mem.settings()));
  if (!finite) return;

  // Phase 4: raw pressure, through the method so that overrides take part.
  at::Tensor raw;
  if (mem.own(Method::_compute_pressure)) {
    raw = mem.run(Method::_compute_pressure, [&] {
      return vgt ? kernels::fortress_raw_pressure(conflict, world, friction, buffers, raw_pressure_settings(mem))
                 : at::zeros_like(pressure);
    });
  } else {
    raw = arg_tensor(mem.method(Method::_compute_pressure)(to_py(conflict), to_py(world), to_py(friction)), "P_raw");
    // The override may have replaced buffers.
    buffers = pressure_buffers(mem);
  }

  // Phases 5-7: spike, bookkeeping, rate limit and smoothing.
  kernels::fortress_pressure_settle(raw, friction, delta, centered, buffers, settle_settings(mem.settings()));
}

}  // namespace

void global_pressure_update(const Memory& mem, const py::object& avg_conflict, const py::object& surprisal,
                            const py::object& dance_friction, const py::object& fast_logits,
                            const py::object& slow_logits) {
  if (mem.own(Method::_update_global_pressure)) {
    mem.run(Method::_update_global_pressure,
            [&] { update_global_pressure(mem, avg_conflict, surprisal, dance_friction, fast_logits, slow_logits); });
    return;
  }
  const py::object update = mem.method(Method::_update_global_pressure);
  if (fast_logits.is_none() || slow_logits.is_none()) {
    update(avg_conflict, surprisal, dance_friction);
  } else {
    update(avg_conflict, surprisal, dance_friction, py::arg("fast_logits") = fast_logits,
           py::arg("slow_logits") = slow_logits);
  }
}

void define_pressure_methods(const py::object& cls) {
  def_memory_method(cls, Method::_compute_pressure,
                    [](py::object self, py::object engram_conflict, py::object global_surprisal,
                       py::object global_dance_friction) {
                      return compute_pressure(Memory(self, Method::_compute_pressure),
                                              engram_conflict, global_surprisal, global_dance_friction);
                    },
                    "VGT: Compute shared pressure scalar from exhaust signals.", py::arg("engram_conflict"),
                    py::arg("global_surprisal"), py::arg("global_dance_friction"));
  def_memory_method(
      cls, Method::_update_global_pressure,
      [](py::object self, py::object avg_conflict, py::object surprisal, py::object dance_friction,
         py::object fast_logits, py::object slow_logits) {
        update_global_pressure(Memory(self, Method::_update_global_pressure),
                               avg_conflict, surprisal, dance_friction, fast_logits, slow_logits);
      },
                 "Update the global pressure from conflict, surprisal and the fast/slow disagreement:\n"
                 "calm and tension statistics, raw pressure, optional spike, rate limit and smoothing.",
                 py::arg("avg_conflict"), py::arg("surprisal"), py::arg("dance_friction"),
                 py::arg("fast_logits") = py::none(), py::arg("slow_logits") = py::none());
}

}  // namespace kestrel::fortress
