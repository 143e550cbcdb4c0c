// Plumbing shared by the kestrel operators. Each operator is registered in layers:
//
//   * the schema, once, in the kestrel library;
//   * a CPU kernel (the fused arithmetic) under the CPU key;
//   * the ATen reference under CompositeExplicitAutograd, for every other device;
//   * a Meta kernel giving the result's shape and dtype, so fake tensors can trace the operator;
//   * an Autograd kernel: a torch::autograd::Function that redispatches below autograd and whose
//     backward is itself an operator (kestrel::_<name>_backward, registered the same way). When a
//     graph of the backward is asked for (create_graph, double backward), the backward
//     differentiates the ATen reference instead, so every order matches the reference.
#pragma once

#include "runtime/gil.h"

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/variable.h>

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kestrel::kernels {

// The gradients of a three-input operator.
using Grads3 = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

// The fused CPU kernels stay on the calling thread below this many elements: on a pool whose
// threads sleep between operations, waking them costs more than a pass over that much data.
constexpr int64_t kSerialElements = int64_t(1) << 20;

// Half and bfloat16 accumulate in float32.
inline at::ScalarType compute_dtype(at::ScalarType dtype) {
  return (dtype == at::kHalf || dtype == at::kBFloat16) ? at::kFloat : dtype;
}

// The dispatcher's handle of kestrel::<name>, typed.
template <typename Signature>
c10::TypedOperatorHandle<Signature> kestrel_op(const char* name) {
  return c10::Dispatcher::singleton().findSchemaOrThrow(name, "").typed<Signature>();
}

// "a, b and c" of the values f gives for the tensors.
template <typename F, typename... Rest>
std::string listed(F&& f, const at::Tensor& first, const Rest&... rest) {
  std::ostringstream text;
  text << f(first);
  size_t left = sizeof...(rest);
  ((text << (--left ? ", " : " and ") << f(rest)), ...);
  return text.str();
}

// The operators check their arguments before any work, each refusal naming the operator and
// the arguments ("linear_attention: q, k and v must be on one device, got cpu, meta and cpu").
template <typename... Rest>
void check_one_device(const char* op, const char* names, const at::Tensor& first, const Rest&... rest) {
  if (((rest.device() == first.device()) && ...)) return;
  TORCH_CHECK(false, op, ": ", names, " must be on one device, got ",
              listed([](const at::Tensor& t) { return t.device(); }, first, rest...));
}

template <typename... Rest>
void check_one_floating_dtype(const char* op, const char* names, const at::Tensor& first, const Rest&... rest) {
  if (at::isFloatingType(first.scalar_type()) && ((rest.scalar_type() == first.scalar_type()) && ...)) return;
  TORCH_CHECK(false, op, ": ", names, " must share one floating dtype, got ",
              listed([](const at::Tensor& t) { return t.scalar_type(); }, first, rest...));
}

// Vector-Jacobian product of `reference` at `inputs` against `grad`, with its own graph: the
// backward of a fused operator when a second order is asked for. Inputs that take no gradient
// stand in as detached leaves, so the product is defined for every input (autograd drops the
// gradients it does not need).
inline std::vector<at::Tensor> reference_vjp(
    const std::function<at::Tensor(const std::vector<at::Tensor>&)>& reference,
    const std::vector<at::Tensor>& inputs, const at::Tensor& grad) {
  at::AutoGradMode enable(true);
  std::vector<at::Tensor> leaves;
  leaves.reserve(inputs.size());
  for (const at::Tensor& t : inputs) {
    // An input that takes a gradient enters through an alias of its own: the product is then the
    // partial derivative in that input alone, even where inputs share history (a gate computed
    // from the very delta it gates), while the graph still leads back through that history.
    if (t.requires_grad()) {
      leaves.push_back(t.view_as(t));
    } else {
      leaves.push_back(at::isFloatingType(t.scalar_type()) ? t.detach().requires_grad_(true) : t);
    }
  }
  std::vector<at::Tensor> wrt;
  std::vector<size_t> slots;
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (leaves[i].requires_grad()) {
      wrt.push_back(leaves[i]);
      slots.push_back(i);
    }
  }
  std::vector<at::Tensor> result(inputs.size());
  if (wrt.empty()) return result;
  at::Tensor out = reference(leaves);
  if (!out.requires_grad()) return result;
  auto grads = torch::autograd::grad({out}, wrt, {grad.to(out.scalar_type())}, /*retain_graph=*/true,
                                     /*create_graph=*/true, /*allow_unused=*/true);
  for (size_t j = 0; j < slots.size(); ++j) {
    const at::Tensor& g = grads[j];
    const at::Tensor& in = inputs[slots[j]];
    result[slots[j]] = g.defined() ? g : at::zeros_like(in);
  }
  return result;
}

}  // namespace kestrel::kernels
