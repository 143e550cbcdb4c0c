// The gate of the surprisal-driven blocks (the fortress block and the split engine's war engine):
//
//   gate = gate_train(cat(x, state_delta, s)) * scale + coupling * gate_infer(x)
//
// with s = surprisal * surprisal_gain on [B, 1, 1] broadcast over time for the training path's
// input, and scale = s, or s * band when the block scales it by a pressure band. The two layers are
// modules, called as such; the tail is the gate_mix operator (spread_gate), run with the
// interpreter lock released.
#pragma once

#include "kernels/gate_mix.h"
#include "runtime/gil.h"
#include "runtime/runtime.h"

namespace kestrel {

// The operands of one gate call, read and checked by the block before the gate runs.
struct SurprisalGateInputs {
  const py::object& x_obj;         // the block input [B, T, d_model], as given
  const at::Tensor& x;             // the same, as a tensor
  const at::Tensor& state_delta;   // [B, T, d_state]
  const at::Tensor& surprisal;     // one number, already viewed as [1, 1, 1]
  const at::Tensor& gain;          // surprisal_gain
  const at::Tensor& coupling;      // infer_coupling (one number)
  const at::Tensor& band;          // the pressure band factor, or undefined for none
  const py::object& gate_train;    // module: [B, T, d_model + d_state + 1] -> [B, T, d_state]
  const py::object& gate_infer;    // module: [B, T, d_model] -> [B, T, d_state]
  int64_t B, T, d_state;
};

inline at::Tensor surprisal_gate(const SurprisalGateInputs& in) {
  const at::Tensor surprisal_scalar = converted(in.surprisal, in.x.device()).expand({in.B, 1, 1});
  const at::Tensor signal = surprisal_scalar * in.gain;
  const at::Tensor gate_input = at::cat({in.x, in.state_delta, signal.expand({in.B, in.T, 1})}, -1);
  const at::Tensor train_path = arg_tensor(in.gate_train(to_py(gate_input)), "gate_train_base");
  const at::Tensor infer_path = arg_tensor(in.gate_infer(in.x_obj), "infer_path");
  // The band and the signal meet on [B, 1, 1] before they scale the training path.
  const at::Tensor scale = in.band.defined() ? signal * in.band : signal;
  return without_gil(
      [&] { return kernels::spread_gate(train_path, scale, in.coupling, infer_path, in.B, in.T, in.d_state); });
}

}  // namespace kestrel
