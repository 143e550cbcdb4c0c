// torch.ops.kestrel.causal_attention: row-blocked causal attention on the CPU (see attention.h).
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

// Scores held at once by one block of query rows (elements, over the whole batch).
constexpr int64_t kBlockScores = int64_t(1) << 22;

// Batch sizes a and b broadcast together (aligned from the right, each pair equal or one of them 1).
bool batches_broadcast(at::IntArrayRef a, at::IntArrayRef b) {
  for (size_t i = 1; i <= std::min(a.size(), b.size()); ++i) {
    const int64_t x = a[a.size() - i], y = b[b.size() - i];
    if (x != y && x != 1 && y != 1) return false;
  }
  return true;
}

void check_causal_inputs(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  TORCH_CHECK(q.dim() >= 2 && k.dim() >= 2 && v.dim() >= 2,
              "causal_attention: q, k and v must be [..., Lq, E], [..., Lk, E] and [..., Lk, Ev], got ", q.sizes(),
              ", ", k.sizes(), " and ", v.sizes());
  TORCH_CHECK(k.size(-1) == q.size(-1), "causal_attention: k's head width ", k.size(-1), " does not match q's ",
              q.size(-1), " (q ", q.sizes(), ", k ", k.sizes(), ")");
  TORCH_CHECK(v.size(-2) == k.size(-2), "causal_attention: v must hold one row per key, got ", v.size(-2),
              " rows for ", k.size(-2), " keys (k ", k.sizes(), ", v ", v.sizes(), ")");
  const auto qb = q.sizes().slice(0, q.dim() - 2), kb = k.sizes().slice(0, k.dim() - 2),
             vb = v.sizes().slice(0, v.dim() - 2);
  TORCH_CHECK(batches_broadcast(qb, kb) && batches_broadcast(qb, vb) && batches_broadcast(kb, vb),
              "causal_attention: the batch dimensions of q, k and v must broadcast together, got ", q.sizes(), ", ",
              k.sizes(), " and ", v.sizes());
  check_one_floating_dtype("causal_attention", "q, k and v", q, k, v);
  check_one_device("causal_attention", "q, k and v", q, k, v);
}

// For arguments check_causal_inputs has passed (one device, one floating dtype, matching widths):
// host tensors with the same batch dimensions, holding elements.
bool blocked_path_covers(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (!q.device().is_cpu()) return false;
  const int64_t dims = q.dim();
  if (k.dim() != dims || v.dim() != dims) return false;
  for (int64_t i = 0; i < dims - 2; ++i) {
    if (k.size(i) != q.size(i) || v.size(i) != q.size(i)) return false;
  }
  return q.size(-2) > 0 && k.size(-2) > 0 && q.size(-1) > 0 && q.numel() > 0;
}

int64_t block_rows(int64_t batch, int64_t queries, int64_t keys) {
  const int64_t per_row = std::max<int64_t>(1, batch * keys);
  return std::clamp<int64_t>(kBlockScores / per_row, 1, queries);
}

// Query rows [i0, i0 + rows) against keys [0, visible): masks the keys after each row. Only the
// columns from i0 on can lie after a row of the block.
void mask_later_keys(at::Tensor& scores, int64_t i0, int64_t rows, int64_t visible) {
  if (visible <= i0 + 1) return;
  const int64_t width = visible - i0;
  auto index = at::TensorOptions().dtype(at::kLong).device(scores.device());
  at::Tensor later = at::arange(width, index).unsqueeze(0) > at::arange(rows, index).unsqueeze(1);
  scores.narrow(2, i0, width).masked_fill_(later, -std::numeric_limits<double>::infinity());
}

// Attention probabilities of one block of query rows: [N, rows, visible].
at::Tensor block_probs(const at::Tensor& q, const at::Tensor& k, double scale, int64_t i0, int64_t rows,
                       int64_t visible) {
  at::Tensor scores = at::bmm(q.narrow(1, i0, rows) * scale, k.narrow(1, 0, visible).transpose(1, 2));
  mask_later_keys(scores, i0, rows, visible);
  return at::softmax(scores, -1);
}

// [..., L, E] as [N, L, E] in the compute dtype, contiguous; N from the queries, which the
// blocked path takes only when they hold elements.
at::Tensor as_batch3(const at::Tensor& t, const at::Tensor& q, at::ScalarType compute) {
  const int64_t N = q.numel() / (q.size(-2) * q.size(-1));
  return t.to(compute).reshape({N, t.size(-2), t.size(-1)}).contiguous();
}

// q [N, Lq, E], k [N, Lk, E], v [N, Lk, Ev], contiguous, one floating dtype.
at::Tensor blocked_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  const int64_t N = q.size(0), Lq = q.size(1), Lk = k.size(1), Ev = v.size(2);
  at::Tensor out = at::empty({N, Lq, Ev}, q.options());
  const int64_t step = block_rows(N, Lq, Lk);
  for (int64_t i0 = 0; i0 < Lq; i0 += step) {
    const int64_t rows = std::min(step, Lq - i0);
    const int64_t visible = std::min(i0 + rows, Lk);
    at::Tensor probs = block_probs(q, k, scale, i0, rows, visible);
    out.narrow(1, i0, rows).copy_(at::bmm(probs, v.narrow(1, 0, visible)));
  }
  return out;
}


// The backward recomputes each block's probabilities: nothing of size L x L is kept.
Grads3 blocked_backward(const at::Tensor& d_out, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                        const at::Tensor& out, double scale) {
  at::Tensor dq = at::zeros_like(q), dk = at::zeros_like(k), dv = at::zeros_like(v);
  // Row sums of d_out * out: the softmax backward's correction, one number per query.
  at::Tensor delta = (d_out * out).sum(-1);
  const int64_t N = q.size(0), Lq = q.size(1), Lk = k.size(1);
  const int64_t step = block_rows(N, Lq, Lk);
  for (int64_t i0 = 0; i0 < Lq; i0 += step) {
    const int64_t rows = std::min(step, Lq - i0);
    const int64_t visible = std::min(i0 + rows, Lk);
    at::Tensor qb = q.narrow(1, i0, rows);
    at::Tensor kb = k.narrow(1, 0, visible);
    at::Tensor d_out_b = d_out.narrow(1, i0, rows);
    at::Tensor probs = block_probs(q, k, scale, i0, rows, visible);
    dv.narrow(1, 0, visible).baddbmm_(probs.transpose(1, 2), d_out_b);
    at::Tensor d_scores = at::bmm(d_out_b, v.narrow(1, 0, visible).transpose(1, 2));
    d_scores.sub_(delta.narrow(1, i0, rows).unsqueeze(-1)).mul_(probs);
    dq.narrow(1, i0, rows).baddbmm_(d_scores, kb, 1, scale);
    dk.narrow(1, 0, visible).baddbmm_(d_scores.transpose(1, 2), qb, 1, scale);
  }
  return {dq, dk, dv};
}

using AttentionSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);
using AttentionBackwardSignature = Grads3(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                          const at::Tensor&, const at::Tensor&, double);

// The probabilities of the math path: full score matrix, mask, softmax.
at::Tensor reference_probs(const at::Tensor& q, const at::Tensor& k, double scale) {
  const int64_t Lq = q.size(-2), Lk = k.size(-2);
  at::Tensor scores = at::matmul(q, k.transpose(-2, -1)) * scale;
  at::Tensor later = at::ones({Lq, Lk}, at::TensorOptions().dtype(at::kBool).device(q.device())).triu(1);
  scores = scores.masked_fill(later, -std::numeric_limits<double>::infinity());
  return at::softmax(scores, -1);
}

at::Tensor causal_attention_cpu(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  check_causal_inputs(q, k, v);
  if (!blocked_path_covers(q, k, v)) return causal_attention_reference(q, k, v, scale);
  const auto compute = compute_dtype(q.scalar_type());
  at::Tensor out =
      blocked_forward(as_batch3(q, q, compute), as_batch3(k, q, compute), as_batch3(v, q, compute), scale);
  std::vector<int64_t> shape = q.sizes().vec();
  shape.back() = v.size(-1);
  return out.view(shape).to(q.scalar_type());
}

// The backward of the math path written out, for every device; broadcast batch dimensions are
// summed back to each input's shape.
Grads3 causal_attention_backward_reference(const at::Tensor& grad, const at::Tensor& q, const at::Tensor& k,
                                           const at::Tensor& v, const at::Tensor& out, double scale) {
  check_causal_inputs(q, k, v);
  at::Tensor probs = reference_probs(q, k, scale);
  at::Tensor g = grad.to(probs.scalar_type());
  at::Tensor dv = at::matmul(probs.transpose(-2, -1), g);
  at::Tensor dp = at::matmul(g, v.transpose(-2, -1));
  at::Tensor ds = probs * (dp - (dp * probs).sum(-1, true));
  at::Tensor dq = at::matmul(ds, k) * scale;
  at::Tensor dk = at::matmul(ds.transpose(-2, -1), q) * scale;
  return {at::sum_to(dq, q.sizes()).to(q.scalar_type()), at::sum_to(dk, k.sizes()).to(k.scalar_type()),
          at::sum_to(dv, v.sizes()).to(v.scalar_type())};
}

Grads3 causal_attention_backward_cpu(const at::Tensor& grad, const at::Tensor& q, const at::Tensor& k,
                                     const at::Tensor& v, const at::Tensor& out, double scale) {
  check_causal_inputs(q, k, v);
  if (!blocked_path_covers(q, k, v)) return causal_attention_backward_reference(grad, q, k, v, out, scale);
  const auto compute = compute_dtype(q.scalar_type());
  auto [dq, dk, dv] = blocked_backward(as_batch3(grad, q, compute), as_batch3(q, q, compute),
                                       as_batch3(k, q, compute), as_batch3(v, q, compute),
                                       as_batch3(out, q, compute), scale);
  return {dq.view(q.sizes()).to(q.scalar_type()), dk.view(k.sizes()).to(k.scalar_type()),
          dv.view(v.sizes()).to(v.scalar_type())};
}

Grads3 causal_attention_backward_meta(const at::Tensor& grad, const at::Tensor& q, const at::Tensor& k,
                                      const at::Tensor& v, const at::Tensor& out, double scale) {
  check_causal_inputs(q, k, v);
  return {at::empty_like(q), at::empty_like(k), at::empty_like(v)};
}

class CausalAttentionFunction : public torch::autograd::Function<CausalAttentionFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& q, const at::Tensor& k,
                            const at::Tensor& v, double scale) {
    at::Tensor out;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<AttentionSignature>("kestrel::causal_attention");
      out = op.call(q, k, v, scale);
    }
    ctx->save_for_backward({q, k, v, out});
    ctx->saved_data["scale"] = scale;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const double scale = ctx->saved_data["scale"].toDouble();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      auto g = reference_vjp(
          [scale](const std::vector<at::Tensor>& x) { return causal_attention_reference(x[0], x[1], x[2], scale); },
          {saved[0], saved[1], saved[2]}, grad);
      return {g[0], g[1], g[2], at::Tensor()};
    }
    static auto op = kestrel_op<AttentionBackwardSignature>("kestrel::_causal_attention_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    auto [dq, dk, dv] = op.call(grad, saved[0], saved[1], saved[2], saved[3], scale);
    return {dq, dk, dv, at::Tensor()};
  }
};

at::Tensor causal_attention_autograd(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  return CausalAttentionFunction::apply(q, k, v, scale);
}

}  // namespace

at::Tensor causal_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  static auto handle = kestrel_op<AttentionSignature>("kestrel::causal_attention");
  return handle.call(q, k, v, scale);
}

at::Tensor causal_attention_reference(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                      double scale) {
  check_causal_inputs(q, k, v);
  return at::matmul(reference_probs(q, k, scale), v);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("causal_attention(Tensor q, Tensor k, Tensor v, float scale) -> Tensor");
  m.def("causal_attention_reference(Tensor q, Tensor k, Tensor v, float scale) -> Tensor");
  m.def("_causal_attention_backward(Tensor grad, Tensor q, Tensor k, Tensor v, Tensor out, float scale) "
        "-> (Tensor, Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("causal_attention", &causal_attention_cpu);
  m.impl("_causal_attention_backward", &causal_attention_backward_cpu);
}

// Other devices: the math path, never a back-end chosen by process-wide flags.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("causal_attention", &causal_attention_reference);
  m.impl("_causal_attention_backward", &causal_attention_backward_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("causal_attention", &causal_attention_reference);
  m.impl("_causal_attention_backward", &causal_attention_backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("causal_attention", &causal_attention_autograd);
  m.impl("_causal_attention_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("causal_attention_reference", &causal_attention_reference);
}

}  // namespace kestrel::kernels
