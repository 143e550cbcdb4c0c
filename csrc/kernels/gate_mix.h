// The tail of the blocks' gate as one operator:
//
//   gate_mix(train, scale, coupling, infer) = train * scale + coupling * infer
//
// with the broadcasting and dtypes of that composition (gate_mix_reference), which is also the
// kernel for other devices and for the operands the CPU kernel does not take. The CPU kernel
// takes float or double paths of one shape, a scale that is one factor per leading row ([B, 1,
// ..., 1]) or one number, and a one-number coupling: forwards it makes one pass, rounding each
// product and the sum as the three tensor operations do; backwards one pass gives all four
// gradients, the scale's and the coupling's summed in double precision in fixed blocks (the same
// sums on any thread count). Both stay on one thread up to a million elements: a pass over them
// costs less than waking a sleeping thread pool, which the composition does once per operation.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace kestrel::kernels {

// torch.ops.kestrel.gate_mix.
at::Tensor gate_mix(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                    const at::Tensor& infer);

// The blocks' gate tail: train * signal.expand(B, T, width) + coupling * infer, with `signal`
// [B, 1, 1]. The signal goes in unexpanded whenever that broadcasts to the same shape, so that
// the CPU kernel takes it.
at::Tensor spread_gate(const at::Tensor& train, const at::Tensor& signal, const at::Tensor& coupling,
                       const at::Tensor& infer, int64_t B, int64_t T, int64_t width);

}  // namespace kestrel::kernels
