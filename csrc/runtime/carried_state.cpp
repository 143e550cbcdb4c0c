// Recurrent state carried from call to call.
#include "runtime/runtime.h"

#include "kernels/carried_state.h"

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
  return kernels::carried_state(next, start, c10::nullopt);
}

at::Tensor carried_next(const at::Tensor& next, const at::Tensor& start, const at::Tensor& input) {
  return kernels::carried_state(next, start, input);
}

void check_has_first_step(c10::IntArrayRef chunk) {
  if (chunk.size() >= 2 && chunk[1] == 0) {
    raise(PyExc_IndexError, "a chunk of length 0 has no first time step to score (input of shape " +
                                c10::str(chunk) + ")");
  }
}

}  // namespace kestrel
