// The cross-entropy of rows of logits against one target class each, the language models' loss:
//
//   loss_i = logsumexp(logits[i]) - logits[i, targets[i]]  for a counted row (targets[i] != -100),
//            0                                             for an ignored one (targets[i] == -100);
//   result = the mean of loss_i over the counted rows (nan when none counts), or, given weights,
//            sum_i weights[i] * loss_i.
//
// logits is [N, V], targets [N] (int64 class indices in [0, V) or -100), weights [N]. The numbers
// are those of at::cross_entropy_loss(logits, targets) (mean reduction), and, with weights, of
// (at::cross_entropy_loss(logits, targets, {}, Reduction::None) * weights).sum(), within rounding;
// a row that is not finite gives nan wherever that composition gives nan, its gradient included.
// Targets of another dtype or out of range, and targets or weights on another device than the
// logits, get the library's own result or error. The mean is in the logits'
// dtype, the weighted sum in the logits' and the weights' promoted dtype. Differentiable in the
// logits and the weights.
#pragma once

#include <ATen/ATen.h>

namespace kestrel::kernels {

// torch.ops.kestrel.token_cross_entropy: one pass per row in float32 and float64 on the CPU, the
// reference elsewhere.
at::Tensor token_cross_entropy(const at::Tensor& logits, const at::Tensor& targets,
                               const c10::optional<at::Tensor>& weights);

// The library's cross-entropy composed as above: torch.ops.kestrel.token_cross_entropy_reference.
at::Tensor token_cross_entropy_reference(const at::Tensor& logits, const at::Tensor& targets,
                                         const c10::optional<at::Tensor>& weights);

}  // namespace kestrel::kernels
