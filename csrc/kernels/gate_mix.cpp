// torch.ops.kestrel.gate_mix: the tail of the blocks' gate (see gate_mix.h). This file is compiled
// without contraction into fused multiply-adds, so that the kernel rounds each product and the sum
// as the tensor operations of the reference do.
#include "kernels/gate_mix.h"

#include "kernels/op_support.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

namespace kestrel::kernels {
namespace {

// The block of the partial sums (fixed, so the sums are the same on any thread count).
constexpr int64_t kBlock = int64_t(1) << 14;

at::Tensor reference(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                     const at::Tensor& infer) {
  return train * scale + coupling * infer;
}

// The operands the CPU kernel takes: float or double paths of one shape and dtype, contiguous; a
// scale of that dtype that is one number or one factor per leading row ([B, 1, ..., 1]); a
// one-number coupling of that dtype that adds no dimension.
bool gate_mix_fused_covers(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                  const at::Tensor& infer) {
  const at::ScalarType dtype = train.scalar_type();
  if (dtype != at::kFloat && dtype != at::kDouble) return false;
  for (const at::Tensor* t : {&train, &scale, &coupling, &infer}) {
    if (!t->device().is_cpu() || t->layout() != at::kStrided || t->scalar_type() != dtype) return false;
  }
  if (train.dim() == 0 || train.sizes() != infer.sizes() || !train.is_contiguous() || !infer.is_contiguous()) {
    return false;
  }
  if (coupling.numel() != 1 || coupling.dim() > train.dim()) return false;
  if (scale.numel() == 1) return scale.dim() <= train.dim();
  if (scale.dim() != train.dim() || scale.size(0) != train.size(0)) return false;
  for (int64_t k = 1; k < scale.dim(); ++k) {
    if (scale.size(k) != 1) return false;
  }
  return true;
}

// The paths seen as rows (one per factor of the scale, a single row for one number), cut into
// blocks of at most kBlock elements numbered row by row.
struct Rows {
  int64_t count, width, per_row;
  int64_t blocks() const { return count * per_row; }
};

// One block: its row and its elements [begin, end) of the flattened paths.
struct Span {
  int64_t row, begin, end;
};

Rows rows_of(const at::Tensor& train, const at::Tensor& scale) {
  const int64_t count = scale.numel() == 1 ? 1 : train.size(0);
  const int64_t width = count == 0 ? 0 : train.numel() / count;
  return {count, width, (width + kBlock - 1) / kBlock};
}

// f(block, span) for every block: on one thread for small paths, else across the pool.
template <typename F>
void for_blocks(const Rows& rows, int64_t numel, const F& f) {
  const auto run = [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      const int64_t row = block / rows.per_row;
      const int64_t begin = row * rows.width + (block % rows.per_row) * kBlock;
      f(block, Span{row, begin, std::min(begin + kBlock, (row + 1) * rows.width)});
    }
  };
  if (numel < kSerialElements) {
    run(0, rows.blocks());
  } else {
    at::parallel_for(0, rows.blocks(), 1, run);
  }
}

at::Tensor gate_mix_cpu(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                        const at::Tensor& infer) {
  if (!gate_mix_fused_covers(train, scale, coupling, infer)) return reference(train, scale, coupling, infer);
  const Rows rows = rows_of(train, scale);
  at::Tensor out = at::empty(train.sizes(), train.options());
  AT_DISPATCH_FLOATING_TYPES(train.scalar_type(), "gate_mix", [&] {
    const scalar_t* tp = train.data_ptr<scalar_t>();
    const scalar_t* fp = infer.data_ptr<scalar_t>();
    const scalar_t* sp = scale.data_ptr<scalar_t>();
    const int64_t s_stride = scale.numel() == 1 ? 0 : scale.stride(0);
    const scalar_t c = *coupling.data_ptr<scalar_t>();
    scalar_t* op = out.data_ptr<scalar_t>();
    for_blocks(rows, train.numel(), [&](int64_t, Span span) {
      const scalar_t s = sp[span.row * s_stride];
      for (int64_t i = span.begin; i < span.end; ++i) op[i] = tp[i] * s + c * fp[i];
    });
  });
  return out;
}

using Grads4 = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor>;

// The reference's gradients written out, each summed back to its input's shape and dtype.
Grads4 backward_reference(const at::Tensor& grad, const at::Tensor& train, const at::Tensor& scale,
                          const at::Tensor& coupling, const at::Tensor& infer, std::array<bool, 4> mask) {
  const auto part = [&](bool wanted, const at::Tensor& other, const at::Tensor& input) {
    if (!wanted) return at::Tensor();
    return at::sum_to(grad * other, input.sizes()).to(input.scalar_type());
  };
  return {part(mask[0], scale, train), part(mask[1], train, scale), part(mask[2], infer, coupling),
          part(mask[3], coupling, infer)};
}

// Backwards over the blocks: the paths' gradients where wanted, and per block the sums of
// g * train (the scale's) and g * infer (the coupling's) where wanted (non-empty part vectors).
template <typename T>
void backward_blocks(const at::Tensor& g, const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                     const at::Tensor& infer, const Rows& rows, const at::Tensor& d_train,
                     const at::Tensor& d_infer, std::vector<double>& scale_part, std::vector<double>& coupling_part) {
  const T* gp = g.data_ptr<T>();
  const T* tp = train.data_ptr<T>();
  const T* fp = infer.data_ptr<T>();
  const T* sp = scale.data_ptr<T>();
  const int64_t s_stride = scale.numel() == 1 ? 0 : scale.stride(0);
  const T c = *coupling.data_ptr<T>();
  T* dtp = d_train.defined() ? d_train.data_ptr<T>() : nullptr;
  T* dfp = d_infer.defined() ? d_infer.data_ptr<T>() : nullptr;
  double* scale_sums = scale_part.empty() ? nullptr : scale_part.data();
  double* coupling_sums = coupling_part.empty() ? nullptr : coupling_part.data();
  for_blocks(rows, train.numel(), [&](int64_t block, Span span) {
    const T s = sp[span.row * s_stride];
    if (dtp) {
      for (int64_t i = span.begin; i < span.end; ++i) dtp[i] = gp[i] * s;
    }
    if (dfp) {
      for (int64_t i = span.begin; i < span.end; ++i) dfp[i] = gp[i] * c;
    }
    if (scale_sums) {
      double sum = 0.0;
#pragma omp simd reduction(+ : sum)
      for (int64_t i = span.begin; i < span.end; ++i) sum += static_cast<double>(gp[i]) * static_cast<double>(tp[i]);
      scale_sums[block] = sum;
    }
    if (coupling_sums) {
      double sum = 0.0;
#pragma omp simd reduction(+ : sum)
      for (int64_t i = span.begin; i < span.end; ++i) sum += static_cast<double>(gp[i]) * static_cast<double>(fp[i]);
      coupling_sums[block] = sum;
    }
  });
}

Grads4 backward_cpu(const at::Tensor& grad, const at::Tensor& train, const at::Tensor& scale,
                    const at::Tensor& coupling, const at::Tensor& infer, std::array<bool, 4> mask) {
  if (!gate_mix_fused_covers(train, scale, coupling, infer) || grad.scalar_type() != train.scalar_type() ||
      !grad.device().is_cpu()) {
    return backward_reference(grad, train, scale, coupling, infer, mask);
  }
  const at::Tensor g = grad.expand(train.sizes()).contiguous();
  const Rows rows = rows_of(train, scale);
  const int64_t blocks = rows.blocks();
  at::Tensor d_train = mask[0] ? at::empty(train.sizes(), train.options()) : at::Tensor();
  at::Tensor d_infer = mask[3] ? at::empty(infer.sizes(), infer.options()) : at::Tensor();
  // Per block: sum g * train (the scale's) and sum g * infer (the coupling's).
  std::vector<double> scale_part(static_cast<size_t>(mask[1] ? blocks : 0), 0.0);
  std::vector<double> coupling_part(static_cast<size_t>(mask[2] ? blocks : 0), 0.0);
  AT_DISPATCH_FLOATING_TYPES(train.scalar_type(), "gate_mix_backward", [&] {
    backward_blocks<scalar_t>(g, train, scale, coupling, infer, rows, d_train, d_infer, scale_part, coupling_part);
  });
  at::Tensor d_scale, d_coupling;
  if (mask[1]) {
    // One factor per row: its blocks' sums in order, written in the scale's shape.
    std::vector<double> per_factor(static_cast<size_t>(rows.count), 0.0);
    for (int64_t block = 0; block < blocks; ++block) per_factor[block / rows.per_row] += scale_part[block];
    d_scale = at::empty(scale.sizes(), scale.options());
    AT_DISPATCH_FLOATING_TYPES(scale.scalar_type(), "gate_mix_scale_grad", [&] {
      scalar_t* dp = d_scale.data_ptr<scalar_t>();
      if (scale.numel() == 1) {
        double total = 0.0;
        for (double p : per_factor) total += p;
        dp[0] = static_cast<scalar_t>(total);
        return;
      }
      for (int64_t r = 0; r < rows.count; ++r) dp[r] = static_cast<scalar_t>(per_factor[r]);
    });
  }
  if (mask[2]) {
    double total = 0.0;
    for (double p : coupling_part) total += p;
    d_coupling = at::empty(coupling.sizes(), coupling.options());
    fill_scalar(d_coupling, total);
  }
  return {d_train, d_scale, d_coupling, d_infer};
}

Grads4 backward_generic(const at::Tensor& grad, const at::Tensor& train, const at::Tensor& scale,
                        const at::Tensor& coupling, const at::Tensor& infer, std::array<bool, 4> mask) {
  return backward_reference(grad, train, scale, coupling, infer, mask);
}

Grads4 backward_meta(const at::Tensor& grad, const at::Tensor& train, const at::Tensor& scale,
                     const at::Tensor& coupling, const at::Tensor& infer, std::array<bool, 4> mask) {
  const auto like = [](bool wanted, const at::Tensor& t) { return wanted ? at::empty_like(t) : at::Tensor(); };
  return {like(mask[0], train), like(mask[1], scale), like(mask[2], coupling), like(mask[3], infer)};
}

using Signature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&);
using BackwardSignature = Grads4(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                 const at::Tensor&, std::array<bool, 4>);

class GateMixFunction : public torch::autograd::Function<GateMixFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& train, const at::Tensor& scale,
                            const at::Tensor& coupling, const at::Tensor& infer) {
    at::Tensor out;
    {
      at::AutoDispatchBelowADInplaceOrView below;
      static auto op = kestrel_op<Signature>("kestrel::gate_mix");
      out = op.call(train, scale, coupling, infer);
    }
    ctx->save_for_backward({train, scale, coupling, infer});
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    if (at::GradMode::is_enabled()) {
      // A graph of the backward is wanted: second and higher orders come from the reference.
      return reference_vjp([](const std::vector<at::Tensor>& x) { return reference(x[0], x[1], x[2], x[3]); },
                           {saved[0], saved[1], saved[2], saved[3]}, grad);
    }
    static auto op = kestrel_op<BackwardSignature>("kestrel::_gate_mix_backward");
    at::AutoDispatchBelowADInplaceOrView below;  // no graph: past the boxed autograd fallback
    const std::array<bool, 4> mask{ctx->needs_input_grad(0), ctx->needs_input_grad(1), ctx->needs_input_grad(2),
                                   ctx->needs_input_grad(3)};
    auto [d_train, d_scale, d_coupling, d_infer] = op.call(grad, saved[0], saved[1], saved[2], saved[3], mask);
    return {d_train, d_scale, d_coupling, d_infer};
  }
};

at::Tensor gate_mix_autograd(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                             const at::Tensor& infer) {
  return GateMixFunction::apply(train, scale, coupling, infer);
}

}  // namespace

at::Tensor gate_mix(const at::Tensor& train, const at::Tensor& scale, const at::Tensor& coupling,
                    const at::Tensor& infer) {
  static auto handle = kestrel_op<Signature>("kestrel::gate_mix");
  return handle.call(train, scale, coupling, infer);
}

at::Tensor spread_gate(const at::Tensor& train, const at::Tensor& signal, const at::Tensor& coupling,
                       const at::Tensor& infer, int64_t B, int64_t T, int64_t width) {
  const at::Tensor spread = signal.expand({B, T, width});
  // Paths that do not broadcast with the spread signal are refused here, as the composition refuses
  // them; the signal's entries are 1 or the spread's, so the unexpanded one then broadcasts too.
  const auto shape = at::infer_size_dimvector(train.sizes(), spread.sizes());
  const bool same = at::infer_size_dimvector(train.sizes(), signal.sizes()) == shape;
  return gate_mix(train, same ? signal : spread, coupling, infer);
}

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("gate_mix(Tensor train, Tensor scale, Tensor coupling, Tensor infer) -> Tensor");
  m.def("gate_mix_reference(Tensor train, Tensor scale, Tensor coupling, Tensor infer) -> Tensor");
  m.def("_gate_mix_backward(Tensor grad, Tensor train, Tensor scale, Tensor coupling, Tensor infer, "
        "bool[4] output_mask) -> (Tensor, Tensor, Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("gate_mix", &gate_mix_cpu);
  m.impl("_gate_mix_backward", &backward_cpu);
}

// Other devices: the composition forwards and the generic backward.
TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("gate_mix", &reference);
  m.impl("_gate_mix_backward", &backward_generic);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("gate_mix", &reference);
  m.impl("_gate_mix_backward", &backward_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("gate_mix", &gate_mix_autograd);
  m.impl("_gate_mix_backward", torch::autograd::autogradNotImplementedFallback());
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) { m.impl("gate_mix_reference", &reference); }

}  // namespace kestrel::kernels
