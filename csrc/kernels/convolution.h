// causal_convolution: the radar's long convolution along the sequence, one filter per channel:
//
//   y[b, s, c] = sum_{k <= s, k < T} taps[c, k] x[b, s - k, c]
//
// for x [B, L, D] and taps [D, T] (T <= L); y is [B, L, D], contiguous, of x's dtype. The reference
// takes real FFTs of length n = 2 ** (2 L - 1).bit_length() (at least 2 L, so nothing wraps
// around) along the sequence. On the CPU short sequences (up to 32 positions) are summed directly,
// and longer ones run their transforms in blocks of (batch row, channel) sequences that stay in
// cache, in parallel over the blocks; the backward is the adjoint convolution, taken the same way.
#pragma once

#include <ATen/ATen.h>

namespace kestrel::kernels {

// torch.ops.kestrel.causal_convolution.
at::Tensor causal_convolution(const at::Tensor& x, const at::Tensor& taps);
// The real-FFT composition. torch.ops.kestrel.causal_convolution_reference.
at::Tensor causal_convolution_reference(const at::Tensor& x, const at::Tensor& taps);

}  // namespace kestrel::kernels
