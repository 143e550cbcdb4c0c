// torch.ops.kestrel.linear_attention_features: the linear bridge's query features (see attention.h).
#include "kernels/attention.h"

#include "kernels/op_support.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrel::kernels {
namespace {

// ---------------------------------------------------------------------------------------------
// Linear attention features: (elu(x) + 1) ** exponent, the query features of the linear bridge.
//
// With alpha 1, elu(x) + 1 is x + 1 for x > 0 and exp(x) otherwise, so
//   y = (x + 1) ** e        dy/dx = e y / (x + 1)     (x > 0)
//   y = exp(e x)            dy/dx = e y               (x <= 0)
//   dy/de = y log(elu(x) + 1) = y log(x + 1) or y x
// The fused kernel makes one pass forwards and, from the saved result, one pass backwards without
// powers or exponentials; the reference is the ATen composition.

// The fused path takes floating x and a one-element floating exponent that neither adds dimensions
// to the result nor changes its dtype; everything else runs the reference.
bool features_fused_covers(const at::Tensor& x, const at::Tensor& exponent) {
  return x.defined() && exponent.defined() && x.device().is_cpu() && exponent.device().is_cpu() &&
         at::isFloatingType(x.scalar_type()) && at::isFloatingType(exponent.scalar_type()) &&
         exponent.numel() == 1 && exponent.dim() <= x.dim() &&
         (exponent.scalar_type() == x.scalar_type() || at::result_type(x, exponent) == x.scalar_type());
}

// Elements a thread takes at least, and the block of the exponent gradient's partial sums (fixed,
// so the sum is the same on any thread count).
constexpr int64_t kFeatureGrain = int64_t(1) << 15;

template <typename T>
T exponent_value(const at::Tensor& exponent) {
  // One element: its address is the tensor's, whatever the strides.
  const at::Tensor value = converted(exponent, exponent.device(), c10::CppTypeToScalarType<T>::value);
  return *value.data_ptr<T>();
}

// log(elu(x) + 1) without rounding the feature first: log1p(x) for x > 0, x itself otherwise,
// written as log1p(max(x, 0)) + min(x, 0) (vectorised operations; NaN stays NaN).
at::Tensor log_features(const at::Tensor& x) {
  return at::log1p(at::clamp_min(x, 0)).add_(at::clamp_max(x, 0));
}

// Backwards: dx = g e y / (1 + max(x, 0)) (that is g e y / (x + 1) or g e y), and the exponent's
// gradient sum(g y log f) in blocks of fixed size (the same sum on any thread count). The loops
// run without branches (the signs of x follow no pattern) and vectorise.
template <typename T>
void features_backward_kernel(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& exponent,
                              const at::Tensor& y, const at::Tensor& log_f, at::Tensor& dx, double& de) {
  const T e = exponent_value<T>(exponent);
  const T* gp = grad.data_ptr<T>();
  const T* xp = x.data_ptr<T>();
  const T* yp = y.data_ptr<T>();
  const T* lp = log_f.defined() ? log_f.data_ptr<T>() : nullptr;
  T* dxp = dx.data_ptr<T>();
  const int64_t n = dx.numel();
  const int64_t blocks = (n + kFeatureGrain - 1) / kFeatureGrain;
  std::vector<double> partial(static_cast<size_t>(lp ? blocks : 0), 0.0);
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; ++block) {
      const int64_t i0 = block * kFeatureGrain, i1 = std::min(n, i0 + kFeatureGrain);
      // max(x, 0): -inf gives 0, NaN stays NaN.
      for (int64_t i = i0; i < i1; ++i) dxp[i] = gp[i] * yp[i] * e / (T(1) + (xp[i] < T(0) ? T(0) : xp[i]));
      if (!lp) continue;
      double sum = 0.0;
#pragma omp simd reduction(+ : sum)
      for (int64_t i = i0; i < i1; ++i) sum += static_cast<double>(gp[i] * yp[i] * lp[i]);
      partial[static_cast<size_t>(block)] = sum;
    }
  });
  de = 0.0;
  for (double p : partial) de += p;
}

// The two parts of log_features(x) for a contiguous x of T, as the separate operations round
// them: log1p(max(x, 0)) (returned) and min(x, 0) (in `low`), both comparisons taken in one
// branch-free pass (NaN stays NaN, -0 stays -0), the logarithm in place.
template <typename T>
at::Tensor split_log_features(const at::Tensor& x, at::Tensor& low) {
  const int64_t n = x.numel();
  at::Tensor high = at::empty(x.sizes(), x.options());
  low = at::empty(x.sizes(), x.options());
  const T* xp = x.data_ptr<T>();
  T* hp = high.data_ptr<T>();
  T* lp = low.data_ptr<T>();
  for (int64_t i = 0; i < n; ++i) {
    const T v = xp[i];
    hp[i] = v < T(0) ? T(0) : v;
    lp[i] = v > T(0) ? T(0) : v;
  }
  return high.log1p_();
}

// exp(e log f) over a contiguous x of the compute dtype, taking log_features(x) * e as the
// separate operations round it: the sum and the product in one pass, the exponential in place.
template <typename T>
at::Tensor powered_features(const at::Tensor& x, double e) {
  at::Tensor low;
  at::Tensor y = split_log_features<T>(x, low);
  T* yp = y.data_ptr<T>();
  const T* lp = low.data_ptr<T>();
  const T scale = static_cast<T>(e);
  for (int64_t i = 0, n = y.numel(); i < n; ++i) yp[i] = (yp[i] + lp[i]) * scale;
  return y.exp_();
}

// log_features(x) floored at the lowest finite value of T (clamp_min_), for a contiguous x of T:
// the sum and the floor in one pass.
template <typename T>
at::Tensor held_log_features(const at::Tensor& x) {
  at::Tensor low;
  at::Tensor log_f = split_log_features<T>(x, low);
  T* fp = log_f.data_ptr<T>();
  const T* lp = low.data_ptr<T>();
  const T lowest = std::numeric_limits<T>::lowest();
  for (int64_t i = 0, n = log_f.numel(); i < n; ++i) {
    const T sum = fp[i] + lp[i];
    fp[i] = sum < lowest ? lowest : sum;
  }
  return log_f;
}

at::Tensor linear_attention_features_cpu(const at::Tensor& x, const at::Tensor& exponent) {
  if (!features_fused_covers(x, exponent)) return linear_attention_features_reference(x, exponent);
  const auto compute = compute_dtype(x.scalar_type());
  at::Tensor xc = converted(x, x.device(), compute);
  const double e = scalar_to_double(exponent);
  // x ** 0 is 1 for every x, an infinite or NaN one included. Otherwise exp(e log f), whose
  // exponential and logarithm run vectorised.
  if (e == 0.0) return at::ones(x.sizes(), x.options().dtype(compute)).to(x.scalar_type());
  if (xc.layout() == at::kStrided && xc.is_contiguous()) {
    at::Tensor y;
    AT_DISPATCH_FLOATING_TYPES(compute, "linear_attention_features", [&] { y = powered_features<scalar_t>(xc, e); });
    return converted(y, x.device(), x.scalar_type());
  }
  return log_features(xc).mul_(e).exp_().to(x.scalar_type());
}

using Grads2 = std::tuple<at::Tensor, at::Tensor>;

// The reference's gradients written out (the power's and the ELU's), for every device and for the
// shapes the fused path does not take; broadcast dimensions are summed back to each input's shape.
Grads2 features_backward_reference(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& exponent,
                                   const at::Tensor& out) {
  at::Tensor f = at::elu(x) + 1.0;
  at::Tensor g = grad.to(out.scalar_type());
  at::Tensor zero = at::zeros({}, g.options());
  at::Tensor d_f = at::where(exponent == 0, zero, g * exponent * at::pow(f, exponent - 1));
  at::Tensor dx = d_f * at::where(x > 0, at::ones({}, f.options()), at::exp(x));
  at::Tensor de = at::where((f == 0).logical_and(exponent >= 0), zero, g * out * at::log(f));
  return {at::sum_to(dx, x.sizes()).to(x.scalar_type()), at::sum_to(de, exponent.sizes()).to(exponent.scalar_type())};
}

Grads2 linear_attention_features_backward_cpu(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& exponent,
                                              const at::Tensor& out, bool exponent_grad) {
  if (!features_fused_covers(x, exponent)) return features_backward_reference(grad, x, exponent, out);
  const auto compute = compute_dtype(x.scalar_type());
  at::Tensor gc = converted(grad, grad.device(), compute);
  if (gc.sizes() != x.sizes()) gc = gc.expand(x.sizes());
  gc = gc.contiguous();
  const at::Tensor xc = converted(x, x.device(), compute).contiguous(),
                   yc = converted(out, out.device(), compute).contiguous();
  // For the exponent's gradient: log f held finite, so a feature that is 0 (x = -inf) adds
  // 0 * log f = 0 (0 ** e has no slope in e) and an infinite one stays infinite.
  at::Tensor log_f;
  if (exponent_grad) {
    AT_DISPATCH_FLOATING_TYPES(compute, "linear_attention_log_features", [&] { log_f = held_log_features<scalar_t>(xc); });
  }
  at::Tensor dx = at::empty(x.sizes(), x.options().dtype(compute));
  double de = 0.0;
  if (x.numel() > 0) {
    AT_DISPATCH_FLOATING_TYPES(compute, "linear_attention_features_backward", [&] {
      features_backward_kernel<scalar_t>(gc, xc, exponent, yc, log_f, dx, de);
    });
  }
  // at::full(exponent.sizes(), de, exponent.options()), its one number written where it lies.
  at::Tensor d_exponent = at::empty(exponent.sizes(), exponent.options());
  fill_scalar(d_exponent, de);
  return {converted(dx, dx.device(), x.scalar_type()), d_exponent};
}

Grads2 linear_attention_features_backward_generic(const at::Tensor& grad, const at::Tensor& x,
                                                  const at::Tensor& exponent, const at::Tensor& out,
                                                  bool exponent_grad) {
  return features_backward_reference(grad, x, exponent, out);
}

Grads2 linear_attention_features_backward_meta(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& exponent,
                                               const at::Tensor& out, bool exponent_grad) {
  return {at::empty_like(x), at::empty_like(exponent)};
}

using FeaturesSignature = at::Tensor(const at::Tensor&, const at::Tensor&);
using FeaturesBackwardSignature = Grads2(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                         bool);

class LinearAttentionFeaturesFunction : public torch::autograd::Function<LinearAttentionFeaturesFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& exponent) {
    at::Tensor out;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<FeaturesSignature>("kestrel::linear_attention_features");
      out = op.call(x, exponent);
    }
    ctx->save_for_backward({x, exponent, out});
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      return reference_vjp(
          [](const std::vector<at::Tensor>& x) { return linear_attention_features_reference(x[0], x[1]); },
          {saved[0], saved[1]}, grad);
    }
    static auto op = kestrel_op<FeaturesBackwardSignature>("kestrel::_linear_attention_features_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    auto [dx, de] = op.call(grad, saved[0], saved[1], saved[2], ctx->needs_input_grad(1));
    return {dx, de};
  }
};

at::Tensor linear_attention_features_autograd(const at::Tensor& x, const at::Tensor& exponent) {
  return LinearAttentionFeaturesFunction::apply(x, exponent);
}

}  // namespace

at::Tensor linear_attention_features(const at::Tensor& x, const at::Tensor& exponent) {
  static auto handle = kestrel_op<FeaturesSignature>("kestrel::linear_attention_features");
  return handle.call(x, exponent);
}

at::Tensor linear_attention_features_reference(const at::Tensor& x, const at::Tensor& exponent) {
  return at::pow(at::elu(x) + 1.0, exponent);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("linear_attention_features(Tensor x, Tensor exponent) -> Tensor");
  m.def("linear_attention_features_reference(Tensor x, Tensor exponent) -> Tensor");
  m.def("_linear_attention_features_backward(Tensor grad, Tensor x, Tensor exponent, Tensor out, "
        "bool exponent_grad) -> (Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("linear_attention_features", &linear_attention_features_cpu);
  m.impl("_linear_attention_features_backward", &linear_attention_features_backward_cpu);
}

// Other devices: the ATen composition forwards and the generic backward.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("linear_attention_features", &linear_attention_features_reference);
  m.impl("_linear_attention_features_backward", &linear_attention_features_backward_generic);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("linear_attention_features", &linear_attention_features_reference);
  m.impl("_linear_attention_features_backward", &linear_attention_features_backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("linear_attention_features", &linear_attention_features_autograd);
  m.impl("_linear_attention_features_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("linear_attention_features_reference", &linear_attention_features_reference);
}

}  // namespace kestrel::kernels
