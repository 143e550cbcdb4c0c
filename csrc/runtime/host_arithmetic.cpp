// Host arithmetic: in-place checks and updates, running averages, row variances and host scalars.
#include "runtime/runtime.h"

#include <ATen/ExpandUtils.h>
#include <c10/core/DefaultDtype.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <cmath>
#include <cstring>
#include <limits>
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

void copy_if_finite(const at::Tensor& target, const at::Tensor& updated, const at::Tensor& value) {
  at::NoGradGuard no_grad;
  // One value in host memory: tested where it lies, and the update is one copy or none.
  if (value.numel() == 1 && readable_in_place(value) && target.device() == value.device() &&
      target.numel() == 1 && updated.numel() == 1) {
    bool finite = true;
    AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, value.scalar_type(), "copy_if_finite", [&] {
      if constexpr (!std::is_integral_v<scalar_t>) {
        finite = std::isfinite(static_cast<double>(*value.data_ptr<scalar_t>()));
      }
    });
    if (finite) target.copy_(updated.detach());
    return;
  }
  const at::Tensor finite = at::isfinite(value.detach()).to(target.device());
  target.copy_(at::where(finite, updated.detach().to(target.scalar_type()), target));
}


namespace {
template <typename T>
void blend_in_place(const at::Tensor& target, double keep, const at::Tensor& value, double take) {
  const T v = *value.data_ptr<T>();
  if (!std::isfinite(v)) return;
  T* t = target.data_ptr<T>();
  const T kept = *t * static_cast<T>(keep);
  const T taken = v * static_cast<T>(take);
  *t = kept + taken;
  mark_written(target);
}
}  // namespace

void blend_if_finite(const at::Tensor& target, double keep, const at::Tensor& value, double take) {
  at::NoGradGuard no_grad;
  const at::Tensor v = value.detach();
  for (const at::ScalarType dtype : {at::kFloat, at::kDouble}) {
    if (is_writable_host_scalar(target, dtype) && is_host_scalar(v, dtype) && !shares_memory(target, v)) {
      return dtype == at::kFloat ? blend_in_place<float>(target, keep, v, take)
                                 : blend_in_place<double>(target, keep, v, take);
    }
  }
  copy_if_finite(target, target * keep + v * take, v);
}

namespace {
// The sum of f(p[i]) in double precision, with independent partial sums so that the additions
// do not wait on each other.
template <typename scalar_t, typename F>
double row_sum(const scalar_t* p, int64_t n, F f) {
  double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) a[k] += f(static_cast<double>(p[i + k]));
  }
  double tail = 0.0;
  for (; i < n; ++i) tail += f(static_cast<double>(p[i]));
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])) + tail;
}
}  // namespace

at::Tensor mean_row_variance(const at::Tensor& t) {
  at::NoGradGuard no_grad;
  const at::Tensor v = t.detach();
  const bool direct = v.dim() >= 1 && v.numel() > 0 && v.size(-1) > 1 && v.layout() == at::kStrided &&
                      (v.scalar_type() == at::kFloat || v.scalar_type() == at::kDouble) &&
                      readable_in_place(v);
  if (!direct) return v.var(-1, /*unbiased=*/true, /*keepdim=*/true).mean();
  const at::Tensor c = v.contiguous();
  const int64_t S = c.size(-1), rows = c.numel() / S;
  double total = 0.0;
  AT_DISPATCH_FLOATING_TYPES(c.scalar_type(), "mean_row_variance", [&] {
    const scalar_t* data = c.data_ptr<scalar_t>();
    for (int64_t r = 0; r < rows; ++r) {
      const scalar_t* row = data + r * S;
      const double mean = row_sum(row, S, [](double v) { return v; }) / static_cast<double>(S);
      const double squares = row_sum(row, S, [mean](double v) { return (v - mean) * (v - mean); });
      total += squares / static_cast<double>(S - 1);
    }
  });
  // Cast as a computation in the tensor's own dtype would round (the conversion a copy from
  // float64 makes): a mean beyond its range is inf.
  const double mean = total / static_cast<double>(rows);
  at::Tensor result = at::empty({}, v.options().dtype(c.scalar_type()));
  if (c.scalar_type() == at::kFloat) {
    *result.data_ptr<float>() = static_cast<float>(mean);
  } else {
    *result.data_ptr<double>() = mean;
  }
  return result;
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

namespace {
// One element of `dtype` in host memory that an in-place operation could write: its address is the
// data pointer's, whatever the shape.
bool writable_single(const at::Tensor& t, at::ScalarType dtype) {
  return t.defined() && t.numel() == 1 && t.scalar_type() == dtype && readable_in_place(t) && !t.requires_grad() &&
         !t.is_inference();
}
}  // namespace

void fill_scalar(const at::Tensor& t, double value) {
  if (writable_single(t, at::kDouble)) {
    *static_cast<double*>(t.data_ptr()) = value;
  } else if (writable_single(t, at::kFloat) &&
             (!std::isfinite(value) || std::abs(value) <= std::numeric_limits<float>::max())) {
    *static_cast<float*>(t.data_ptr()) = static_cast<float>(value);
  } else {
    at::Tensor(t).fill_(value);
    return;
  }
  mark_written(t);
}

void fill_scalar(const at::Tensor& t, int64_t value) {
  if (writable_single(t, at::kLong)) {
    *static_cast<int64_t*>(t.data_ptr()) = value;
  } else if (writable_single(t, at::kFloat)) {
    *static_cast<float*>(t.data_ptr()) = static_cast<float>(value);
  } else if (writable_single(t, at::kDouble)) {
    *static_cast<double*>(t.data_ptr()) = static_cast<double>(value);
  } else {
    at::Tensor(t).fill_(value);
    return;
  }
  mark_written(t);
}

at::Tensor number_like(const at::Tensor& like, double value) {
  at::Tensor number = at::empty({}, at::TensorOptions().dtype(like.scalar_type()));
  fill_scalar(number, value);
  return number;
}

bool shares_memory(const at::Tensor& a, const at::Tensor& b) {
  const char* pa = static_cast<const char*>(a.data_ptr());
  const char* pb = static_cast<const char*>(b.data_ptr());
  const int64_t na = static_cast<int64_t>(a.numel() * a.element_size());
  const int64_t nb = static_cast<int64_t>(b.numel() * b.element_size());
  return pa < pb + nb && pb < pa + na;
}

}  // namespace kestrel
