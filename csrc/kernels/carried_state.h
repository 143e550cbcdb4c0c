// The state a recurrence carries into its next call, from the state its call ended with:
//
//   each row is held to the length of the longest of its start row and its inputs (an input being
//   one time step of that row); a row that is not finite gives way to its start row, and a start
//   row that is not finite either gives way to zeros.
//
// next is [B, S]; start is [B, S] or [1, S]; input is [B, T, S] or [1, T, S], or undefined for no
// length cap. Lengths are Euclidean, taken in double precision for the state and the start rows.
// The result is [B, S] in next's dtype and carries no gradient.
#pragma once

#include <ATen/ATen.h>

namespace kestrel::kernels {

// torch.ops.kestrel.carried_state: one pass over host memory on the CPU, the reference elsewhere.
at::Tensor carried_state(const at::Tensor& next, const at::Tensor& start, const c10::optional<at::Tensor>& input);

// The same as a composition of ATen operations: torch.ops.kestrel.carried_state_reference.
at::Tensor carried_state_reference(const at::Tensor& next, const at::Tensor& start,
                                   const c10::optional<at::Tensor>& input);

}  // namespace kestrel::kernels
