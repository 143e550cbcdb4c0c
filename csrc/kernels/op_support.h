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

// ---------------------------------------------------------------------------------------------
// Tensors and host numbers

// t on `device` with `dtype`: t itself when it is there already, else t.to(device, dtype).
inline at::Tensor converted(const at::Tensor& t, const at::Device& device, at::ScalarType dtype) {
  return t.device() == device && t.scalar_type() == dtype ? t : t.to(device, dtype);
}
inline at::Tensor converted(const at::Tensor& t, const at::Device& device) {
  return t.device() == device ? t : t.to(device);
}

// A tensor whose elements lie in host memory in their plain form (dense, strided, no lazy negation
// or conjugation, no Python dispatch or functionalisation wrapper), outside a trace being recorded
// (a trace records tensor operations only): readable through its data pointer.
bool readable_in_place(const at::Tensor& t);

// A host scalar is a zero-dimensional dense CPU tensor of `dtype` with a storage of its own kind
// (no Python dispatch, no wrapper), outside a trace being recorded: its one element is read through
// its data pointer.
inline bool is_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  return t.defined() && t.dim() == 0 && t.scalar_type() == dtype && readable_in_place(t);
}
// A host scalar that a kernel may fill past autograd (which would record nothing for it): it takes
// no gradient and is not an inference tensor.
inline bool is_writable_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  return is_host_scalar(t, dtype) && !t.requires_grad() && !t.is_inference();
}

// The one value of a tensor, as t.item<double>() and t.item<int64_t>() give it, and t.fill_(value):
// read through the data pointer for a one-element floating tensor in host memory (float, double,
// half, bfloat16) and a zero-dimensional int64 one, anything else through the tensor operations.
// The fill is the in-place operation itself, so the version counter moves with it; for a one-element
// host tensor of a float, double or int64 dtype that takes no gradient it goes past autograd, which
// would record nothing.
double scalar_to_double(const at::Tensor& t);
int64_t scalar_to_int(const at::Tensor& t);
// The truth value of a tensor's single element, as bool(t.item()) (NaN counts as true),
// read in place for a host scalar of bool, float, double or int64.
bool scalar_truth(const at::Tensor& t);
void fill_scalar(const at::Tensor& t, double value);
void fill_scalar(const at::Tensor& t, int64_t value);

// Raises, with the tensor library's own messages, the error an in-place update of `target` by
// `operand` (target.add_(operand), target.copy_(operand), ...) would raise for its shape or dtype:
// lets an operation reject bad input before it changes any state.
void check_in_place(const at::Tensor& target, const at::Tensor& operand);

// Running statistics and carried state never take in a non-finite value: one bad chunk must
// not poison a model for good. `target` is set in place to `updated` where `value` is finite
// and keeps its own value elsewhere (`value` broadcasts to `target`; no host read).
void copy_if_finite(const at::Tensor& target, const at::Tensor& updated, const at::Tensor& value);

// A running average's step, target += weight * (value - target) (torch.lerp), under
// copy_if_finite's rule (where value is not finite, target keeps its own value).
void blend_if_finite(const at::Tensor& target, const at::Tensor& value, double weight);

// ---------------------------------------------------------------------------------------------
// Operators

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
