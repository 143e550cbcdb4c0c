// The fortress memory's surprisal statistics as an operator (see surprisal_stats.h): the ATen
// reference, which every device but the CPU runs, the CPU kernel that takes the same steps on host
// numbers when it can, Meta and Autograd. Each host step is computed in the dtype the tensor kernel
// computes it in and rounded as that kernel rounds it (no contraction into fused multiply-adds:
// this file is compiled with -ffp-contract=off), so that both leave the same bits.
#include "kernels/surprisal_stats.h"

#include "kernels/op_support.h"

#include <c10/util/Optional.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/library.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrel::kernels {
namespace {

using Signature = std::tuple<at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                     const at::Tensor&, const at::Tensor&, double, double, double,
                                                     double);

// The moments' steps (1 - alpha) * z and (1 - alpha) * z^2, refused with the tensor library's own
// messages where the in-place update of the moments by them would be.
std::pair<at::Tensor, at::Tensor> moment_steps(const at::Tensor& z, const at::Tensor& mu, const at::Tensor& m2,
                                               double alpha) {
  at::Tensor mu_step = (1.0 - alpha) * z;
  at::Tensor m2_step = (1.0 - alpha) * z.pow(2);
  check_in_place(mu, mu_step);
  check_in_place(m2, m2_step);
  return {std::move(mu_step), std::move(m2_step)};
}

// ---------------------------------------------------------------------------------------------
// ATen reference

std::tuple<at::Tensor, at::Tensor> surprisal_stats_reference(const at::Tensor& z, const at::Tensor& mu,
                                                             const at::Tensor& m2, const at::Tensor& steps,
                                                             const at::Tensor& streak, double alpha, double eps,
                                                             double tau_mu, double tau_sigma) {
  at::NoGradGuard no_grad;
  const auto [mu_step, m2_step] = moment_steps(z, mu, m2, alpha);

  // mu * alpha + step equals mul_(alpha) then add_(step), rounding included.
  const at::Tensor finite = at::isfinite(z).to(mu.device());
  mu.copy_(at::where(finite, mu * alpha + mu_step, mu));
  m2.copy_(at::where(finite, m2 * alpha + m2_step, m2));

  const at::Tensor var = at::clamp_min(m2 - mu * mu, 0.0);
  const at::Tensor sigma = at::sqrt(var + eps);

  // (mu < tau_mu) and (sigma < tau_sigma), short-circuit: the verdict is the last comparison
  // evaluated.
  at::Tensor is_stable = at::logical_and(finite, at::lt(mu, tau_mu));
  bool stable = is_stable.item<bool>();
  if (stable) {
    is_stable = at::lt(sigma, tau_sigma);
    stable = is_stable.item<bool>();
  }

  if (stable) {
    steps.add_(1);
    streak.add_(1);
  } else {
    steps.zero_();
    streak.zero_();
  }
  return {var, is_stable};
}

// ---------------------------------------------------------------------------------------------
// CPU kernel: host numbers of float or double when everything is such a number, else the reference.

// The same steps on the numbers of zero-dimensional host tensors of T (the counters int64), each
// result written back by an in-place fill, which moves the buffer's version counter as the
// reference's writes do; declines (an empty result) with nothing read or written otherwise. The
// score is read once, before any write, as the reference reads it.
template <typename T>
c10::optional<std::tuple<at::Tensor, at::Tensor>> surprisal_stats_on_scalars(const at::Tensor& z_in,
                                                                             const at::Tensor& mu_in,
                                                                             const at::Tensor& m2_in,
                                                                             const at::Tensor& steps_in,
                                                                             const at::Tensor& streak_in,
                                                                             const SurprisalSettings& s) {
  constexpr at::ScalarType dtype = c10::CppTypeToScalarType<T>::value;
  if (!is_host_scalar(z_in, dtype) || !is_writable_host_scalar(mu_in, dtype) ||
      !is_writable_host_scalar(m2_in, dtype) || !is_writable_host_scalar(steps_in, at::kLong) ||
      !is_writable_host_scalar(streak_in, at::kLong))
    return c10::nullopt;
  const T* const mu = static_cast<const T*>(mu_in.data_ptr());
  const T* const m2 = static_cast<const T*>(m2_in.data_ptr());
  const int64_t* const steps = static_cast<const int64_t*>(steps_in.data_ptr());
  const int64_t* const streak = static_cast<const int64_t*>(streak_in.data_ptr());
  const T z = *static_cast<const T*>(z_in.data_ptr());

  const bool finite = std::isfinite(z);
  const T alpha = static_cast<T>(s.alpha);
  const T take = static_cast<T>(1.0 - s.alpha);
  const T mu_step = take * z;
  const T m2_step = take * (z * z);
  // Each buffer is read just before its own write, as the reference's operations read them one
  // after another (buffers that share their element see the earlier write). The buffers take no
  // gradient, so the fills go past autograd, which would record nothing; a non-finite score writes
  // the moments back unchanged, as the reference's copy does.
  at::AutoDispatchBelowAutograd below;
  mu_in.fill_(static_cast<double>(finite ? static_cast<T>(*mu * alpha + mu_step) : *mu));
  m2_in.fill_(static_cast<double>(finite ? static_cast<T>(*m2 * alpha + m2_step) : *m2));

  // clamp_min keeps a NaN.
  const T var = std::max(*m2 - *mu * *mu, static_cast<T>(0));
  bool stable = finite && *mu < static_cast<T>(s.tau_mu);
  if (stable) stable = std::sqrt(var + static_cast<T>(s.eps)) < static_cast<T>(s.tau_sigma);

  steps_in.fill_(stable ? *steps + 1 : int64_t{0});
  streak_in.fill_(stable ? *streak + 1 : int64_t{0});

  at::Tensor var_out = at::empty({}, mu_in.options());
  *static_cast<T*>(var_out.data_ptr()) = var;
  at::Tensor stable_out = at::empty({}, mu_in.options().dtype(at::kBool));
  *static_cast<bool*>(stable_out.data_ptr()) = stable;
  return std::make_tuple(std::move(var_out), std::move(stable_out));
}

std::tuple<at::Tensor, at::Tensor> surprisal_stats_cpu(const at::Tensor& z, const at::Tensor& mu, const at::Tensor& m2,
                                                       const at::Tensor& steps, const at::Tensor& streak, double alpha,
                                                       double eps, double tau_mu, double tau_sigma) {
  const SurprisalSettings s{alpha, eps, tau_mu, tau_sigma};
  c10::optional<std::tuple<at::Tensor, at::Tensor>> result;
  if (z.scalar_type() == at::kFloat) result = surprisal_stats_on_scalars<float>(z, mu, m2, steps, streak, s);
  if (z.scalar_type() == at::kDouble) result = surprisal_stats_on_scalars<double>(z, mu, m2, steps, streak, s);
  if (result) return *result;
  return surprisal_stats_reference(z, mu, m2, steps, streak, alpha, eps, tau_mu, tau_sigma);
}

// ---------------------------------------------------------------------------------------------
// Meta kernel: the reference's refusals and its results' shapes and dtypes.

std::tuple<at::Tensor, at::Tensor> surprisal_stats_meta(const at::Tensor& z, const at::Tensor& mu, const at::Tensor& m2,
                                                        const at::Tensor& steps, const at::Tensor& streak,
                                                        double alpha, double eps, double tau_mu, double tau_sigma) {
  moment_steps(z, mu, m2, alpha);
  const at::Tensor var = at::empty(at::infer_size(m2.sizes(), mu.sizes()),
                                   mu.options().dtype(at::promote_types(m2.scalar_type(), mu.scalar_type())));
  return {var, at::empty(mu.sizes(), mu.options().dtype(at::kBool))};
}

}  // namespace

// Microseconds of work on host numbers. While a trace is recorded the reference runs directly, so
// that the trace holds its operations on the buffers: it would drop the operator's node, whose
// writes to the buffers it does not follow.
std::tuple<at::Tensor, at::Tensor> fortress_surprisal_stats(const at::Tensor& z, const at::Tensor& z_mu_ema,
                                                            const at::Tensor& z_m2_ema, const at::Tensor& stable_steps,
                                                            const at::Tensor& stable_streak,
                                                            const SurprisalSettings& s) {
  if (torch::jit::tracer::isTracing())
    return surprisal_stats_reference(z, z_mu_ema, z_m2_ema, stable_steps, stable_streak, s.alpha, s.eps, s.tau_mu,
                                     s.tau_sigma);
  static auto op = kestrel_op<Signature>("kestrel::fortress_surprisal_stats");
  return op.call(z, z_mu_ema, z_m2_ema, stable_steps, stable_streak, s.alpha, s.eps, s.tau_mu, s.tau_sigma);
}

#define KESTREL_SURPRISAL_STATS_ARGS                                                                       \
  "(Tensor z, Tensor(a!) z_mu_ema, Tensor(b!) z_m2_ema, Tensor(c!) stable_steps, Tensor(d!) stable_streak, " \
  "float alpha, float eps, float tau_mu, float tau_sigma) -> (Tensor, Tensor)"

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("fortress_surprisal_stats" KESTREL_SURPRISAL_STATS_ARGS);
  m.def("fortress_surprisal_stats_reference" KESTREL_SURPRISAL_STATS_ARGS);
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) { m.impl("fortress_surprisal_stats", &surprisal_stats_cpu); }

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("fortress_surprisal_stats", &surprisal_stats_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) { m.impl("fortress_surprisal_stats", &surprisal_stats_meta); }

// The statistics take no gradient: autograd passes the operator by.
TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("fortress_surprisal_stats", torch::CppFunction::makeFallthrough());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("fortress_surprisal_stats_reference", &surprisal_stats_reference);
}

}  // namespace kestrel::kernels
