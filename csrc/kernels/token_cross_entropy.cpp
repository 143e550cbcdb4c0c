// torch.ops.kestrel.token_cross_entropy: the language models' loss (see token_cross_entropy.h).
//
// The forward keeps for the backward the exponentials of each row less its maximum, their sums and
// the rows' losses; the backward writes the gradient exponentials * (scale / sum), less scale at
// the target, in one pass. The library's composition keeps the log-probabilities, fills a
// gradient of zeros for the picked entries and runs the log-softmax's own backward over it, taking
// the exponentials a second time.
#include "kernels/token_cross_entropy.h"

#include "kernels/op_support.h"
#include "kernels/row_lanes.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace {

using Grads2 = std::tuple<at::Tensor, at::Tensor>;
using Outputs4 = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor>;
using Optional = c10::optional<at::Tensor>;

constexpr const char* kOp = "token_cross_entropy";
constexpr int64_t kIgnoreIndex = -100;

bool given(const Optional& t) { return t.has_value() && t->defined(); }

void check_arguments(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  TORCH_CHECK(logits.dim() == 2, kOp, ": logits must be [N, V], got ", logits.sizes());
  TORCH_CHECK(at::isFloatingType(logits.scalar_type()), kOp, ": logits must be floating, got ",
              logits.scalar_type());
  TORCH_CHECK(targets.dim() == 1 && targets.size(0) == logits.size(0), kOp,
              ": targets must hold one class per row of logits, got shape ", targets.sizes(), " for ",
              logits.size(0), " rows");
  if (!given(weights)) return;
  TORCH_CHECK(weights->dim() == 1 && weights->size(0) == logits.size(0), kOp,
              ": weights must hold one weight per row of logits, got shape ", weights->sizes(), " for ",
              logits.size(0), " rows");
  TORCH_CHECK(at::isFloatingType(weights->scalar_type()), kOp, ": weights must be floating, got ",
              weights->scalar_type());
}

// Whether targets and weights lie on the logits' device. Where they do not, the library's
// cross-entropy takes the call and gives its own result or error (older versions compute a meta
// loss from host logits and meta targets, newer ones refuse them).
bool one_device(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  return targets.device() == logits.device() && (!given(weights) || weights->device() == logits.device());
}

// The dtype of the result: the logits', or with weights the logits' and the weights' promoted.
at::ScalarType result_dtype(const at::Tensor& logits, const Optional& weights) {
  return given(weights) ? at::promote_types(logits.scalar_type(), weights->scalar_type()) : logits.scalar_type();
}

// ---------------------------------------------------------------------------------------------
// The reference: the library's cross-entropy. The forward also gives what the backward reads:
// exponentials [N, V] and their row sums [N] whose quotient is softmax(logits) (here softmax(logits)
// itself and ones), and the per-row losses (0 on ignored rows).

at::Tensor loss_reference(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  check_arguments(logits, targets, weights);
  if (!given(weights)) return at::cross_entropy_loss(logits, targets);
  return (at::cross_entropy_loss(logits, targets, {}, at::Reduction::None) * *weights).sum();
}

Outputs4 forward_reference(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  at::Tensor loss = loss_reference(logits, targets, weights);
  at::NoGradGuard no_grad;
  return {loss, at::softmax(logits, 1), at::ones({logits.size(0)}, logits.options()),
          at::cross_entropy_loss(logits, targets, {}, at::Reduction::None)};
}

// scale[i], the gradient's share of row i: the incoming gradient over the number of counted rows
// (or times the row's weight), 0 on an ignored row. The logits' gradient is softmax * scale, less
// scale at the target, so a row that is not finite has nan throughout, as the log-softmax's
// backward gives it; the weights' gradient is the incoming gradient times the row's loss.
Grads2 backward_reference(const at::Tensor& grad, const at::Tensor& exponentials, const at::Tensor& sums,
                          const at::Tensor& losses, const at::Tensor& targets, const Optional& weights,
                          bool logits_grad, bool weights_grad) {
  at::Tensor dlogits, dweights;
  if (logits_grad) {
    const at::Tensor counted = targets.ne(kIgnoreIndex);
    const at::Tensor share = given(weights) ? grad * *weights : grad / counted.sum();
    const at::Tensor scale = at::where(counted, share, at::zeros({}, share.options()))
                                 .expand({exponentials.size(0)})
                                 .to(exponentials.scalar_type());
    dlogits = exponentials * (scale / sums).unsqueeze(1);
    if (exponentials.size(1) > 0) {
      const at::Tensor index = at::where(counted, targets, at::zeros({}, targets.options())).unsqueeze(1);
      dlogits.scatter_add_(1, index, scale.neg().unsqueeze(1));
    }
  }
  if (weights_grad && given(weights)) dweights = (grad * losses).to(weights->scalar_type());
  return {dlogits, dweights};
}

// ---------------------------------------------------------------------------------------------
// CPU: one pass a row for its maximum, one for the exponentials of the row less its maximum and
// their sum. float32 exponentials are taken by a polynomial on eight lanes (within two units in the
// last place), in the vector instructions the processor has; float64 ones by the C library. Rows
// are shared out between threads; each row's numbers do not depend on how.

constexpr int64_t kTaskElements = 32768;  // about this many logits a task

using namespace lanes;

// The forward's rows [begin, end): exponentials, their sums and the losses.
template <typename T>
struct ForwardRows {
  const T* logits;
  const int64_t* targets;
  int64_t classes;
  T* exponentials;
  T* sums;
  T* losses;
  double* row_loss;  // the same in double precision, summed afterwards

  KESTREL_INLINE void run(int64_t begin, int64_t end) const {
    const int64_t V = classes;
    for (int64_t i = begin; i < end; ++i) {
      const T* row = logits + i * V;
      T* e = exponentials + i * V;
      const T top = row_max(row, V);
      double lse = std::numeric_limits<double>::quiet_NaN();
      if (std::isfinite(top)) {
        sums[i] = exp_row(row, top, e, V);
        lse = static_cast<double>(top) + std::log(static_cast<double>(sums[i]));
      } else {
        // nan, or an infinite maximum: nan probabilities throughout, as the library gives.
        std::fill(e, e + V, std::numeric_limits<T>::quiet_NaN());
        sums[i] = std::numeric_limits<T>::quiet_NaN();
      }
      const int64_t t = targets[i];
      row_loss[i] = t == kIgnoreIndex ? 0.0 : lse - static_cast<double>(row[t]);
      losses[i] = static_cast<T>(row_loss[i]);
    }
  }
};

// The backward's rows [begin, end): exponentials * (scale / sum), less scale at the target.
template <typename T>
struct BackwardRows {
  const T* exponentials;
  const T* sums;
  const int64_t* targets;
  const T* weights;  // null: the mean
  int64_t classes;
  T grad;
  T share;  // grad over the number of counted rows
  T* out;

  KESTREL_INLINE void run(int64_t begin, int64_t end) const {
    const int64_t V = classes;
    for (int64_t i = begin; i < end; ++i) {
      const int64_t t = targets[i];
      const T scale = t == kIgnoreIndex ? T(0) : (weights ? grad * weights[i] : share);
      const T* e = exponentials + i * V;
      const T factor = scale / sums[i];
      T* dst = out + i * V;
      for (int64_t j = 0; j < V; ++j) dst[j] = e[j] * factor;
      if (t != kIgnoreIndex) dst[t] += -scale;
    }
  }
};

template <typename Rows>
void run_rows(const Rows& rows, int64_t n, int64_t classes) {
  run_lanes(rows, n, std::max<int64_t>(1, kTaskElements / std::max<int64_t>(1, classes)), /*serial=*/false);
}

// The calls the CPU kernels take themselves: float32 or float64 logits with rows and classes,
// int64 targets, weights that the logits' dtype holds, all in host memory. Everything else is the
// reference's.
bool cpu_covers(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  const at::ScalarType dtype = logits.scalar_type();
  return (dtype == at::kFloat || dtype == at::kDouble) && targets.scalar_type() == at::kLong &&
         one_device(logits, targets, weights) && logits.device().is_cpu() && logits.size(0) > 0 &&
         logits.size(1) > 0 && (!given(weights) || result_dtype(logits, weights) == dtype);
}

// Whether every target is a class of `classes` or the ignore index; the number counted.
bool read_targets(const at::Tensor& targets, int64_t classes, int64_t& counted) {
  const int64_t* t = targets.data_ptr<int64_t>();
  counted = 0;
  bool valid = true;
  for (int64_t i = 0, n = targets.numel(); i < n; ++i) {
    const bool ignored = t[i] == kIgnoreIndex;
    valid = valid && (ignored || (t[i] >= 0 && t[i] < classes));
    counted += !ignored;
  }
  return valid;
}

Outputs4 forward_cpu(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  check_arguments(logits, targets, weights);
  if (!cpu_covers(logits, targets, weights)) return forward_reference(logits, targets, weights);
  const at::Tensor t = targets.contiguous();
  int64_t counted = 0;
  // A target out of range: the library's error.
  if (!read_targets(t, logits.size(1), counted)) return forward_reference(logits, targets, weights);
  const at::Tensor x = logits.contiguous();
  const int64_t N = x.size(0), V = x.size(1);
  at::Tensor exponentials = at::empty({N, V}, x.options());
  at::Tensor sums = at::empty({N}, x.options());
  at::Tensor losses = at::empty({N}, x.options());
  std::vector<double> row_loss(static_cast<size_t>(N));
  AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), kOp, [&] {
    const ForwardRows<scalar_t> rows{x.data_ptr<scalar_t>(), t.data_ptr<int64_t>(), V,
                                     exponentials.data_ptr<scalar_t>(), sums.data_ptr<scalar_t>(),
                                     losses.data_ptr<scalar_t>(),
                                     row_loss.data()};
    run_rows(rows, N, V);
  });
  double total = 0.0;
  if (given(weights)) {
    const at::Tensor w = weights->to(at::kDouble).contiguous();
    const double* ws = w.data_ptr<double>();
    for (int64_t i = 0; i < N; ++i) total += ws[i] * row_loss[i];
  } else {
    for (int64_t i = 0; i < N; ++i) total += row_loss[i];
    total /= static_cast<double>(counted);  // nan when none counts
  }
  return {at::scalar_tensor(total, x.options()), exponentials, sums, losses};
}

at::Tensor loss_cpu(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  return std::get<0>(forward_cpu(logits, targets, weights));
}

Grads2 backward_cpu(const at::Tensor& grad, const at::Tensor& exponentials, const at::Tensor& sums,
                    const at::Tensor& losses, const at::Tensor& targets, const Optional& weights, bool logits_grad,
                    bool weights_grad) {
  check_arguments(exponentials, targets, weights);
  const at::ScalarType dtype = exponentials.scalar_type();
  const int64_t N = exponentials.size(0), V = exponentials.size(1);
  if (!cpu_covers(exponentials, targets, weights) || grad.numel() != 1 || sums.dim() != 1 || sums.size(0) != N ||
      sums.scalar_type() != dtype || !sums.device().is_cpu()) {
    return backward_reference(grad, exponentials, sums, losses, targets, weights, logits_grad, weights_grad);
  }
  const at::Tensor t = targets.contiguous();
  int64_t counted = 0;
  TORCH_CHECK(read_targets(t, V, counted), "_token_cross_entropy_backward: targets must be classes of the "
              "exponentials' rows or ", kIgnoreIndex);
  at::Tensor dlogits, dweights;
  AT_DISPATCH_FLOATING_TYPES(dtype, "_token_cross_entropy_backward", [&] {
    const scalar_t g = grad.item<scalar_t>();
    at::Tensor w;
    if (given(weights)) w = weights->to(dtype).contiguous();
    if (logits_grad) {
      const at::Tensor e = exponentials.contiguous(), s = sums.contiguous();
      dlogits = at::empty({N, V}, e.options());
      const BackwardRows<scalar_t> rows{e.data_ptr<scalar_t>(), s.data_ptr<scalar_t>(), t.data_ptr<int64_t>(),
                                        w.defined() ? w.data_ptr<scalar_t>() : nullptr, V, g,
                                        g / static_cast<scalar_t>(counted), dlogits.data_ptr<scalar_t>()};
      run_rows(rows, N, V);
    }
    if (weights_grad && w.defined()) dweights = converted(grad * losses, weights->device(), weights->scalar_type());
  });
  return {dlogits, dweights};
}

// ---------------------------------------------------------------------------------------------
// Meta

Outputs4 forward_meta(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  check_arguments(logits, targets, weights);
  if (!one_device(logits, targets, weights)) return forward_reference(logits, targets, weights);
  return {at::empty({}, logits.options().dtype(result_dtype(logits, weights))), at::empty_like(logits),
          at::empty({logits.size(0)}, logits.options()), at::empty({logits.size(0)}, logits.options())};
}

at::Tensor loss_meta(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  return std::get<0>(forward_meta(logits, targets, weights));
}

Grads2 backward_meta(const at::Tensor& grad, const at::Tensor& exponentials, const at::Tensor& sums,
                     const at::Tensor& losses, const at::Tensor& targets, const Optional& weights, bool logits_grad,
                     bool weights_grad) {
  return {at::empty_like(exponentials),
          given(weights) ? at::empty_like(*weights) : at::empty({0}, exponentials.options())};
}

// ---------------------------------------------------------------------------------------------
// Autograd

using ForwardSignature = Outputs4(const at::Tensor&, const at::Tensor&, const Optional&);
using LossSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const Optional&);
using BackwardSignature = Grads2(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                 const at::Tensor&, const Optional&, bool, bool);

class TokenCrossEntropyFunction : public torch::autograd::Function<TokenCrossEntropyFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& logits,
                            const at::Tensor& targets, const Optional& weights) {
    at::Tensor loss, exponentials, sums, losses;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<ForwardSignature>("kestrel::_token_cross_entropy_forward");
      std::tie(loss, exponentials, sums, losses) = op.call(logits, targets, weights);
    }
    ctx->save_for_backward({logits, targets, given(weights) ? *weights : at::Tensor(), exponentials, sums, losses});
    return loss;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    const bool weighted = saved[2].defined();
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      std::vector<at::Tensor> inputs{saved[0], saved[1]};
      if (weighted) inputs.push_back(saved[2]);
      auto d = reference_vjp(
          [](const std::vector<at::Tensor>& in) {
            return loss_reference(in[0], in[1], in.size() > 2 ? Optional(in[2]) : c10::nullopt);
          },
          inputs, grad);
      return {d[0], at::Tensor(), weighted ? d[2] : at::Tensor()};
    }
    static auto op = kestrel_op<BackwardSignature>("kestrel::_token_cross_entropy_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    auto [dlogits, dweights] = op.call(grad, saved[3], saved[4], saved[5], saved[1],
                                       weighted ? Optional(saved[2]) : c10::nullopt, ctx->needs_input_grad(0),
                                       weighted && ctx->needs_input_grad(2));
    return {dlogits, at::Tensor(), weighted ? dweights : at::Tensor()};
  }
};

at::Tensor loss_autograd(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  return TokenCrossEntropyFunction::apply(logits, targets, weights);
}

}  // namespace

at::Tensor token_cross_entropy(const at::Tensor& logits, const at::Tensor& targets, const Optional& weights) {
  static auto handle = kestrel_op<LossSignature>("kestrel::token_cross_entropy");
  return handle.call(logits, targets, weights);
}

at::Tensor token_cross_entropy_reference(const at::Tensor& logits, const at::Tensor& targets,
                                         const Optional& weights) {
  return loss_reference(logits, targets, weights);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("token_cross_entropy(Tensor logits, Tensor targets, Tensor? weights=None) -> Tensor");
  m.def("token_cross_entropy_reference(Tensor logits, Tensor targets, Tensor? weights=None) -> Tensor");
  m.def("_token_cross_entropy_forward(Tensor logits, Tensor targets, Tensor? weights) -> "
        "(Tensor, Tensor, Tensor, Tensor)");
  m.def("_token_cross_entropy_backward(Tensor grad, Tensor exponentials, Tensor sums, Tensor losses, "
        "Tensor targets, Tensor? weights, bool logits_grad, bool weights_grad) -> (Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("token_cross_entropy", &loss_cpu);
  m.impl("_token_cross_entropy_forward", &forward_cpu);
  m.impl("_token_cross_entropy_backward", &backward_cpu);
}

// Other devices: the library's cross-entropy forwards and its gradient written out backwards.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("token_cross_entropy", &loss_reference);
  m.impl("_token_cross_entropy_forward", &forward_reference);
  m.impl("_token_cross_entropy_backward", &backward_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("token_cross_entropy", &loss_meta);
  m.impl("_token_cross_entropy_forward", &forward_meta);
  m.impl("_token_cross_entropy_backward", &backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("token_cross_entropy", &loss_autograd);
  m.impl("_token_cross_entropy_forward", torch::autograd::autogradNotImplementedFallback());
  m.impl("_token_cross_entropy_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("token_cross_entropy_reference", &loss_reference);
}

}  // namespace kestrel::kernels
