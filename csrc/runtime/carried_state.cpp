// Recurrent state carried from call to call.
#include "runtime/runtime.h"

#include <vector>

namespace kestrel {

at::Tensor carried_start(const at::Tensor& carried, int64_t batch) {
  if (carried.dim() != 2) return carried;  // not a carried state: the caller's shape error
  const int64_t rows = carried.size(0);
  if (rows == 1 || rows == batch) return carried;
  return at::zeros({1, carried.size(1)}, carried.options());
}

at::Tensor caller_start(const py::handle& given, at::ScalarType dtype) {
  const at::Tensor start = arg_tensor(given, "sigma_prev");
  if (start.scalar_type() == dtype || !at::isFloatingType(start.scalar_type()) || !at::isFloatingType(dtype)) {
    return start;
  }
  return start.to(dtype);
}

at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start) {
  at::NoGradGuard no_grad;
  const at::Tensor final_state = next.detach();
  // A non-finite row gives way to its start row, and a start row that is not finite either (a
  // caller's state) to zero.
  const at::Tensor fallback = start.detach().to(final_state.device(), final_state.scalar_type());
  const at::Tensor fallback_finite = at::isfinite(fallback).all(-1, /*keepdim=*/true);
  const at::Tensor finite_rows = at::isfinite(final_state).all(-1, /*keepdim=*/true);
  return at::where(finite_rows, final_state, at::where(fallback_finite, fallback, at::zeros_like(fallback)));
}

at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start, const at::Tensor& input) {
  at::NoGradGuard no_grad;
  const at::Tensor state = next.detach();
  const bool fits = state.dim() == 2 && start.dim() == 2 && input.dim() == 3 && input.size(1) > 0 &&
                    start.size(1) == state.size(1) && input.size(2) == state.size(1) &&
                    (start.size(0) == 1 || start.size(0) == state.size(0)) &&
                    (input.size(0) == 1 || input.size(0) == state.size(0));
  if (!fits || !at::isFloatingType(state.scalar_type())) return carried_next(state, start);
  // No row grows longer than the longest of its start row and its inputs; the lengths are taken
  // in double precision, where no single-precision value overflows.
  const std::vector<int64_t> last{-1}, sequence{1};
  const at::Tensor start_length = at::linalg_vector_norm(start.detach().to(state.device()), 2, last, true, at::kDouble);
  const at::Tensor input_length =
      at::amax(at::linalg_vector_norm(input.detach().to(state.device()), 2, last, false, at::kDouble), sequence, true);
  const at::Tensor cap = at::maximum(start_length, input_length);
  const at::Tensor length = at::linalg_vector_norm(state, 2, last, true, at::kDouble);
  // A non-finite row is the fallback's to replace; a non-finite cap holds nothing back.
  const at::Tensor over = at::logical_and(at::isfinite(length), length > cap);
  const at::Tensor capped = at::where(over, (state * (cap / length)).to(state.scalar_type()), state);
  return carried_next(capped, start);
}

void check_has_first_step(c10::IntArrayRef chunk) {
  if (chunk.size() >= 2 && chunk[1] == 0) {
    raise(PyExc_IndexError, "a chunk of length 0 has no first time step to score (input of shape " +
                                c10::str(chunk) + ")");
  }
}

}  // namespace kestrel
