// The tensor helpers the operators share (op_support.h) that are not inline.
#include "kernels/op_support.h"

#include <ATen/Dispatch.h>
#include <c10/util/Optional.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <cmath>
#include <type_traits>

namespace kestrel::kernels {

void check_in_place(const at::Tensor& target, const at::Tensor& operand) {
  const auto shape = at::infer_size(target.sizes(), operand.sizes());
  TORCH_CHECK(c10::IntArrayRef(shape) == target.sizes(), "output with shape ", target.sizes(),
              " doesn't match the broadcast shape ", c10::IntArrayRef(shape));
  const at::ScalarType result = at::result_type(target, operand);
  TORCH_CHECK(at::canCast(result, target.scalar_type()), "result type ", result,
              " can't be cast to the desired output type ", target.scalar_type());
}

bool readable_in_place(const at::Tensor& t) {
  if (torch::jit::tracer::isTracing() || !t.defined()) return false;
  if (!t.device().is_cpu() || t.layout() != at::kStrided || !t.has_storage() || t._is_zerotensor()) return false;
  if (t.is_neg() || t.is_conj() || t.is_quantized() || at::isComplexType(t.scalar_type())) return false;
  const c10::DispatchKeySet keys = t.key_set();
  return !keys.has(c10::DispatchKey::Python) && !keys.has(c10::DispatchKey::Functionalize) &&
         t.data_ptr() != nullptr;
}

namespace {
// Whether `value`, one number in host memory beside a one-element `target`, is finite; nullopt when
// it is not such a number, so the test is the tensor library's.
c10::optional<bool> host_finite(const at::Tensor& target, const at::Tensor& value) {
  if (value.numel() != 1 || target.numel() != 1 || !readable_in_place(value) || target.device() != value.device()) {
    return c10::nullopt;
  }
  bool finite = true;
  AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, value.scalar_type(), "host_finite", [&] {
    if constexpr (!std::is_integral_v<scalar_t>) finite = std::isfinite(static_cast<double>(*value.data_ptr<scalar_t>()));
  });
  return finite;
}

void copy_where_finite(const at::Tensor& target, const at::Tensor& updated, const at::Tensor& value) {
  const at::Tensor finite = at::isfinite(value.detach()).to(target.device());
  target.copy_(at::where(finite, updated.detach().to(target.scalar_type()), target));
}
}  // namespace

void copy_if_finite(const at::Tensor& target, const at::Tensor& updated, const at::Tensor& value) {
  at::NoGradGuard no_grad;
  // One value in host memory: tested where it lies, and the update is one copy or none.
  if (const auto finite = host_finite(target, value); finite && updated.numel() == 1) {
    if (*finite) target.copy_(updated.detach());
    return;
  }
  copy_where_finite(target, updated, value);
}

void blend_if_finite(const at::Tensor& target, const at::Tensor& value, double weight) {
  at::NoGradGuard no_grad;
  const at::Tensor v = value.detach();
  // One value in host memory that the average can take in place: it steps there, or stays.
  const auto finite = host_finite(target, v);
  if (finite && v.dim() <= target.dim() && at::canCast(at::result_type(target, v), target.scalar_type())) {
    if (*finite) target.lerp_(v.to(target.scalar_type()), weight);
    return;
  }
  copy_where_finite(target, at::lerp(target, v.to(target.options()), weight), v);
}

double scalar_to_double(const at::Tensor& t) {
  if (t.defined() && t.numel() == 1 && readable_in_place(t)) {
    switch (t.scalar_type()) {
      case at::kFloat: return *static_cast<const float*>(t.data_ptr());
      case at::kDouble: return *static_cast<const double*>(t.data_ptr());
      case at::kHalf: return static_cast<double>(*static_cast<const at::Half*>(t.data_ptr()));
      case at::kBFloat16: return static_cast<double>(*static_cast<const at::BFloat16*>(t.data_ptr()));
      default: break;
    }
  }
  return t.item<double>();
}

int64_t scalar_to_int(const at::Tensor& t) {
  if (is_host_scalar(t, at::kLong)) return *static_cast<const int64_t*>(t.data_ptr());
  return t.item<int64_t>();
}

bool scalar_truth(const at::Tensor& t) {
  // Read where it lies.
  if (is_host_scalar(t, at::kBool)) return *static_cast<const bool*>(t.data_ptr());
  if (is_host_scalar(t, at::kFloat) || is_host_scalar(t, at::kDouble)) return scalar_to_double(t) != 0.0;
  if (is_host_scalar(t, at::kLong)) return scalar_to_int(t) != 0;
  const at::Scalar v = t.item();
  if (v.isBoolean()) return v.toBool();
  if (v.isFloatingPoint()) return v.toDouble() != 0.0;
  if (v.isComplex()) return v.toComplexDouble() != c10::complex<double>(0.0, 0.0);
  return v.toLong() != 0;
}

namespace {
// One element in host memory, of a dtype the host numbers fill, that takes no gradient: autograd
// would record nothing for its write.
bool plain_single(const at::Tensor& t) {
  if (!t.defined() || t.numel() != 1) return false;
  const at::ScalarType dtype = t.scalar_type();
  return (dtype == at::kFloat || dtype == at::kDouble || dtype == at::kLong) && readable_in_place(t) &&
         !t.requires_grad() && !t.is_inference();
}

// The in-place fill, past autograd for a plain single element (nothing to record there) and through
// every layer otherwise. Either way the fill runs below the in-place layer of the dispatcher, which
// moves the version counter, so a value saved for backward before the write is refused afterwards.
template <typename Number>
void fill_one(const at::Tensor& t, Number value) {
  if (plain_single(t)) {
    at::AutoDispatchBelowAutograd below;
    t.fill_(value);
  } else {
    t.fill_(value);
  }
}
}  // namespace

void fill_scalar(const at::Tensor& t, double value) { fill_one(t, value); }

void fill_scalar(const at::Tensor& t, int64_t value) { fill_one(t, value); }

}  // namespace kestrel::kernels
