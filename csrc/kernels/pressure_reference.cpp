// The pressure operators' ATen reference: their steps on tensors. It is the kernel of every device
// but the CPU (CompositeExplicitAutograd), the CPU kernels' fallback, and, as the *_reference
// operators, the composition the tests hold the kernels to.
#include "kernels/pressure_steps.h"

#include <torch/library.h>

namespace kestrel::kernels::pressure {

// The counter i pairs each visited cell with the next list element; TensorCell::bind always
// succeeds, so the results are ignored. The cells point into the lists, which must outlive the
// buffers.
BuffersOf<OnTensors> tensor_buffers(at::TensorList stats, const at::TensorList* state) {
  BuffersOf<OnTensors> b;
  size_t i = 0;
  for_each_stat(b, [&](TensorCell& cell) { return cell.bind(stats[i++]); });
  i = 0;
  // With no state list, as for raw pressure, the state cells stay unbound.
  if (state) for_each_state(b, [&](TensorCell& cell) { return cell.bind((*state)[i++]); });
  return b;
}

// The arguments are checked first; the steps then compute with conflict's options.
at::Tensor raw_pressure_reference(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                  at::TensorList stats, const RawPressureSettings& s) {
  check_raw_args(conflict, surprisal, friction, stats);
  return raw_pressure_steps(OnTensors{conflict.options()}, conflict, surprisal, friction,
                            tensor_buffers(stats, nullptr), s);
}

std::tuple<at::Tensor, at::Tensor> measure_reference(const at::Tensor& friction, const at::Tensor& world,
                                                     at::TensorList stats, at::TensorList state,
                                                     const MeasureSettings& s) {
  check_measure_args(friction, world, stats, state);
  // Friction's options set the dtype and device of the steps' constants.
  return measure_steps(OnTensors{friction.options()}, friction, world, tensor_buffers(stats, &state), s);
}

void settle_reference(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                      const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                      const SettleSettings& s) {
  check_settle_args(raw, friction, delta, centered, stats, state);
  // The steps write the buffers in place; nothing is returned.
  settle_steps(OnTensors{friction.options()}, raw, friction, delta, centered, tensor_buffers(stats, &state), s);
}

// As CompositeExplicitAutograd kernels, these serve every backend that has no kernel of its own.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("fortress_raw_pressure", &RawArgs::kernel<raw_pressure_reference>);
  m.impl("fortress_pressure_measure", &MeasureArgs::kernel<measure_reference>);
  m.impl("fortress_pressure_settle", &SettleArgs::kernel<settle_reference>);
}

// Registered as CompositeImplicitAutograd, the *_reference operators run as their ATen operations,
// and autograd follows those operations.
TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("fortress_raw_pressure_reference", &RawArgs::kernel<raw_pressure_reference>);
  m.impl("fortress_pressure_measure_reference", &MeasureArgs::kernel<measure_reference>);
  m.impl("fortress_pressure_settle_reference", &SettleArgs::kernel<settle_reference>);
}

}  // namespace kestrel::kernels::pressure
