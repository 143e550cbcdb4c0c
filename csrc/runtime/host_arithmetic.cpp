// Host arithmetic: in-place checks and updates, running averages and host scalars.
#include "runtime/runtime.h"

#include <ATen/ExpandUtils.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <c10/core/DefaultDtype.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace kestrel {

at::ScalarType default_dtype() { return c10::typeMetaToScalarType(c10::get_default_dtype()); }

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

size_t HostScalars::add(const at::Tensor& t, bool integer) {
  if (t.numel() != 1) t.item();  // .item()'s refusal
  if (readable_in_place(t)) {
    double real = 0.0;
    bool exact = true;  // the integer conversion is plain truncation
    int64_t whole = 0;
    AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, t.scalar_type(), "HostScalars", [&] {
      const scalar_t v = *t.data_ptr<scalar_t>();
      if constexpr (std::is_integral_v<scalar_t>) {
        whole = static_cast<int64_t>(v);
        real = static_cast<double>(v);
      } else {
        real = static_cast<double>(v);
        // What truncation cannot hold (non-finite, beyond int64) is left to the tensor library.
        exact = std::isfinite(real) && real > -9223372036854775808.0 && real < 9223372036854775808.0;
        if (exact) whole = static_cast<int64_t>(real);
      }
    });
    if (!integer) {
      reals_.push_back({real, at::Tensor()});
      return reals_.size() - 1;
    }
    if (exact) {
      integers_.push_back({whole, at::Tensor()});
      return integers_.size() - 1;
    }
  }
  const at::Tensor value = t.detach().reshape({});
  if (!device_) device_ = value.device();
  const at::Tensor pending = value.to(*device_, integer ? at::kLong : at::kDouble);
  if (integer) {
    integers_.push_back({0, pending});
    return integers_.size() - 1;
  }
  reals_.push_back({0.0, pending});
  return reals_.size() - 1;
}

void HostScalars::fetch() {
  std::vector<at::Tensor> ints, reals;
  for (const auto& s : integers_) {
    if (s.pending.defined()) ints.push_back(s.pending);
  }
  for (const auto& s : reals_) {
    if (s.pending.defined()) reals.push_back(s.pending);
  }
  if (ints.empty() && reals.empty()) return;
  // Both kinds in one int64 transfer: the reals by their bits.
  std::vector<at::Tensor> parts;
  if (!ints.empty()) parts.push_back(at::stack(ints));
  if (!reals.empty()) parts.push_back(at::stack(reals).view(at::kLong));
  const at::Tensor host = at::cat(parts).cpu().contiguous();
  const int64_t* data = host.data_ptr<int64_t>();
  for (auto& s : integers_) {
    if (!s.pending.defined()) continue;
    s.value = *data++;
    s.pending = at::Tensor();
  }
  for (auto& s : reals_) {
    if (!s.pending.defined()) continue;
    std::memcpy(&s.value, data++, sizeof(double));
    s.pending = at::Tensor();
  }
}

bool is_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  return t.defined() && t.dim() == 0 && t.scalar_type() == dtype && readable_in_place(t);
}

bool is_writable_host_scalar(const at::Tensor& t, at::ScalarType dtype) {
  return is_host_scalar(t, dtype) && !t.requires_grad() && !t.is_inference();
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

}  // namespace kestrel
