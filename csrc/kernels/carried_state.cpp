/*
 * Builds the state a recurrence carries forward: each row of next that is longer than the longest
 * of its start row and input steps is scaled down to that length, and rows left non-finite are
 * replaced. The CPU kernel caps and scans a contiguous copy in one parallel pass. Only when some
 * row is non-finite does it hand the result to the ATen fallback. Arguments it cannot read
 * directly, and other devices, go to the ATen composition. Autograd falls through every kernel.
 */
#include "kernels/carried_state.h"


#include <ATen/OpMathType.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace kestrel::kernels {
namespace {

// Whether the length cap applies: a [B, S] state, a start of B or 1 rows and inputs of B or 1
// rows and at least one step, all of one width.
bool cap_fits(const at::Tensor& state, const at::Tensor& start, const at::Tensor& input) {
  return state.dim() == 2 && start.dim() == 2 && input.dim() == 3 && input.size(1) > 0 &&
         start.size(1) == state.size(1) && input.size(2) == state.size(1) &&
         (start.size(0) == 1 || start.size(0) == state.size(0)) &&
         (input.size(0) == 1 || input.size(0) == state.size(0)) && at::isFloatingType(state.scalar_type());
}

// Rows whose entries are all finite stand; any other row takes its start row, converted to state's
// device and dtype, or zeros when that start row is non-finite too. A [1, S] start broadcasts over
// every row through at::where.
at::Tensor finite_or_fallback(const at::Tensor& state, const at::Tensor& start) {
  const at::Tensor fallback = start.to(state.device(), state.scalar_type());
  const at::Tensor fallback_finite = at::isfinite(fallback).all(-1, /*keepdim=*/true);
  const at::Tensor finite_rows = at::isfinite(state).all(-1, /*keepdim=*/true);
  return at::where(finite_rows, state, at::where(fallback_finite, fallback, at::zeros_like(fallback)));
}

at::Tensor length_capped(const at::Tensor& state, const at::Tensor& start, const at::Tensor& input) {
  const std::vector<int64_t> last{-1}, sequence{1};
  const at::Tensor start_length = at::linalg_vector_norm(start.to(state.device()), 2, last, true, at::kDouble);
  // The inputs' lengths in their own precision: one beyond its range caps nothing.
  const at::Tensor input_length =
      at::amax(at::linalg_vector_norm(input.to(state.device()), 2, last, false, c10::nullopt), sequence, true)
          .to(at::kDouble);
  // at::maximum keeps a NaN from either side, so a NaN start or step length makes the cap NaN, and
  // the comparison below is then false for that row.
  const at::Tensor cap = at::maximum(start_length, input_length);
  const at::Tensor length = at::linalg_vector_norm(state, 2, last, true, at::kDouble);
  // A non-finite row is the fallback's to replace; a non-finite cap holds nothing back.
  const at::Tensor over = at::logical_and(at::isfinite(length), length > cap);
  // Example: a row (3, 4) has length 5; with a cap of 3 it is scaled by 0.6 to (1.8, 2.4). The
  // double factor promotes the product, hence the cast back.
  return at::where(over, (state * (cap / length)).to(state.scalar_type()), state);
}

// ---------------------------------------------------------------------------------------------
// CPU

template <typename T>
double length_of(const T* data, int64_t n, int64_t stride) {
  // Four double sums, each taking every fourth element, with the tail added to the first and the
  // sums joined pairwise, so the order depends on n alone. For n = 6, partial[0] holds elements 0,
  // 4 and 5.
  double partial[4] = {0.0, 0.0, 0.0, 0.0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double v = static_cast<double>(data[(i + k) * stride]);
      partial[k] += v * v;
    }
  }
  for (; i < n; ++i) {
    const double v = static_cast<double>(data[i * stride]);
    partial[0] += v * v;
  }
  return std::sqrt((partial[0] + partial[1]) + (partial[2] + partial[3]));
}

template <typename T>
float input_length_of(const T* data, int64_t n, int64_t stride) {
  using acc = at::opmath_type<T>;
  acc sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    const acc v = static_cast<acc>(data[i * stride]);
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum));
}

template <typename T>
bool row_finite(const T* data, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(static_cast<at::opmath_type<T>>(data[i * stride]))) return false;
  }
  return true;
}

// One pass over the rows: the cap, then finiteness. A row is written only when it changes.
template <typename T>
at::Tensor carried_state_host(const at::Tensor& state, const at::Tensor& start, const at::Tensor* input) {
  const int64_t B = state.size(0), S = state.size(1);
  at::Tensor out = state.clone(at::MemoryFormat::Contiguous);
  T* x = out.data_ptr<T>();
  const T* s0 = start.data_ptr<T>();
  // A one-row start is read with row stride 0, so every batch row takes that row; start's own
  // strides mean it need not be contiguous.
  const int64_t s0_row = start.size(0) == 1 ? 0 : start.stride(0), s0_col = start.stride(1);
  // Set from any worker thread; read only after parallel_for has returned.
  std::atomic<bool> start_needed{false};
  const int64_t T_len = input ? input->size(1) : 0;
  // Aims at about 32768 elements read per chunk, each row reading T_len steps plus itself: T_len =
  // 7 and S = 64 give 512 a row, so a grain of 64 rows.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, (T_len + 1) * S));
  at::parallel_for(0, B, grain, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      T* row = x + b * S;
      if (input) {
        const T* in = input->data_ptr<T>();
        const int64_t in_row = input->size(0) == 1 ? 0 : input->stride(0);
        double cap = length_of(s0 + b * s0_row, S, s0_col);
        for (int64_t t = 0; t < T_len; ++t) {
          const double l = input_length_of(in + b * in_row + t * input->stride(1), S, input->stride(2));
          // A NaN step becomes the cap and then stays, since std::max returns its first argument
          // when either is NaN; a NaN cap fails the test below and leaves the row unscaled.
          cap = std::isnan(l) ? l : std::max(cap, l);
        }
        const double length = length_of(row, S, 1);
        if (std::isfinite(length) && length > cap) {
          const double f = cap / length;
          for (int64_t j = 0; j < S; ++j) row[j] = static_cast<T>(static_cast<double>(row[j]) * f);
        }
      }
      // Checked after scaling, on the row as it will be returned.
      if (!row_finite(row, S, 1)) start_needed = true;
    }
  });
  if (start_needed) return finite_or_fallback(out, start);
  return out;
}

at::Tensor carried_state_cpu(const at::Tensor& next, const at::Tensor& start, const c10::optional<at::Tensor>& input) {
  // Autograd passes the operator by, so the operations below would record a graph from inputs
  // that take a gradient.
  at::NoGradGuard no_grad;
  const bool with_cap = input.has_value() && input->defined();
  const bool fits = next.dim() == 2 && start.dim() == 2 && start.size(1) == next.size(1) &&
                    (start.size(0) == 1 || start.size(0) == next.size(0)) && start.device().is_cpu() &&
                    start.scalar_type() == next.scalar_type() && at::isFloatingType(next.scalar_type()) &&
                    (!with_cap || (cap_fits(next, start, *input) && input->scalar_type() == next.scalar_type() &&
                                   input->device().is_cpu()));
  // Mixed dtypes, start or input off the CPU, or shapes outside the cap's pattern go to the ATen
  // composition.
  if (!fits) return carried_state_reference(next, start, input);
  at::Tensor result;
  // start and input are read through data_ptr as the same scalar_t, which the dtype checks above
  // guarantee.
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, next.scalar_type(), "carried_state", [&] {
    result = carried_state_host<scalar_t>(next, start, with_cap ? &*input : nullptr);
  });
  return result;
}

at::Tensor carried_state_meta(const at::Tensor& next, const at::Tensor& start, const c10::optional<at::Tensor>&) {
  // Shape only: [B, S] with a [1, S] start gives [B, S].
  return at::empty(at::infer_size(next.sizes(), start.sizes()), next.options());
}

}  // namespace

at::Tensor carried_state_reference(const at::Tensor& next, const at::Tensor& start,
                                   const c10::optional<at::Tensor>& input) {
  at::NoGradGuard no_grad;
  const at::Tensor state = next.detach();
  // Input shapes that do not fit drop the cap without an error; only the finite fallback then
  // applies.
  const bool with_cap = input.has_value() && input->defined() && cap_fits(state, start, *input);
  return finite_or_fallback(with_cap ? length_capped(state, start.detach(), input->detach()) : state, start.detach());
}

at::Tensor carried_state(const at::Tensor& next, const at::Tensor& start, const c10::optional<at::Tensor>& input) {
  // Looked up on the first call only; it throws if the schema is not registered.
  static auto handle = c10::Dispatcher::singleton()
                           .findSchemaOrThrow("kestrel::carried_state", "")
                           .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
  at::NoGradGuard no_grad;
  // An undefined input tensor reaches the kernels as no input.
  const c10::optional<at::Tensor> in = input.has_value() && input->defined()
                                           ? c10::optional<at::Tensor>(input->detach())
                                           : c10::nullopt;
  return handle.call(next.detach(), start.detach(), in);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("carried_state(Tensor next, Tensor start, Tensor? input=None) -> Tensor");
  m.def("carried_state_reference(Tensor next, Tensor start, Tensor? input=None) -> Tensor");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) { m.impl("carried_state", &carried_state_cpu); }

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) { m.impl("carried_state", &carried_state_reference); }

TORCH_LIBRARY_IMPL(kestrel, Meta, m) { m.impl("carried_state", &carried_state_meta); }

// No gradient flows through a carried state: autograd passes the operator by.
TORCH_LIBRARY_IMPL(kestrel, Autograd, m) { m.impl("carried_state", torch::CppFunction::makeFallthrough()); }

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  // As implicit autograd, the reference op runs its ATen steps on whatever backend the tensors are
  // on.
  m.impl("carried_state_reference", &carried_state_reference);
}

}  // namespace kestrel::kernels
