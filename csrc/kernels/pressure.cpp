// The fortress memory's global pressure as operators (see pressure.h). Each operator's steps are
// written once, over the numbers they work on: tensors (the ATen reference, which every device
// but the CPU runs) or the numbers of zero-dimensional host tensors (the CPU kernel, when every
// input and buffer is one). Meta and Autograd kernels complete the operators.
//
// On host numbers each operation is computed in the dtype the tensor kernel computes it in and
// rounded as that kernel rounds it (no contraction into fused multiply-adds: this file is compiled
// with -ffp-contract=off), so that both leave the same bits. Their writes are in-place ATen
// operations, which move the buffers' versions as every in-place write does.
#include "kernels/pressure.h"

#include "kernels/op_support.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrel::kernels {
namespace {

// ---------------------------------------------------------------------------------------------
// The operators' lists: `stats` holds the raw pressure's buffers and `state` the others, in the
// orders in which these visit them (f returns whether to go on).

template <typename B, typename F>
constexpr bool for_each_stat(B& b, F&& f) {
  return f(b.surprisal_mean_ema) && f(b.surprisal_std_ema) && f(b.dance_friction_mean_ema) &&
         f(b.dance_friction_std_ema) && f(b.last_avg_conflict) && f(b.last_surprisal) && f(b.last_dance_friction) &&
         f(b.last_pressure_raw);
}

template <typename B, typename F>
constexpr bool for_each_state(B& b, F&& f) {
  return f(b.last_dance_friction_nonfinite) && f(b.dance_kl_ema_mean) && f(b.dance_kl_ema_var) &&
         f(b.delta_dance_kl_ema_mean) && f(b.delta_dance_kl_ema_var) && f(b.adaptive_calm_ok) &&
         f(b.bounded_calm_ok) && f(b.trainer_calm_ok) && f(b.last_dance_z) && f(b.last_drift_z) &&
         f(b.cosmic_surprisal_z) && f(b.shakti_tension_z) && f(b.last_calm_band_thresh) &&
         f(b.last_calm_drift_thresh) && f(b.friction_ema) && f(b.friction_ema_absdev) && f(b.last_friction_drop_z) &&
         f(b.global_pressure) && f(b.pressure_prev) && f(b.prev_dance_friction) && f(b.last_spike_applied) &&
         f(b.prev_pressure_raw) && f(b.last_dance_friction_centered) && f(b.last_delta_dance_friction) &&
         f(b.last_delta_pressure_raw) && f(b.tension_high_streak) && f(b.calm_streak) && f(b.global_step);
}

struct Slot {};
constexpr size_t count_stats() {
  PressureBuffersOf<Slot> b{};
  size_t n = 0;
  for_each_stat(b, [&](Slot&) { return ++n > 0; });
  return n;
}
constexpr size_t count_state() {
  PressureBuffersOf<Slot> b{};
  size_t n = 0;
  for_each_state(b, [&](Slot&) { return ++n > 0; });
  return n;
}
constexpr size_t kStats = count_stats();
constexpr size_t kState = count_state();
// Each member of an empty type takes one byte: every buffer is in one of the lists.
static_assert(kStats + kState == sizeof(PressureBuffersOf<Slot>), "a buffer is missing from the lists");

// The buffers a list visits (for_each_stat or for_each_state), in its order.
template <size_t N, typename ForEach>
std::array<at::Tensor, N> list_of(const PressureBuffers& b, ForEach&& for_each) {
  std::array<at::Tensor, N> list;
  size_t i = 0;
  for_each(b, [&](const at::Tensor& t) {
    list[i++] = t;
    return true;
  });
  return list;
}

std::array<at::Tensor, kStats> stats_list(const PressureBuffers& b) {
  return list_of<kStats>(b, [](const PressureBuffers& all, auto&& f) { return for_each_stat(all, f); });
}

std::array<at::Tensor, kState> state_list(const PressureBuffers& b) {
  return list_of<kState>(b, [](const PressureBuffers& all, auto&& f) { return for_each_state(all, f); });
}

// ---------------------------------------------------------------------------------------------
// Arguments

void check_lists(const char* op, at::TensorList stats, const at::TensorList* state) {
  TORCH_CHECK(stats.size() == kStats, op, ": stats must hold the raw pressure's ", kStats, " buffers, got ",
              stats.size());
  if (state) {
    TORCH_CHECK(state->size() == kState, op, ": state must hold the update's ", kState, " buffers, got ",
                state->size());
  }
}

template <typename... Rest>
void check_zero_dim(const char* op, const char* names, const at::Tensor& first, const Rest&... rest) {
  if (first.dim() == 0 && ((rest.dim() == 0) && ...)) return;
  TORCH_CHECK(false, op, ": ", names, " must be zero-dimensional, got shapes ",
              listed([](const at::Tensor& t) { return t.sizes(); }, first, rest...));
}

void check_raw_args(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                    at::TensorList stats) {
  constexpr const char* op = "fortress_raw_pressure";
  constexpr const char* names = "conflict, surprisal and friction";
  check_lists(op, stats, nullptr);
  check_zero_dim(op, names, conflict, surprisal, friction);
  check_one_floating_dtype(op, names, conflict, surprisal, friction);
  check_one_device(op, names, conflict, surprisal, friction);
}

void check_measure_args(const at::Tensor& friction, const at::Tensor& surprisal, at::TensorList stats,
                        at::TensorList state) {
  constexpr const char* op = "fortress_pressure_measure";
  constexpr const char* names = "friction and surprisal";
  check_lists(op, stats, &state);
  check_zero_dim(op, names, friction, surprisal);
  check_one_floating_dtype(op, names, friction, surprisal);
  check_one_device(op, names, friction, surprisal);
}

// The raw pressure comes from _compute_pressure, which a subclass or an instance may replace: it is
// taken as the update has always taken it (any tensor its operations accept). Its copies into the
// zero-dimensional buffers take it zero-dimensional only, which is checked here, before the first
// buffer is written.
void check_settle_args(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                       const at::Tensor& centered, at::TensorList stats, at::TensorList state) {
  constexpr const char* op = "fortress_pressure_settle";
  constexpr const char* names = "friction, delta and centered";
  check_lists(op, stats, &state);
  check_zero_dim(op, names, friction, delta, centered);
  check_one_device(op, names, friction, delta, centered);
  TORCH_CHECK(raw.dim() == 0, op, ": raw must be zero-dimensional, got shape ", raw.sizes());
}

// ---------------------------------------------------------------------------------------------
// Numbers. The steps below take a number kind N: N::Number (a tensor or a host number), the cells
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

// ---------------------------------------------------------------------------------------------
// The steps

template <typename N>
typename N::Number raw_pressure_steps(const N& k, const typename N::Number& conflict_given,
                                      const typename N::Number& surprisal_given,
                                      const typename N::Number& friction_given, const BuffersOf<N>& b,
                                      const RawPressureSettings& s) {
  using X = typename N::Number;
  const X conflict = num::nan_to_num(conflict_given, 0.0, 1.0, 0.0);
  const X surprisal = num::nan_to_num(surprisal_given, 1.0, 5.0, 0.0);
  const X friction = num::nan_to_num(friction_given, 1.0, 5.0, 0.0);

  // Running mean and mean absolute deviation of both signals; each deviation is measured from
  // the mean just updated. A signal given as a non-finite value takes part in this call's
  // pressure by its stand-in but leaves its running statistics as they were.
  const X rate = k.number(0.001);
  const X keep = k.number(1.0) - rate;
  X surprisal_centered{}, sync_centered{};
  {
    [[maybe_unused]] typename N::NoGrad no_grad;
    b.surprisal_mean_ema.set_if_finite(b.surprisal_mean_ema.get() * keep + rate * surprisal, surprisal_given);
    surprisal_centered = surprisal - b.surprisal_mean_ema.get();
    b.surprisal_std_ema.set_if_finite(b.surprisal_std_ema.get() * keep + rate * num::abs(surprisal_centered),
                                      surprisal_given);

    b.dance_friction_mean_ema.set_if_finite(b.dance_friction_mean_ema.get() * keep + rate * friction, friction_given);
    sync_centered = friction - b.dance_friction_mean_ema.get();
    b.dance_friction_std_ema.set_if_finite(b.dance_friction_std_ema.get() * keep + rate * num::abs(sync_centered),
                                           friction_given);
  }

  // Surprisal is signed around 0.5; the disagreement counts by its size only.
  const X surprisal_normalized =
      (num::clamp(surprisal_centered / (b.surprisal_std_ema.get() + k.scalar(s.eps)), -3.0, 3.0) + k.scalar(3.0)) /
      k.scalar(6.0);
  const X sync_normalized =
      num::clamp(num::abs(sync_centered / (b.dance_friction_std_ema.get() + k.scalar(s.eps))), 0.0, 3.0) /
      k.scalar(3.0);

  const X raw = k.scalar(s.w_conflict) * conflict + k.scalar(s.w_surprisal) * surprisal_normalized +
                k.scalar(s.w_sync) * sync_normalized;
  const X result = num::nan_to_num(num::sigmoid(raw), 1.0, 1.0, 0.0);

  b.last_avg_conflict.set(conflict);
  b.last_surprisal.set(surprisal);
  b.last_dance_friction.set(friction);
  b.last_pressure_raw.set(raw);
  return result;
}

template <typename N>
std::pair<typename N::Number, typename N::Number> measure_steps(const N& k, const typename N::Number& friction_given,
                                                                const typename N::Number& world,
                                                                const BuffersOf<N>& b, const MeasureSettings& s) {
  using X = typename N::Number;
  [[maybe_unused]] typename N::NoGrad no_grad;

  // Phase 1: measurement. A non-finite dance friction counts as 1.0 for this call's readings,
  // resets the calm flags and the streaks, and leaves every running statistic, the pressure and
  // the previous-call values as they are: the measurement ends after the readings (below).
  const bool nonfinite = !num::all_finite(friction_given);
  X friction = friction_given, delta{}, centered{};
  if (!nonfinite) {
    b.last_dance_friction_nonfinite.fill(0.0);
    delta = friction - b.prev_dance_friction.get();
    const X beta = k.number(0.98);
    const X keep = num::one_minus(beta);
    b.dance_kl_ema_mean.scale_add(beta, friction * keep);
    const X kl_delta = friction - b.dance_kl_ema_mean.get();
    b.dance_kl_ema_var.scale_add(beta, kl_delta * kl_delta * keep);
    b.delta_dance_kl_ema_mean.scale_add(beta, delta * keep);
    const X delta_kl_delta = delta - b.delta_dance_kl_ema_mean.get();
    b.delta_dance_kl_ema_var.scale_add(beta, delta_kl_delta * delta_kl_delta * keep);
    centered = friction - b.dance_kl_ema_mean.get();
  } else {
    friction = k.number(1.0);
    b.last_dance_friction_nonfinite.fill(1.0);
    b.adaptive_calm_ok.fill(0.0);
    b.bounded_calm_ok.fill(0.0);
    b.trainer_calm_ok.fill(0.0);
    delta = friction - b.prev_dance_friction.get();
    centered = k.zero_with(b.dance_kl_ema_mean.get());
    b.tension_high_streak.fill(0.0);
  }

  const X mean = b.dance_kl_ema_mean.get();
  const X delta_mean = b.delta_dance_kl_ema_mean.get();
  const X kl_std = num::sqrt(b.dance_kl_ema_var.get() + k.scalar(1e-08));
  const X delta_kl_std = num::sqrt(b.delta_dance_kl_ema_var.get() + k.scalar(1e-08));
  const X band_thresh = mean + k.scalar(s.band_std_mult) * kl_std;
  const X drift_thresh = delta_mean + k.scalar(s.drift_std_mult) * delta_kl_std;

  const X sync_z = num::abs(friction - mean) / (kl_std + k.scalar(1e-08));
  const X drift_z = num::abs(delta - delta_mean) / (delta_kl_std + k.scalar(1e-08));
  const X world_z = num::nan_to_num(
      num::abs(world - b.surprisal_mean_ema.get()) / (b.surprisal_std_ema.get() + k.scalar(s.eps)), 0.0, 10.0, 0.0);
  const X tension_z = num::nan_to_num(num::abs(sync_z), 0.0, 10.0, 0.0);

  b.last_dance_z.set(sync_z);
  b.last_drift_z.set(drift_z);
  b.cosmic_surprisal_z.set(world_z);
  b.shakti_tension_z.set(tension_z);
  b.last_calm_band_thresh.set(band_thresh);
  b.last_calm_drift_thresh.set(drift_thresh);

  if (nonfinite) {
    // No reading of a drop, no streak, no spike; nothing that carries over to the next call.
    b.last_friction_drop_z.fill(0.0);
    b.calm_streak.fill(0.0);
    b.last_spike_applied.fill(0.0);
    return {delta, centered};
  }

  // Friction average for the collapse test, in float32 whatever the default dtype; its drop score
  // is positive when the friction falls below the average.
  {
    const auto f32 = k.float32();
    const auto decay = f32.number(s.friction_ema_decay);
    const auto keep = f32.number(1.0) - decay;
    const auto fric = f32.cast(friction);
    const auto fric_ema = f32.cast(b.friction_ema.get()) * decay + fric * keep;
    const auto fric_absdev = f32.cast(b.friction_ema_absdev.get()) * decay + num::abs(fric - fric_ema) * keep;
    const auto drop_z = num::nan_to_num((fric_ema - fric) / (fric_absdev + f32.scalar(1e-08)), 0.0, 10.0, -10.0);
    b.friction_ema.set(fric_ema);
    b.friction_ema_absdev.set(fric_absdev);
    b.last_friction_drop_z.set(drop_z);
  }

  // Phase 2: tension streak.
  b.tension_high_streak.extend_streak(tension_z >= k.scalar(s.tension_high_z));

  // Phase 3: calm streak and calm flags.
  const auto in_band = friction < band_thresh;
  const auto low_drift = num::abs(delta) < num::abs(drift_thresh);
  b.calm_streak.extend_streak(num::both(num::both(in_band, low_drift), num::isfinite(friction)));
  b.adaptive_calm_ok.set(b.calm_streak.get() >= k.count_like(s.calm_window_steps, b.calm_streak.get()));
  b.bounded_calm_ok.set(b.adaptive_calm_ok.get());
  return {delta, centered};
}

template <typename N>
void settle_steps(const N& k, const typename N::Number& raw_given, const typename N::Number& friction,
                  const typename N::Number& delta, const typename N::Number& centered, const BuffersOf<N>& b,
                  const SettleSettings& s) {
  using X = typename N::Number;
  [[maybe_unused]] typename N::NoGrad no_grad;
  X raw = num::nan_to_num(raw_given, 1.0, 1.0, 0.0);

  // Phase 5: nonlinear spike after the warm-up, on a sudden change away from the running mean.
  if (s.spike) {
    const auto warm = b.global_step.get() > k.count_like(s.spike_warmup_steps, b.global_step.get());
    const auto spike = num::both(num::both(warm, num::abs(delta) > k.number(s.spike_tau)),
                                 num::abs(centered) > k.number(s.spike_epsilon));
    const X factor = num::where(spike, k.number(s.spike_multiplier), k.number(1.0));
    raw = num::clamp(raw * factor, 0.0, 1.0);
    b.last_spike_applied.set(spike);
  } else {
    b.last_spike_applied.fill(0.0);
  }

  // Phase 6: bookkeeping for the next update and the diagnostics.
  const X delta_raw = raw - b.prev_pressure_raw.get();
  b.last_dance_friction_centered.set(centered);
  b.last_delta_dance_friction.set(delta);
  b.last_delta_pressure_raw.set(delta_raw);
  b.prev_dance_friction.set(friction);
  b.prev_pressure_raw.set(raw);
  b.last_pressure_raw.set(raw);

  // Phase 7: the target is pulled to within max_delta of the current pressure, which then moves
  // by the fraction 1 - decay of that distance.
  const X max_delta = k.number(s.max_pressure_delta);
  const X limited =
      b.pressure_prev.get() + num::clamp_between(raw - b.pressure_prev.get(), -max_delta, max_delta);
  const X decay = k.number(s.pressure_ema_decay);
  b.global_pressure.scale_add(decay, limited * num::one_minus(decay));
  b.pressure_prev.set(b.global_pressure.get());
}

// ---------------------------------------------------------------------------------------------
// On tensors: the ATen reference

BuffersOf<OnTensors> tensor_buffers(at::TensorList stats, const at::TensorList* state) {
  BuffersOf<OnTensors> b;
  size_t i = 0;
  for_each_stat(b, [&](TensorCell& cell) { return cell.bind(stats[i++]); });
  i = 0;
  if (state) for_each_state(b, [&](TensorCell& cell) { return cell.bind((*state)[i++]); });
  return b;
}

at::Tensor raw_pressure_reference(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                  at::TensorList stats, double eps, double w_conflict, double w_surprisal,
                                  double w_sync) {
  check_raw_args(conflict, surprisal, friction, stats);
  return raw_pressure_steps(OnTensors{conflict.options()}, conflict, surprisal, friction,
                            tensor_buffers(stats, nullptr), {eps, w_conflict, w_surprisal, w_sync});
}

std::tuple<at::Tensor, at::Tensor> measure_reference(const at::Tensor& friction, const at::Tensor& world,
                                                     at::TensorList stats, at::TensorList state, double eps,
                                                     double band_std_mult, double drift_std_mult,
                                                     double friction_ema_decay, double tension_high_z,
                                                     int64_t calm_window_steps) {
  check_measure_args(friction, world, stats, state);
  return measure_steps(OnTensors{friction.options()}, friction, world, tensor_buffers(stats, &state),
                       {eps, band_std_mult, drift_std_mult, friction_ema_decay, tension_high_z, calm_window_steps});
}

void settle_reference(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                      const at::Tensor& centered, at::TensorList stats, at::TensorList state, bool spike,
                      double spike_tau, double spike_epsilon, double spike_multiplier, int64_t spike_warmup_steps,
                      double max_pressure_delta, double pressure_ema_decay) {
  check_settle_args(raw, friction, delta, centered, stats, state);
  settle_steps(OnTensors{friction.options()}, raw, friction, delta, centered, tensor_buffers(stats, &state),
               {spike, spike_tau, spike_epsilon, spike_multiplier, spike_warmup_steps, max_pressure_delta,
                pressure_ema_decay});
}

// ---------------------------------------------------------------------------------------------
// On host numbers: the CPU kernels, when every input and buffer is a host scalar of T (the
// counters int64) and no input shares memory with a buffer (it would change under the steps);
// otherwise the reference takes the call, nothing read or written before.

// The buffers each operator's steps read or write.
template <typename B, typename F>
bool used_by_raw_pressure(B& b, F&& f) {
  return for_each_stat(b, f);
}

template <typename B, typename F>
bool used_by_measure(B& b, F&& f) {
  return f(b.surprisal_mean_ema) && f(b.surprisal_std_ema) && f(b.last_dance_friction_nonfinite) &&
         f(b.prev_dance_friction) && f(b.dance_kl_ema_mean) && f(b.dance_kl_ema_var) && f(b.delta_dance_kl_ema_mean) &&
         f(b.delta_dance_kl_ema_var) && f(b.adaptive_calm_ok) && f(b.bounded_calm_ok) && f(b.trainer_calm_ok) &&
         f(b.tension_high_streak) && f(b.last_dance_z) && f(b.last_drift_z) && f(b.cosmic_surprisal_z) &&
         f(b.shakti_tension_z) && f(b.last_calm_band_thresh) && f(b.last_calm_drift_thresh) &&
         f(b.last_friction_drop_z) && f(b.calm_streak) && f(b.last_spike_applied) && f(b.friction_ema) &&
         f(b.friction_ema_absdev);
}

template <typename B, typename F>
bool used_by_settle(B& b, F&& f) {
  return f(b.global_step) && f(b.last_spike_applied) && f(b.prev_pressure_raw) && f(b.last_dance_friction_centered) &&
         f(b.last_delta_dance_friction) && f(b.last_delta_pressure_raw) && f(b.prev_dance_friction) &&
         f(b.last_pressure_raw) && f(b.pressure_prev) && f(b.global_pressure);
}

template <typename T>
class HostCall {
 public:
  BuffersOf<OnHost<T>> b;

  // Each buffer placed by its list; those `uses` visits bound.
  template <typename Uses>
  bool bind(at::TensorList stats, const at::TensorList* state, Uses&& uses) {
    size_t i = 0;
    for_each_stat(b, [&](auto& cell) { return cell.place(stats[i++]); });
    i = 0;
    if (state) for_each_state(b, [&](auto& cell) { return cell.place((*state)[i++]); });
    return uses(b, [&](auto& cell) { return keep(cell); });
  }
  // An input: a host scalar of T apart from every buffer bound.
  bool input(HostCell<T>& cell, const at::Tensor& t) const {
    if (!cell.read(t)) return false;
    for (size_t i = 0; i < bound_; ++i)
      if (cell.overlaps(buffers_[i].first, buffers_[i].second)) return false;
    return true;
  }

 private:
  template <typename V>
  bool keep(HostCell<V>& cell) {
    if (!cell.bind()) return false;
    buffers_[bound_++] = {cell.bytes(), sizeof(V)};
    return true;
  }

  std::array<std::pair<const char*, size_t>, kStats + kState> buffers_{};
  size_t bound_ = 0;
};

template <typename T>
c10::optional<at::Tensor> raw_pressure_on_host(const at::Tensor& conflict, const at::Tensor& surprisal,
                                               const at::Tensor& friction, at::TensorList stats,
                                               const RawPressureSettings& s) {
  HostCall<T> call;
  HostCell<T> c, w, f;
  const auto uses = [](auto& b, auto&& f) { return used_by_raw_pressure(b, f); };
  if (!call.bind(stats, nullptr, uses) || !call.input(c, conflict) || !call.input(w, surprisal) ||
      !call.input(f, friction))
    return c10::nullopt;
  at::AutoDispatchBelowAutograd below_autograd;  // plain in-place writes of buffers that take no gradient
  return at::scalar_tensor(raw_pressure_steps(OnHost<T>{}, c.get(), w.get(), f.get(), call.b, s), conflict.options());
}

template <typename T>
c10::optional<std::tuple<at::Tensor, at::Tensor>> measure_on_host(const at::Tensor& friction, const at::Tensor& world,
                                                                  at::TensorList stats, at::TensorList state,
                                                                  const MeasureSettings& s) {
  HostCall<T> call;
  HostCell<T> f, w;
  const auto uses = [](auto& b, auto&& f) { return used_by_measure(b, f); };
  if (!call.bind(stats, &state, uses) || !call.input(f, friction) || !call.input(w, world)) return c10::nullopt;
  at::AutoDispatchBelowAutograd below_autograd;
  const auto [delta, centered] = measure_steps(OnHost<T>{}, f.get(), w.get(), call.b, s);
  return std::make_tuple(at::scalar_tensor(delta, friction.options()), at::scalar_tensor(centered, friction.options()));
}

template <typename T>
bool settle_on_host(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                    const at::Tensor& centered, at::TensorList stats, at::TensorList state, const SettleSettings& s) {
  HostCall<T> call;
  HostCell<T> r, f, d, c;
  const auto uses = [](auto& b, auto&& f) { return used_by_settle(b, f); };
  if (!call.bind(stats, &state, uses) || !call.input(r, raw) || !call.input(f, friction) || !call.input(d, delta) ||
      !call.input(c, centered))
    return false;
  at::AutoDispatchBelowAutograd below_autograd;
  settle_steps(OnHost<T>{}, r.get(), f.get(), d.get(), c.get(), call.b, s);
  return true;
}

at::Tensor raw_pressure_cpu(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                            at::TensorList stats, double eps, double w_conflict, double w_surprisal, double w_sync) {
  check_raw_args(conflict, surprisal, friction, stats);
  const RawPressureSettings s{eps, w_conflict, w_surprisal, w_sync};
  c10::optional<at::Tensor> result;
  const at::ScalarType dtype = conflict.scalar_type();
  if (dtype == at::kFloat) result = raw_pressure_on_host<float>(conflict, surprisal, friction, stats, s);
  if (dtype == at::kDouble) result = raw_pressure_on_host<double>(conflict, surprisal, friction, stats, s);
  if (result) return *result;
  return raw_pressure_reference(conflict, surprisal, friction, stats, eps, w_conflict, w_surprisal, w_sync);
}

std::tuple<at::Tensor, at::Tensor> measure_cpu(const at::Tensor& friction, const at::Tensor& world,
                                               at::TensorList stats, at::TensorList state, double eps,
                                               double band_std_mult, double drift_std_mult,
                                               double friction_ema_decay, double tension_high_z,
                                               int64_t calm_window_steps) {
  check_measure_args(friction, world, stats, state);
  const MeasureSettings s{eps, band_std_mult, drift_std_mult, friction_ema_decay, tension_high_z, calm_window_steps};
  c10::optional<std::tuple<at::Tensor, at::Tensor>> result;
  if (friction.scalar_type() == at::kFloat) result = measure_on_host<float>(friction, world, stats, state, s);
  if (friction.scalar_type() == at::kDouble) result = measure_on_host<double>(friction, world, stats, state, s);
  if (result) return *result;
  return measure_reference(friction, world, stats, state, eps, band_std_mult, drift_std_mult, friction_ema_decay,
                           tension_high_z, calm_window_steps);
}

void settle_cpu(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                at::TensorList stats, at::TensorList state, bool spike, double spike_tau, double spike_epsilon,
                double spike_multiplier, int64_t spike_warmup_steps, double max_pressure_delta,
                double pressure_ema_decay) {
  check_settle_args(raw, friction, delta, centered, stats, state);
  const SettleSettings s{spike, spike_tau, spike_epsilon, spike_multiplier, spike_warmup_steps, max_pressure_delta,
                         pressure_ema_decay};
  const at::ScalarType dtype = friction.scalar_type();
  if (dtype == at::kFloat && settle_on_host<float>(raw, friction, delta, centered, stats, state, s)) return;
  if (dtype == at::kDouble && settle_on_host<double>(raw, friction, delta, centered, stats, state, s)) return;
  settle_reference(raw, friction, delta, centered, stats, state, spike, spike_tau, spike_epsilon, spike_multiplier,
                   spike_warmup_steps, max_pressure_delta, pressure_ema_decay);
}

// ---------------------------------------------------------------------------------------------
// Meta kernels: the checks and the results' dtypes (those of the reference's arithmetic).

at::ScalarType promoted(std::initializer_list<at::ScalarType> dtypes) {
  at::ScalarType result = *dtypes.begin();
  for (at::ScalarType d : dtypes) result = at::promote_types(result, d);
  return result;
}

at::Tensor raw_pressure_meta(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                             at::TensorList stats, double eps, double w_conflict, double w_surprisal, double w_sync) {
  check_raw_args(conflict, surprisal, friction, stats);
  const auto b = tensor_buffers(stats, nullptr);
  const at::ScalarType dtype =
      promoted({conflict.scalar_type(), b.surprisal_mean_ema.get().scalar_type(),
                b.surprisal_std_ema.get().scalar_type(), b.dance_friction_mean_ema.get().scalar_type(),
                b.dance_friction_std_ema.get().scalar_type()});
  return at::empty({}, conflict.options().dtype(dtype));
}

std::tuple<at::Tensor, at::Tensor> measure_meta(const at::Tensor& friction, const at::Tensor& world,
                                                at::TensorList stats, at::TensorList state, double eps,
                                                double band_std_mult, double drift_std_mult,
                                                double friction_ema_decay, double tension_high_z,
                                                int64_t calm_window_steps) {
  check_measure_args(friction, world, stats, state);
  const auto b = tensor_buffers(stats, &state);
  const at::ScalarType dtype = friction.scalar_type();
  return {at::empty({}, friction.options().dtype(promoted({dtype, b.prev_dance_friction.get().scalar_type()}))),
          at::empty({}, friction.options().dtype(promoted({dtype, b.dance_kl_ema_mean.get().scalar_type()})))};
}

void settle_meta(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                 at::TensorList stats, at::TensorList state, bool spike, double spike_tau, double spike_epsilon,
                 double spike_multiplier, int64_t spike_warmup_steps, double max_pressure_delta,
                 double pressure_ema_decay) {
  check_settle_args(raw, friction, delta, centered, stats, state);
}

// ---------------------------------------------------------------------------------------------
// Autograd

using RawSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, at::TensorList, double,
                                double, double, double);
using RawBackwardSignature = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);
using MeasureSignature = std::tuple<at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&, at::TensorList,
                                                            at::TensorList, double, double, double, double, double,
                                                            int64_t);
using SettleSignature = void(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                             at::TensorList, at::TensorList, bool, double, double, double, int64_t, double, double);

// The kernels below autograd; the operations of a reference run within them bump the version
// counters of the buffers they write as always.
constexpr c10::DispatchKeySet kBelowAutograd = c10::after_ADInplaceOrView_keyset;

// d result / d conflict = sigmoid'(raw) * w_conflict where the conflict is finite, else 0. The
// result stands for sigmoid(raw): where that is NaN the result is 1 and the slope 1 * (1 - 1) = 0.
// A composition of ATen operations, so that its own derivative follows from them.
at::Tensor raw_pressure_backward(const at::Tensor& grad, const at::Tensor& conflict, const at::Tensor& result,
                                 double w_conflict) {
  return at::sigmoid_backward(grad, result) * w_conflict * at::isfinite(conflict);
}

class RawPressureFunction : public torch::autograd::Function<RawPressureFunction> {
 public:
  // Only the conflict is an input of the graph: the signals' statistics take no gradient.
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& conflict,
                            const std::vector<at::Tensor>& signals, const std::vector<at::Tensor>& stats,
                            c10::DispatchKeySet keys, double eps, double w_conflict, double w_surprisal,
                            double w_sync) {
    static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
    at::Tensor out = op.redispatch(keys & kBelowAutograd, conflict, signals[0], signals[1], stats, eps, w_conflict,
                                   w_surprisal, w_sync);
    ctx->save_for_backward({conflict, out});
    ctx->saved_data["w_conflict"] = w_conflict;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    torch::autograd::variable_list result(8);
    if (!grads[0].defined()) return result;
    auto saved = ctx->get_saved_variables();
    static auto op = kestrel_op<RawBackwardSignature>("kestrel::_fortress_raw_pressure_backward");
    result[0] = op.call(grads[0], saved[0], saved[1], ctx->saved_data["w_conflict"].toDouble());
    return result;
  }
};

at::Tensor raw_pressure_autograd(c10::DispatchKeySet keys, const at::Tensor& conflict, const at::Tensor& surprisal,
                                 const at::Tensor& friction, at::TensorList stats, double eps, double w_conflict,
                                 double w_surprisal, double w_sync) {
  if (at::GradMode::is_enabled() && conflict.requires_grad()) {
    return RawPressureFunction::apply(conflict, std::vector<at::Tensor>{surprisal, friction}, stats.vec(), keys, eps,
                                      w_conflict, w_surprisal, w_sync);
  }
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
  return op.redispatch(keys & kBelowAutograd, conflict, surprisal, friction, stats, eps, w_conflict, w_surprisal,
                       w_sync);
}

// The measurement and the settling write statistics: no graph, whatever their inputs carry.
std::tuple<at::Tensor, at::Tensor> measure_autograd(c10::DispatchKeySet keys, const at::Tensor& friction,
                                                    const at::Tensor& world, at::TensorList stats,
                                                    at::TensorList state, double eps, double band_std_mult,
                                                    double drift_std_mult, double friction_ema_decay,
                                                    double tension_high_z, int64_t calm_window_steps) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<MeasureSignature>("kestrel::fortress_pressure_measure");
  return op.redispatch(keys & kBelowAutograd, friction, world, stats, state, eps, band_std_mult, drift_std_mult,
                       friction_ema_decay, tension_high_z, calm_window_steps);
}

void settle_autograd(c10::DispatchKeySet keys, const at::Tensor& raw, const at::Tensor& friction,
                     const at::Tensor& delta, const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                     bool spike, double spike_tau, double spike_epsilon, double spike_multiplier,
                     int64_t spike_warmup_steps, double max_pressure_delta, double pressure_ema_decay) {
  at::NoGradGuard no_grad;
  static auto op = kestrel_op<SettleSignature>("kestrel::fortress_pressure_settle");
  op.redispatch(keys & kBelowAutograd, raw, friction, delta, centered, stats, state, spike, spike_tau, spike_epsilon,
                spike_multiplier, spike_warmup_steps, max_pressure_delta, pressure_ema_decay);
}

}  // namespace

// Microseconds of work on host numbers: called with the interpreter lock held, as the module's
// other bookkeeping is. While a trace is recorded the references run directly, so that the trace
// holds their operations on the buffers: it would drop an operator's node, whose writes to the
// buffers it does not follow.
at::Tensor fortress_raw_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                                 const PressureBuffers& buffers, const RawPressureSettings& s) {
  const auto stats = stats_list(buffers);
  if (torch::jit::tracer::isTracing())
    return raw_pressure_reference(conflict, surprisal, friction, stats, s.eps, s.w_conflict, s.w_surprisal, s.w_sync);
  static auto op = kestrel_op<RawSignature>("kestrel::fortress_raw_pressure");
  return op.call(conflict, surprisal, friction, stats, s.eps, s.w_conflict, s.w_surprisal, s.w_sync);
}

std::tuple<at::Tensor, at::Tensor> fortress_pressure_measure(const at::Tensor& friction, const at::Tensor& surprisal,
                                                             const PressureBuffers& buffers, const MeasureSettings& s) {
  const auto stats = stats_list(buffers);
  const auto state = state_list(buffers);
  if (torch::jit::tracer::isTracing())
    return measure_reference(friction, surprisal, stats, state, s.eps, s.band_std_mult, s.drift_std_mult,
                             s.friction_ema_decay, s.tension_high_z, s.calm_window_steps);
  static auto op = kestrel_op<MeasureSignature>("kestrel::fortress_pressure_measure");
  return op.call(friction, surprisal, stats, state, s.eps, s.band_std_mult, s.drift_std_mult, s.friction_ema_decay,
                 s.tension_high_z, s.calm_window_steps);
}

void fortress_pressure_settle(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                              const at::Tensor& centered, const PressureBuffers& buffers, const SettleSettings& s) {
  const auto stats = stats_list(buffers);
  const auto state = state_list(buffers);
  if (torch::jit::tracer::isTracing())
    return settle_reference(raw, friction, delta, centered, stats, state, s.spike, s.spike_tau, s.spike_epsilon,
                            s.spike_multiplier, s.spike_warmup_steps, s.max_pressure_delta, s.pressure_ema_decay);
  static auto op = kestrel_op<SettleSignature>("kestrel::fortress_pressure_settle");
  op.call(raw, friction, delta, centered, stats, state, s.spike, s.spike_tau, s.spike_epsilon, s.spike_multiplier,
          s.spike_warmup_steps, s.max_pressure_delta, s.pressure_ema_decay);
}

#define KESTREL_RAW_PRESSURE_ARGS \
  "(Tensor conflict, Tensor surprisal, Tensor friction, Tensor(a!)[] stats, float eps, float w_conflict, " \
  "float w_surprisal, float w_sync) -> Tensor"
#define KESTREL_MEASURE_ARGS \
  "(Tensor friction, Tensor surprisal, Tensor[] stats, Tensor(a!)[] state, float eps, float band_std_mult, " \
  "float drift_std_mult, float friction_ema_decay, float tension_high_z, int calm_window_steps) -> (Tensor, Tensor)"
#define KESTREL_SETTLE_ARGS \
  "(Tensor raw, Tensor friction, Tensor delta, Tensor centered, Tensor(a!)[] stats, Tensor(b!)[] state, " \
  "bool spike, float spike_tau, float spike_epsilon, float spike_multiplier, int spike_warmup_steps, " \
  "float max_pressure_delta, float pressure_ema_decay) -> ()"

TORCH_LIBRARY_FRAGMENT(kestrel, m) {
  m.def("fortress_raw_pressure" KESTREL_RAW_PRESSURE_ARGS);
  m.def("fortress_raw_pressure_reference" KESTREL_RAW_PRESSURE_ARGS);
  m.def("_fortress_raw_pressure_backward(Tensor grad, Tensor conflict, Tensor result, float w_conflict) -> Tensor");
  m.def("fortress_pressure_measure" KESTREL_MEASURE_ARGS);
  m.def("fortress_pressure_measure_reference" KESTREL_MEASURE_ARGS);
  m.def("fortress_pressure_settle" KESTREL_SETTLE_ARGS);
  m.def("fortress_pressure_settle_reference" KESTREL_SETTLE_ARGS);
}

TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_cpu);
  m.impl("fortress_pressure_measure", &measure_cpu);
  m.impl("fortress_pressure_settle", &settle_cpu);
}

TORCH_LIBRARY_IMPL(kestrel, CompositeExplicitAutograd, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_reference);
  m.impl("fortress_pressure_measure", &measure_reference);
  m.impl("fortress_pressure_settle", &settle_reference);
}

TORCH_LIBRARY_IMPL(kestrel, Meta, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_meta);
  m.impl("fortress_pressure_measure", &measure_meta);
  m.impl("fortress_pressure_settle", &settle_meta);
}

TORCH_LIBRARY_IMPL(kestrel, Autograd, m) {
  m.impl("fortress_raw_pressure", &raw_pressure_autograd);
  m.impl("fortress_pressure_measure", &measure_autograd);
  m.impl("fortress_pressure_settle", &settle_autograd);
}

TORCH_LIBRARY_IMPL(kestrel, CompositeImplicitAutograd, m) {
  m.impl("fortress_raw_pressure_reference", &raw_pressure_reference);
  m.impl("fortress_pressure_measure_reference", &measure_reference);
  m.impl("fortress_pressure_settle_reference", &settle_reference);
  m.impl("_fortress_raw_pressure_backward", &raw_pressure_backward);
}

}  // namespace kestrel::kernels
