// torch.ops.kestrel.causal_convolution: the radar's long convolution (see convolution.h).
#include "kernels/convolution.h"

#include "kernels/op_support.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace {

using Grads2 = std::tuple<at::Tensor, at::Tensor>;

constexpr const char* kOp = "causal_convolution";

// 2 ** (2 L - 1).bit_length(): the smallest power of two that is at least 2 L.
int64_t fft_length(int64_t length) {
  int64_t v = 2 * length - 1;
  if (v < 0) v = -v;
  int bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return int64_t(1) << bits;
}

void check_arguments(const at::Tensor& x, const at::Tensor& taps) {
  TORCH_CHECK(x.dim() == 3 && taps.dim() == 2, kOp, ": x and taps must be [B, L, D] and [D, T], got ", x.sizes(),
              " and ", taps.sizes());
  check_one_device(kOp, "x and taps", x, taps);
  check_one_floating_dtype(kOp, "x and taps", x, taps);
  TORCH_CHECK(taps.size(0) == x.size(2), kOp, ": taps must hold one filter per channel, got ", taps.size(0),
              " filters for ", x.size(2), " channels");
  TORCH_CHECK(taps.size(1) <= x.size(1), kOp, ": a filter may be at most as long as the sequence, got ",
              taps.size(1), " taps for ", x.size(1), " positions");
}

// ---------------------------------------------------------------------------------------------
// The reference: real FFTs along the sequence, taken channel-major.

at::Tensor convolution_reference(const at::Tensor& x, const at::Tensor& taps) {
  check_arguments(x, taps);
  if (x.numel() == 0) {
    // Nothing to transform (the transforms refuse some empty shapes): an empty result that still
    // hands x and the taps their (zero) gradients.
    return x * taps.sum();
  }
  const int64_t L = x.size(1), n = fft_length(L);
  const at::Tensor x_spec = at::fft_rfft(x.transpose(1, 2), n, -1);  // [B, D, n / 2 + 1]
  const at::Tensor h_spec = at::fft_rfft(taps, n, -1);                // [D, n / 2 + 1]
  return at::fft_irfft(x_spec * h_spec, n, -1).narrow(-1, 0, L).transpose(1, 2).contiguous();
}

// The adjoint convolution written out: with G = rfft(g) and H = rfft(taps),
//   dx    = irfft(G * conj(H))[:L]              (a correlation of g with the filter)
//   dtaps = irfft(sum_b G * conj(rfft(x)))[:T]
// which never wraps around for the same reason the forward does not. A gradient not asked for is
// left undefined.
Grads2 backward_reference(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& taps, bool x_grad,
                          bool taps_grad) {
  at::Tensor dx, dtaps;
  if (x.numel() == 0) {
    if (x_grad) dx = at::zeros_like(x);
    if (taps_grad) dtaps = at::zeros_like(taps);
    return {dx, dtaps};
  }
  const int64_t L = x.size(1), T = taps.size(1), n = fft_length(L);
  const at::Tensor g_spec = at::fft_rfft(grad.to(x.scalar_type()).transpose(1, 2), n, -1);
  if (x_grad) {
    const at::Tensor h_spec = at::fft_rfft(taps, n, -1);
    dx = at::fft_irfft(g_spec * h_spec.conj(), n, -1).narrow(-1, 0, L).transpose(1, 2).contiguous();
  }
  if (taps_grad) {
    const at::Tensor x_spec = at::fft_rfft(x.transpose(1, 2), n, -1);
    dtaps = at::fft_irfft((g_spec * x_spec.conj()).sum(0), n, -1).narrow(-1, 0, T).contiguous();
  }
  return {dx, dtaps};
}

// ---------------------------------------------------------------------------------------------
// CPU: short sequences summed directly. Up to kDirectLength positions a sequence costs a few
// hundred multiply-adds, less than the transforms' set-up; every sum is taken over the taps in
// order, vectorised across the channels. The sums are those of the transforms up to rounding.

constexpr int64_t kDirectLength = 32;

// taps [D, T] as [T, D]: the channel runs along the rows.
template <typename T>
std::vector<T> taps_by_lag(const at::Tensor& taps) {
  const int64_t D = taps.size(0), K = taps.size(1);
  const T* src = taps.data_ptr<T>();
  std::vector<T> out(static_cast<size_t>(D * K));
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t c = 0; c < D; ++c) out[static_cast<size_t>(k * D + c)] = src[c * K + k];
  }
  return out;
}

// y[b, s] = sum_{k <= s} h[k] * x[b, s - k] (channel-wise); the adjoint, with `adjoint`,
// y[b, s] = sum_{s + k < L} h[k] * x[b, s + k].
template <typename T>
void direct_convolution(const T* x, const T* h, T* y, int64_t B, int64_t L, int64_t D, int64_t K, bool adjoint) {
  for (int64_t b = 0; b < B; ++b) {
    const T* xb = x + b * L * D;
    for (int64_t s = 0; s < L; ++s) {
      T* __restrict row = y + (b * L + s) * D;
      for (int64_t c = 0; c < D; ++c) row[c] = T(0);
      const int64_t taps = std::min(K, adjoint ? L - s : s + 1);
      for (int64_t k = 0; k < taps; ++k) {
        const T* __restrict hk = h + k * D;
        const T* __restrict xs = xb + (adjoint ? s + k : s - k) * D;
#pragma omp simd
        for (int64_t c = 0; c < D; ++c) row[c] += hk[c] * xs[c];
      }
    }
  }
}

// dtaps[c, k] = sum_b sum_{s >= k} g[b, s, c] x[b, s - k, c].
template <typename T>
at::Tensor direct_taps_grad(const T* g, const T* x, int64_t B, int64_t L, int64_t D, int64_t K,
                            const at::TensorOptions& options) {
  std::vector<T> by_lag(static_cast<size_t>(K * D), T(0));
  for (int64_t k = 0; k < K; ++k) {
    T* __restrict acc = by_lag.data() + k * D;
    for (int64_t b = 0; b < B; ++b) {
      for (int64_t s = k; s < L; ++s) {
        const T* __restrict gs = g + (b * L + s) * D;
        const T* __restrict xs = x + (b * L + s - k) * D;
#pragma omp simd
        for (int64_t c = 0; c < D; ++c) acc[c] += gs[c] * xs[c];
      }
    }
  }
  at::Tensor out = at::empty({D, K}, options);
  T* dst = out.data_ptr<T>();
  for (int64_t c = 0; c < D; ++c) {
    for (int64_t k = 0; k < K; ++k) dst[c * K + k] = by_lag[static_cast<size_t>(k * D + c)];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// CPU: longer sequences by blocks of (batch row, channel) sequences, in parallel over the blocks.
// Each block is gathered channel-major into a small buffer that stays in cache (its zero padding
// written once per thread), transformed, filtered and scattered back: every temporary is a few
// tens of kilobytes, reused from the allocator's free lists, instead of whole [B, D, n] spectra.

// s[0, F) *= h[0, F) (or its conjugate).
template <typename T>
inline void filter_bins(c10::complex<T>* s, const c10::complex<T>* h, int64_t F, bool conjugate) {
  const T sign = conjugate ? T(-1) : T(1);
  for (int64_t k = 0; k < F; ++k) {
    const T ar = s[k].real(), ai = s[k].imag();
    const T br = h[k].real(), bi = sign * h[k].imag();
    s[k] = c10::complex<T>(ar * br - ai * bi, ar * bi + ai * br);
  }
}

// out[b, :, c] = irfft(rfft(t[b, :, c] zero-padded to n) * filter[c], n)[:L] (with the filter's
// conjugate when `conjugate`) for t [B, L, D] and a complex filter [D, n/2 + 1], both contiguous.
template <typename T>
void convolve_blocks(const at::Tensor& t, const at::Tensor& filter, int64_t n_fft, bool conjugate, at::Tensor& out) {
  const int64_t B = t.size(0), L = t.size(1), D = t.size(2);
  const int64_t sequences = B * D;
  // About 32 KB of input a block, a multiple of 8 sequences.
  constexpr int64_t kBlockBytes = int64_t(1) << 15;
  const int64_t per_block = kBlockBytes / static_cast<int64_t>(sizeof(T));
  const int64_t rows = std::min(sequences, std::max<int64_t>(8, per_block / n_fft / 8 * 8));
  const int64_t blocks = (sequences + rows - 1) / rows;
  // Below about a quarter of a million padded samples the work is too small to share.
  constexpr int64_t kSerialSamples = int64_t(1) << 18;
  const int64_t grain = std::max<int64_t>(1, kSerialSamples / (rows * n_fft));
  const T* src = t.data_ptr<T>();
  T* dst = out.data_ptr<T>();
  const int64_t F = filter.size(1);
  const c10::complex<T>* h = filter.data_ptr<c10::complex<T>>();
  // Calls f(b, c0, c1, r) for the runs of channels [c0, c1) of one batch row b that make up the
  // sequences [first, first + n), r being the run's first row in the block.
  auto for_runs = [D](int64_t first, int64_t n, auto&& f) {
    for (int64_t q = first, r = 0; r < n;) {
      const int64_t b = q / D, c0 = q % D;
      const int64_t c1 = std::min(D, c0 + (n - r));
      f(b, c0, c1, r);
      r += c1 - c0;
      q += c1 - c0;
    }
  };
  at::parallel_for(0, blocks, grain, [&](int64_t begin, int64_t end) {
    at::Tensor buffer = at::zeros({rows, n_fft}, t.options());
    T* buf = buffer.data_ptr<T>();
    for (int64_t block = begin; block < end; ++block) {
      const int64_t first = block * rows;
      const int64_t n = std::min(rows, sequences - first);
      for_runs(first, n, [&](int64_t b, int64_t c0, int64_t c1, int64_t r0) {
        for (int64_t s = 0; s < L; ++s) {
          const T* row = src + (b * L + s) * D;
          for (int64_t c = c0; c < c1; ++c) buf[(r0 + c - c0) * n_fft + s] = row[c];
        }
      });
      at::Tensor spectrum = at::fft_rfft(buffer.narrow(0, 0, n), c10::nullopt, -1).contiguous();
      c10::complex<T>* bins = spectrum.data_ptr<c10::complex<T>>();
      for_runs(first, n, [&](int64_t, int64_t c0, int64_t c1, int64_t r0) {
        for (int64_t c = c0; c < c1; ++c) filter_bins(bins + (r0 + c - c0) * F, h + c * F, F, conjugate);
      });
      const at::Tensor filtered = at::fft_irfft(spectrum, n_fft, -1).contiguous();
      const T* res = filtered.data_ptr<T>();
      for_runs(first, n, [&](int64_t b, int64_t c0, int64_t c1, int64_t r0) {
        for (int64_t s = 0; s < L; ++s) {
          T* row = dst + (b * L + s) * D;
          for (int64_t c = c0; c < c1; ++c) row[c] = res[(r0 + c - c0) * n_fft + s];
        }
      });
    }
  });
}

// t in `dtype`, contiguous, its values in memory as they read (no lazy negation).
at::Tensor dense(const at::Tensor& t, at::ScalarType dtype) {
  return converted(t, t.device(), dtype).resolve_neg().contiguous();
}

bool cpu_covers(at::ScalarType compute) { return compute == at::kFloat || compute == at::kDouble; }

at::Tensor convolution_cpu(const at::Tensor& x, const at::Tensor& taps) {
  check_arguments(x, taps);
  if (x.numel() == 0) return at::zeros(x.sizes(), x.options());
  const at::ScalarType compute = compute_dtype(x.scalar_type());
  if (!cpu_covers(compute)) return convolution_reference(x, taps);
  const at::Tensor xc = dense(x, compute), tc = dense(taps, compute);
  const int64_t B = x.size(0), L = x.size(1), D = x.size(2), K = taps.size(1);
  at::Tensor y = at::empty(x.sizes(), xc.options());
  AT_DISPATCH_FLOATING_TYPES(compute, "causal_convolution", [&] {
    if (L <= kDirectLength) {
      const std::vector<scalar_t> h = taps_by_lag<scalar_t>(tc);
      direct_convolution<scalar_t>(xc.data_ptr<scalar_t>(), h.data(), y.data_ptr<scalar_t>(), B, L, D, K, false);
    } else {
      const int64_t n = fft_length(L);
      const at::Tensor h_spec = at::fft_rfft(tc, n, -1).contiguous();
      convolve_blocks<scalar_t>(xc, h_spec, n, false, y);
    }
  });
  return converted(y, x.device(), x.scalar_type());
}

Grads2 convolution_backward_cpu(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& taps, bool x_grad,
                                bool taps_grad) {
  const at::ScalarType compute = compute_dtype(x.scalar_type());
  if (x.numel() == 0 || !cpu_covers(compute)) return backward_reference(grad, x, taps, x_grad, taps_grad);
  const at::Tensor g = dense(grad, compute).expand(x.sizes()).contiguous();
  const at::Tensor xc = dense(x, compute), tc = dense(taps, compute);
  const int64_t B = x.size(0), L = x.size(1), D = x.size(2), K = taps.size(1);
  at::Tensor dx, dtaps;
  AT_DISPATCH_FLOATING_TYPES(compute, "causal_convolution_backward", [&] {
    if (L <= kDirectLength) {
      if (x_grad) {
        const std::vector<scalar_t> h = taps_by_lag<scalar_t>(tc);
        dx = at::empty(x.sizes(), xc.options());
        direct_convolution<scalar_t>(g.data_ptr<scalar_t>(), h.data(), dx.data_ptr<scalar_t>(), B, L, D, K, true);
      }
      if (taps_grad) {
        dtaps = direct_taps_grad<scalar_t>(g.data_ptr<scalar_t>(), xc.data_ptr<scalar_t>(), B, L, D, K, tc.options());
      }
      return;
    }
    const int64_t n = fft_length(L);
    if (x_grad) {
      const at::Tensor h_spec = at::fft_rfft(tc, n, -1).contiguous();
      dx = at::empty(x.sizes(), xc.options());
      convolve_blocks<scalar_t>(g, h_spec, n, true, dx);
    }
    if (taps_grad) {
      const at::Tensor g_spec = at::fft_rfft(g.transpose(1, 2), n, -1);
      const at::Tensor x_spec = at::fft_rfft(xc.transpose(1, 2), n, -1);
      dtaps = at::fft_irfft((g_spec * x_spec.conj()).sum(0), n, -1).narrow(-1, 0, K).contiguous();
    }
  });
  if (dx.defined()) dx = converted(dx, x.device(), x.scalar_type());
  if (dtaps.defined()) dtaps = converted(dtaps, taps.device(), taps.scalar_type());
  return {dx, dtaps};
}

at::Tensor convolution_meta(const at::Tensor& x, const at::Tensor& taps) {
  check_arguments(x, taps);
  return at::empty(x.sizes(), x.options());
}

Grads2 convolution_backward_meta(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& taps, bool x_grad,
                                 bool taps_grad) {
  return {at::empty_like(x), at::empty_like(taps)};
}

using ConvolutionSignature = at::Tensor(const at::Tensor&, const at::Tensor&);
using ConvolutionBackwardSignature = Grads2(const at::Tensor&, const at::Tensor&, const at::Tensor&, bool, bool);

class CausalConvolutionFunction : public torch::autograd::Function<CausalConvolutionFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& taps) {
    at::Tensor out;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<ConvolutionSignature>("kestrel::causal_convolution");
      out = op.call(x, taps);
    }
    ctx->save_for_backward({x, taps});
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      return reference_vjp([](const std::vector<at::Tensor>& in) { return convolution_reference(in[0], in[1]); },
                           {saved[0], saved[1]}, grad);
    }
    static auto op = kestrel_op<ConvolutionBackwardSignature>("kestrel::_causal_convolution_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    auto [dx, dtaps] = op.call(grad, saved[0], saved[1], ctx->needs_input_grad(0), ctx->needs_input_grad(1));
    return {dx, dtaps};
  }
};

at::Tensor convolution_autograd(const at::Tensor& x, const at::Tensor& taps) {
  return CausalConvolutionFunction::apply(x, taps);
}

}  // namespace

at::Tensor causal_convolution(const at::Tensor& x, const at::Tensor& taps) {
  static auto handle = kestrel_op<ConvolutionSignature>("kestrel::causal_convolution");
  return handle.call(x, taps);
}

at::Tensor causal_convolution_reference(const at::Tensor& x, const at::Tensor& taps) {
  return convolution_reference(x, taps);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("causal_convolution(Tensor x, Tensor taps) -> Tensor");
  m.def("causal_convolution_reference(Tensor x, Tensor taps) -> Tensor");
  m.def("_causal_convolution_backward(Tensor grad, Tensor x, Tensor taps, bool x_grad, bool taps_grad) -> "
        "(Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("causal_convolution", &convolution_cpu);
  m.impl("_causal_convolution_backward", &convolution_backward_cpu);
}

// Other devices: the real-FFT composition forwards and the written-out adjoint backwards.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("causal_convolution", &convolution_reference);
  m.impl("_causal_convolution_backward", &backward_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("causal_convolution", &convolution_meta);
  m.impl("_causal_convolution_backward", &convolution_backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("causal_convolution", &convolution_autograd);
  m.impl("_causal_convolution_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("causal_convolution_reference", &convolution_reference);
}

}  // namespace kestrel::kernels
