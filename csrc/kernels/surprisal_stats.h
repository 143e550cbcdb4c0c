// The fortress memory's surprisal statistics as one operator on its zero-dimensional buffers:
//
//   fortress_surprisal_stats   the running first and second moments of the block's surprisal
//                              (z_mu_ema, z_m2_ema, moved only by a finite score) and the stability
//                              verdict, which counts stable_steps and stable_streak up or resets them.
//
// On the CPU, when the score and the moments are zero-dimensional host tensors of one floating
// dtype (float or double) and the counters int64 ones, the arithmetic runs on those numbers, one
// operation at a time as the tensor kernels round it; everything else takes the ATen reference,
// which is also the kernel for other devices. The operator takes no part in autograd.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace kestrel::kernels {

struct SurprisalSettings {
  double alpha, eps, tau_mu, tau_sigma;
};

// torch.ops.kestrel.fortress_surprisal_stats: (var, is_stable), the clamped variance m2 - mu^2 and
// the verdict (mu < tau_mu) and (sqrt(var + eps) < tau_sigma), short-circuit, as a zero-dimensional
// boolean: the last comparison evaluated. A non-finite score leaves both moments as they were and
// is unstable. A score the moments cannot take in place is refused before anything changes.
std::tuple<at::Tensor, at::Tensor> fortress_surprisal_stats(const at::Tensor& z, const at::Tensor& z_mu_ema,
                                                            const at::Tensor& z_m2_ema, const at::Tensor& stable_steps,
                                                            const at::Tensor& stable_streak,
                                                            const SurprisalSettings& s);

}  // namespace kestrel::kernels
