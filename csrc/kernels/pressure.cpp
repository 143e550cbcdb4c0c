// The fortress memory's global pressure as operators (see pressure.h): their schemas, generated
// from the tables of pressure.h, the entries the fortress calls, and the Meta and Autograd kernels.
// The steps are in pressure_steps.h; the kernels that run them in pressure_reference.cpp (on
// tensors) and pressure_cpu.cpp (on host numbers).
#include "kernels/pressure.h"

#include "kernels/op_support.h"
#include "kernels/pressure_steps.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/library.h>

#include <array>
#include <initializer_list>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace pressure {
namespace {

// ---------------------------------------------------------------------------------------------
// Schemas: the tensors, then the settings from their tables.

#define KESTREL_RAW_PRESSURE_SCHEMA                                                   \
  "(Tensor conflict, Tensor surprisal, Tensor friction, Tensor(a!)[] stats"          \
  KESTREL_RAW_PRESSURE_SETTINGS(KESTREL_PRESSURE_SETTING_SCHEMA) ") -> Tensor"
#define KESTREL_MEASURE_SCHEMA                                                        \
  "(Tensor friction, Tensor surprisal, Tensor[] stats, Tensor(a!)[] state"           \
  KESTREL_MEASURE_SETTINGS(KESTREL_PRESSURE_SETTING_SCHEMA) ") -> (Tensor, Tensor)"
#define KESTREL_SETTLE_SCHEMA                                                                         \
  "(Tensor raw, Tensor friction, Tensor delta, Tensor centered, Tensor(a!)[] stats, Tensor(b!)[] state" \
  KESTREL_SETTLE_SETTINGS(KESTREL_PRESSURE_SETTING_SCHEMA) ") -> ()"

// The buffers a list visits (for_each_stat or for_each_state), in its order.
template <size_t N, typename ForEach>
std::array<at::Tensor, N> list_of(const PressureBuffers& b, ForEach&& for_each) {
  std::array<at::Tensor, N> list;
  size_t i = 0;
  for_each(b, [&](const at::Tensor& t) {
    list[i++] = t;
    return true;
  });
  return list;
}

std::array<at::Tensor, kStats> stats_list(const PressureBuffers& b) {
  return list_of<kStats>(b, [](const PressureBuffers& all, auto&& f) { return for_each_stat(all, f); });
}

std::array<at::Tensor, kState> state_list(const PressureBuffers& b) {
  return list_of<kState>(b, [](const PressureBuffers& all, auto&& f) { return for_each_state(all, f); });
}

// ---------------------------------------------------------------------------------------------
// Meta kernels: the checks and the results' dtypes (those of the reference's arithmetic).

at::ScalarType promoted(std::initializer_list<at::ScalarType> dtypes) {
  at::ScalarType result = *dtypes.begin();
  for (at::ScalarType d : dtypes) result = at::promote_types(result, d);
  return result;
}

at::Tensor raw_pressure_meta(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                             at::TensorList stats, const RawPressureSettings&) {
  check_raw_args(conflict, surprisal, friction, stats);
  const auto b = tensor_buffers(stats, nullptr);
  const at::ScalarType dtype =
      promoted({conflict.scalar_type(), b.surprisal_mean_ema.get().scalar_type(),
                b.surprisal_std_ema.get().scalar_type(), b.dance_friction_mean_ema.get().scalar_type(),
                b.dance_friction_std_ema.get().scalar_type()});
  return at::empty({}, conflict.options().dtype(dtype));
}

std::tuple<at::Tensor, at::Tensor> measure_meta(const at::Tensor& friction, const at::Tensor& world,
                                                at::TensorList stats, at::TensorList state, const MeasureSettings&) {
  check_measure_args(friction, world, stats, state);
  const auto b = tensor_buffers(stats, &state);
  const at::ScalarType dtype = friction.scalar_type();
  return {at::empty({}, friction.options().dtype(promoted({dtype, b.prev_dance_friction.get().scalar_type()}))),
          at::empty({}, friction.options().dtype(promoted({dtype, b.dance_kl_ema_mean.get().scalar_type()})))};
}

void settle_meta(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                 at::TensorList stats, at::TensorList state, const SettleSettings&) {
  check_settle_args(raw, friction, delta, centered, stats, state);
}

// ---------------------------------------------------------------------------------------------
// Autograd

using RawBackwardSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);

// The kernels below autograd; the operations of a reference run within them bump the version
// counters of the buffers they write as always.
constexpr c10::DispatchKeySet kBelowAutograd = c10::after_ADInplaceOrView_keyset;

// d result / d conflict = sigmoid'(raw) * w_conflict where the conflict is finite, else 0. The
// result stands for sigmoid(raw): where that is NaN the result is 1 and the slope 1 * (1 - 1) = 0.
// A composition of ATen operations, so that its own derivative follows from them.
at::Tensor raw_pressure_backward(const at::Tensor& grad, const at::Tensor& conflict, const at::Tensor& result,
                                 double w_conflict) {
  return at::sigmoid_backward(grad, result) * w_conflict * at::isfinite(conflict);
}

class RawPressureFunction : public torch::autograd::Function<RawPressureFunction> {
 public:
  // Only the conflict is an input of the graph: the signals' statistics take no gradient.
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& conflict,
                            const std::vector<at::Tensor>& signals, const std::vector<at::Tensor>& stats,
                            c10::DispatchKeySet keys, const RawPressureSettings& s) {
    static auto op = kestrel_op<RawArgs::Signature>("kestrel::fortress_raw_pressure");
    at::Tensor out = with_values(s, [&](auto... v) {
      return op.redispatch(keys & kBelowAutograd, conflict, signals[0], signals[1], stats, v...);
    });
    ctx->save_for_backward({conflict, out});
    ctx->saved_data["w_conflict"] = s.w_conflict;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    // One slot per argument of forward after the context.
    torch::autograd::variable_list result(5);
    if (!grads[0].defined()) return result;
    auto saved = ctx->get_saved_variables();
    static auto op = kestrel_op<RawBackwardSignature>("kestrel::_fortress_raw_pressure_backward");
    result[0] = op.call(grads[0], saved[0], saved[1], ctx->saved_data["w_conflict"].toDouble());
    return result;
  }
};

at::Tensor raw_pressure_autograd(c10::DispatchKeySet keys, const at::Tensor& conflict, const at::Tensor& surprisal,
                                 const at::Tensor& friction, at::TensorList stats, const RawPressureSettings& s) {
  if (at::GradMode::is_enabled() && conflict.requires_grad()) {
    return RawPressureFunction::apply(conflict, std::vector<at::Tensor>{surprisal, friction}, stats.vec(), keys, s);
  }
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<RawArgs::Signature>("kestrel::fortress_raw_pressure");
  return with_values(
      s, [&](auto... v) { return op.redispatch(keys & kBelowAutograd, conflict, surprisal, friction, stats, v...); });
}

// The measurement and the settling write statistics: no graph, whatever their inputs carry.
std::tuple<at::Tensor, at::Tensor> measure_autograd(c10::DispatchKeySet keys, const at::Tensor& friction,
                                                    const at::Tensor& world, at::TensorList stats,
                                                    at::TensorList state, const MeasureSettings& s) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<MeasureArgs::Signature>("kestrel::fortress_pressure_measure");
  return with_values(
      s, [&](auto... v) { return op.redispatch(keys & kBelowAutograd, friction, world, stats, state, v...); });
}

void settle_autograd(c10::DispatchKeySet keys, const at::Tensor& raw, const at::Tensor& friction,
                     const at::Tensor& delta, const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                     const SettleSettings& s) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<SettleArgs::Signature>("kestrel::fortress_pressure_settle");
  with_values(s, [&](auto... v) {
    op.redispatch(keys & kBelowAutograd, raw, friction, delta, centered, stats, state, v...);
  });
}

using RawAutograd = Loose<RawPressureSettings>::Of<at::Tensor, c10::DispatchKeySet, const at::Tensor&,
                                                   const at::Tensor&, const at::Tensor&, at::TensorList>;
using MeasureAutograd = Loose<MeasureSettings>::Of<std::tuple<at::Tensor, at::Tensor>, c10::DispatchKeySet,
                                                   const at::Tensor&, const at::Tensor&, at::TensorList, at::TensorList>;
using SettleAutograd = Loose<SettleSettings>::Of<void, c10::DispatchKeySet, const at::Tensor&, const at::Tensor&,
                                                 const at::Tensor&, const at::Tensor&, at::TensorList, at::TensorList>;

}  // namespace

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("fortress_raw_pressure" KESTREL_RAW_PRESSURE_SCHEMA);
  m.def("fortress_raw_pressure_reference" KESTREL_RAW_PRESSURE_SCHEMA);
  m.def("_fortress_raw_pressure_backward(Tensor grad, Tensor conflict, Tensor result, float w_conflict) -> Tensor");
  m.def("fortress_pressure_measure" KESTREL_MEASURE_SCHEMA);
  m.def("fortress_pressure_measure_reference" KESTREL_MEASURE_SCHEMA);
  m.def("fortress_pressure_settle" KESTREL_SETTLE_SCHEMA);
  m.def("fortress_pressure_settle_reference" KESTREL_SETTLE_SCHEMA);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("fortress_raw_pressure", &RawArgs::kernel<raw_pressure_meta>);
  m.impl("fortress_pressure_measure", &MeasureArgs::kernel<measure_meta>);
  m.impl("fortress_pressure_settle", &SettleArgs::kernel<settle_meta>);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("fortress_raw_pressure", &RawAutograd::kernel<raw_pressure_autograd>);
  m.impl("fortress_pressure_measure", &MeasureAutograd::kernel<measure_autograd>);
  m.impl("fortress_pressure_settle", &SettleAutograd::kernel<settle_autograd>);
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("_fortress_raw_pressure_backward", &raw_pressure_backward);
}

}  // namespace pressure

// Microseconds of work on host numbers, on the calling thread. While a trace is recorded the
// references run directly, so that the trace holds their operations on the buffers: it would drop
// an operator's node, whose writes to the buffers it does not follow.
at::Tensor fortress_raw_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                 const PressureBuffers& buffers, const RawPressureSettings& s) {
  using namespace pressure;
  const auto stats = stats_list(buffers);
  if (torch::jit::tracer::isTracing()) return raw_pressure_reference(conflict, surprisal, friction, stats, s);
  static auto op = kestrel_op<RawArgs::Signature>("kestrel::fortress_raw_pressure");
  return with_values(s, [&](auto... v) { return op.call(conflict, surprisal, friction, stats, v...); });
}

std::tuple<at::Tensor, at::Tensor> fortress_pressure_measure(const at::Tensor& friction, const at::Tensor& surprisal,
                                                             const PressureBuffers& buffers, const MeasureSettings& s) {
  using namespace pressure;
  const auto stats = stats_list(buffers);
  const auto state = state_list(buffers);
  if (torch::jit::tracer::isTracing()) return measure_reference(friction, surprisal, stats, state, s);
  static auto op = kestrel_op<MeasureArgs::Signature>("kestrel::fortress_pressure_measure");
  return with_values(s, [&](auto... v) { return op.call(friction, surprisal, stats, state, v...); });
}

void fortress_pressure_settle(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                              const at::Tensor& centered, const PressureBuffers& buffers, const SettleSettings& s) {
  using namespace pressure;
  const auto stats = stats_list(buffers);
  const auto state = state_list(buffers);
  if (torch::jit::tracer::isTracing()) return settle_reference(raw, friction, delta, centered, stats, state, s);
  static auto op = kestrel_op<SettleArgs::Signature>("kestrel::fortress_pressure_settle");
  with_values(s, [&](auto... v) { op.call(raw, friction, delta, centered, stats, state, v...); });
}

}  // namespace kestrel::kernels
