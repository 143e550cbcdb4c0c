// The disagreement of the two heads that the fortress memory reads as its dance friction, as one
// operator:
//
//   p = softmax(fast / temperature),  q = softmax(slow / temperature)   (along the last dimension)
//   dance_kl = 0.5 * mean over rows of sum_c (p - q) * (log(p + 1e-8) - log(q + 1e-8))
//
// that is half the symmetric KL divergence KL(p || q) + KL(q || p) with the logarithms floored,
// averaged over the rows, in the inputs' dtype. On the CPU, float32 inputs of one shape run in one
// pass a row (the exponentials and logarithms on eight lanes, the row sums added in double
// precision in fixed blocks, so the result is the same on any thread count), on one thread up to
// a million elements; everything else, and every other device, takes the composition
// (dance_kl_reference). A reading for the memory's statistics: it takes no gradient.
#pragma once

#include <ATen/ATen.h>

namespace kestrel::kernels {

// torch.ops.kestrel.dance_kl.
at::Tensor dance_kl(const at::Tensor& fast, const at::Tensor& slow, double temperature);

}  // namespace kestrel::kernels
