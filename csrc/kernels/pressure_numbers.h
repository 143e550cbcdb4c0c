// The numbers the pressure operators' steps work on (pressure_steps.h), in two kinds: tensors (the
// ATen reference) and the numbers of zero-dimensional host tensors (the CPU kernels). Each kind
// gives the step's number type, the cells holding the buffers, the constants of a call, and the
// elementwise functions as ATen computes them.
//
// On host numbers each operation is computed in the dtype the tensor kernel computes it in and
// rounded as that kernel rounds it (no contraction into fused multiply-adds: the files that include
// this are compiled with -ffp-contract=off), so that both leave the same bits. Their writes are
// in-place ATen operations, which move the buffers' versions as every in-place write does.
#pragma once

#include "kernels/op_support.h"
#include "kernels/pressure.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kestrel::kernels::pressure {

// The steps take a number kind N: N::Number (a tensor or a host number), the cells
// holding the buffers, and the constants of the call. A constant the tensor arithmetic takes as a
// zero-dimensional tensor of the call's dtype is a number(); one it takes as a plain scalar (which
// does not take part in type promotion) is a scalar(): the two differ where the buffers' dtypes
// differ from the inputs'.

// A buffer held as a tensor: read as itself, written in place.
class TensorCell {
 public:
  bool bind(const at::Tensor& t) {
    t_ = &t;
    return true;
  }
  const at::Tensor& get() const { return *t_; }
  // A detached value, cast to the buffer's own dtype.
  void set(const at::Tensor& value) const { t_->copy_(value.detach().to(t_->scalar_type())); }
  void fill(double value) const { t_->fill_(value); }
  // The running statistics' step: the buffer times factor, plus addend.
  void scale_add(const at::Tensor& factor, const at::Tensor& addend) const { t_->mul_(factor).add_(addend); }
  void set_if_finite(const at::Tensor& updated, const at::Tensor& given) const { copy_if_finite(*t_, updated, given); }
  // A streak: one more where `yes`, else 0.
  void extend_streak(const at::Tensor& yes) const { t_->copy_(at::where(yes, *t_ + 1, at::zeros_like(*t_))); }

 private:
  const at::Tensor* t_ = nullptr;
};

struct OnTensors {
  using Number = at::Tensor;
  using Cell = TensorCell;
  using Counter = TensorCell;
  using NoGrad = at::NoGradGuard;
  at::TensorOptions options;

  at::Tensor number(double value) const { return at::full({}, value, options); }
  static double scalar(double value) { return value; }
  // A count compared with the counter `like`: of its dtype, on the call's device.
  at::Tensor count_like(int64_t value, const at::Tensor& like) const {
    return at::full({}, value, like.options().device(options.device()));
  }
  // A zero of the dtype the call's numbers and `other` promote to.
  at::Tensor zero_with(const at::Tensor& other) const {
    return at::zeros({}, options.dtype(at::promote_types(options.dtype().toScalarType(), other.scalar_type())));
  }
  // The numbers of float32.
  OnTensors float32() const { return {options.dtype(at::kFloat)}; }
  at::Tensor cast(const at::Tensor& x) const { return x.detach().to(options.dtype().toScalarType()); }
};

// A number of type V held by a host scalar: read through its data pointer, written by an in-place
// ATen operation (which moves its version as any in-place write does).
template <typename V>
class HostCell {
 public:
  // An input: a host scalar of V.
  bool read(const at::Tensor& t) {
    if (!is_host_scalar(t, c10::CppTypeToScalarType<V>::value)) return false;
    t_ = &t;
    data_ = static_cast<const V*>(t.data_ptr());
    return true;
  }
  // A buffer, placed by its list and then bound if the steps use it: a host scalar of V that takes
  // no gradient and is not an inference tensor.
  bool place(const at::Tensor& t) {
    t_ = &t;
    return true;
  }
  bool bind() { return is_writable_host_scalar(*t_, c10::CppTypeToScalarType<V>::value) && read(*t_); }
  V get() const {
    TORCH_INTERNAL_ASSERT(data_, "a buffer the steps use is not bound");
    return *data_;
  }
  template <typename U>
  void set(U value) const {
    TORCH_INTERNAL_ASSERT(data_, "a buffer the steps use is not bound");
    t_->fill_(static_cast<V>(value));
  }
  void fill(double value) const { set(value); }
  void scale_add(V factor, V addend) const { set(get() * factor + addend); }
  void set_if_finite(V updated, V given) const {
    if (std::isfinite(given)) set(updated);
  }
  void extend_streak(bool yes) const { set(yes ? get() + 1 : 0); }
  // Whether the element shares a byte with [p, p + n).
  bool overlaps(const char* p, size_t n) const {
    const char* d = reinterpret_cast<const char*>(data_);
    return d < p + n && p < d + sizeof(V);
  }
  const char* bytes() const { return reinterpret_cast<const char*>(data_); }

 private:
  const at::Tensor* t_ = nullptr;
  const V* data_ = nullptr;
};

template <typename T>
struct OnHost {
  using Number = T;
  using Cell = HostCell<T>;
  using Counter = HostCell<int64_t>;
  struct NoGrad {};

  static T number(double value) { return static_cast<T>(value); }
  static T scalar(double value) { return static_cast<T>(value); }
  static int64_t count_like(int64_t value, int64_t) { return value; }
  static T zero_with(T) { return 0; }
  static OnHost<float> float32() { return {}; }
  template <typename U>
  static T cast(U x) {
    return static_cast<T>(x);
  }
};

template <typename N>
using BuffersOf = PressureBuffersOf<typename N::Cell, typename N::Counter>;

// The elementwise functions, on tensors as ATen computes them and on host numbers likewise.
namespace num {

template <typename T>
using Host = std::enable_if_t<std::is_floating_point_v<T>, T>;

inline at::Tensor nan_to_num(const at::Tensor& x, double nan, double posinf, double neginf) {
  return at::nan_to_num(x, nan, posinf, neginf);
}
template <typename T>
Host<T> nan_to_num(T x, double nan, double posinf, double neginf) {
  if (std::isnan(x)) return static_cast<T>(nan);
  if (x == std::numeric_limits<T>::infinity()) return static_cast<T>(posinf);
  if (x == -std::numeric_limits<T>::infinity()) return static_cast<T>(neginf);
  return x;
}

// Between scalar bounds: max then min, a NaN passing through.
inline at::Tensor clamp(const at::Tensor& x, double lo, double hi) { return at::clamp(x, lo, hi); }
template <typename T>
Host<T> clamp(T x, double lo, double hi) {
  return std::min(std::max(x, static_cast<T>(lo)), static_cast<T>(hi));
}

// Between bounds that are numbers: a NaN bound makes the result NaN.
inline at::Tensor clamp_between(const at::Tensor& x, const at::Tensor& lo, const at::Tensor& hi) {
  return at::clamp(x, lo, hi);
}
template <typename T>
Host<T> clamp_between(T x, T lo, T hi) {
  if (std::isnan(lo) || std::isnan(hi)) return std::numeric_limits<T>::quiet_NaN();
  return std::min(std::max(x, lo), hi);
}

inline at::Tensor sigmoid(const at::Tensor& x) { return at::sigmoid(x); }
template <typename T>
Host<T> sigmoid(T x) {
  return static_cast<T>(1) / (static_cast<T>(1) + std::exp(-x));
}

inline at::Tensor abs(const at::Tensor& x) { return x.abs(); }
template <typename T>
Host<T> abs(T x) {
  return std::abs(x);
}

inline at::Tensor sqrt(const at::Tensor& x) { return at::sqrt(x); }
template <typename T>
Host<T> sqrt(T x) {
  return std::sqrt(x);
}

inline at::Tensor one_minus(const at::Tensor& x) { return at::rsub(x, 1.0); }
template <typename T>
Host<T> one_minus(T x) {
  return static_cast<T>(1) - x;
}

inline at::Tensor isfinite(const at::Tensor& x) { return at::isfinite(x); }
template <typename T>
std::enable_if_t<std::is_floating_point_v<T>, bool> isfinite(T x) {
  return std::isfinite(x);
}

inline bool all_finite(const at::Tensor& x) { return at::isfinite(x).all().item<bool>(); }
template <typename T>
std::enable_if_t<std::is_floating_point_v<T>, bool> all_finite(T x) {
  return std::isfinite(x);
}

inline at::Tensor both(const at::Tensor& a, const at::Tensor& b) { return at::logical_and(a, b); }
inline bool both(bool a, bool b) { return a && b; }

inline at::Tensor where(const at::Tensor& c, const at::Tensor& a, const at::Tensor& b) { return at::where(c, a, b); }
template <typename T>
Host<T> where(bool c, T a, T b) {
  return c ? a : b;
}

}  // namespace num

}  // namespace kestrel::kernels::pressure
