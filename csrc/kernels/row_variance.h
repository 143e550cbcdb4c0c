// The mean of the rows' variances of a tensor, as one operator:
//
//   mean_row_variance   the unbiased variance of each row (the last dimension) averaged over the
//                       rows, as a zero-dimensional tensor of the input's dtype; a zero-dimensional
//                       input is one row of one element. A row of one element, or no rows at all,
//                       gives NaN, as 0 / 0.
//
// On the CPU, for float and double, each row is read twice (its mean, then its squared
// deviations) in double precision, in blocks of rows whose partial sums are added in row order, so
// the result does not depend on the thread count; the tensors are small enough at most sizes that
// it runs on one thread. Everything else takes the ATen reference, which is also the kernel for
// other devices. The value is a statistic: it takes no gradient.
#pragma once

#include <ATen/ATen.h>

namespace kestrel::kernels {

// torch.ops.kestrel.mean_row_variance.
at::Tensor mean_row_variance(const at::Tensor& t);

}  // namespace kestrel::kernels
