// The pressure operators' steps on the numbers of zero-dimensional host tensors. Each operation is
// computed in the dtype the tensor kernel computes it in and rounded as that kernel rounds it (no
// contraction into fused multiply-adds: this file is compiled with -ffp-contract=off), so that the
// CPU kernels and the ATen reference leave the same bits.
#include "kernels/pressure_host.h"

#include "runtime/runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrel::kernels {
namespace {

// Returns the replacement value cast to T for NaN, +inf and -inf, and any finite x unchanged; for
// example, nan_to_num(-inf, 1.0, 5.0, 0.0) gives 0.
template <typename T>
T nan_to_num(T x, double nan, double posinf, double neginf) {
  if (std::isnan(x)) return static_cast<T>(nan);
  if (x == std::numeric_limits<T>::infinity()) return static_cast<T>(posinf);
  if (x == -std::numeric_limits<T>::infinity()) return static_cast<T>(neginf);
  return x;
}

// clamp with scalar bounds: max then min, a NaN passing through.
template <typename T>
T clamp(T x, double lo, double hi) {
  // std::max and std::min return their first argument when their comparison is false, so a NaN x
  // survives both calls; for example, clamp(4.2, -3.0, 3.0) gives 3.
  return std::min(std::max(x, static_cast<T>(lo)), static_cast<T>(hi));
}

// clamp with tensor bounds: a NaN bound makes the result NaN.
template <typename T>
T clamp_by(T x, T lo, T hi) {
  // Without this test a NaN bound would be skipped, because std::max(x, NaN) and std::min(x, NaN)
  // both return x; ATen's clamp returns NaN instead.
  if (std::isnan(lo) || std::isnan(hi)) return std::numeric_limits<T>::quiet_NaN();
  return std::min(std::max(x, lo), hi);
}

template <typename T>
T sigmoid(T x) {
  // Computed as 1 / (1 + exp(-x)): x = 0 gives 0.5, and a very negative x makes exp overflow to
  // inf, so the result is 0 rather than NaN.
  return static_cast<T>(1) / (static_cast<T>(1) + std::exp(-x));
}

// A number of type V held by a host scalar: read through its data pointer, and for a buffer,
// written so, each write bumping the version counter as an in-place operation does.
template <typename V>
class Cell {
 public:
  // An input: a host scalar of V.
  bool read(const at::Tensor& t) {
    // On a failed check nothing is stored, and the caller declines the call.
    if (!is_host_scalar(t, c10::CppTypeToScalarType<V>::value)) return false;
    // The cell only borrows the tensor, so the tensor must outlive the cell.
    tensor_ = &t;
    // Reads and writes go straight to the element's memory, so both happen in program order with
    // the other cells' accesses.
    data_ = static_cast<V*>(t.data_ptr());
    return true;
  }
  // A buffer the operator writes: a host scalar of V that takes no gradient and is not an inference
  // tensor.
  bool bind(const at::Tensor& t) { return is_writable_host_scalar(t, c10::CppTypeToScalarType<V>::value) && read(t); }
  // Only valid after read() or bind() has succeeded; before that data_ is null.
  V get() const { return *data_; }
  void set(V value) const {
    *data_ = value;
    mark_written(*tensor_);
  }
  // Whether the element lies in the bytes [p, p + n).
  bool within(const char* p, size_t n) const {
    // The two half-open byte ranges overlap when each starts before the other ends; for a float at
    // d with p = d + 4 and n = 4, p < d + 4 is false, so adjacent elements do not count.
    const char* d = reinterpret_cast<const char*>(data_);
    return d < p + n && p < d + sizeof(V);
  }

 private:
  // Kept only so that set() can mark this tensor as written.
  const at::Tensor* tensor_ = nullptr;
  // The single element of the scalar.
  V* data_ = nullptr;
};

// The buffers one operator writes, bound by their positions in the lists; the others are read
// through read() when used. An input whose memory a written buffer shares changes under the
// operator's steps: the reference then takes the call.
template <typename T>
struct Buffers {
// Each name in the listed X-macro families becomes one Cell member: the statistics and values hold
// T, and the counters hold int64_t.
#define KESTREL_X(name) Cell<T> name;
  KESTREL_PRESSURE_STATS(KESTREL_X)
  KESTREL_PRESSURE_VALUES(KESTREL_X)
#undef KESTREL_X
#define KESTREL_X(name) Cell<int64_t> name;
  KESTREL_PRESSURE_COUNTERS(KESTREL_X)
#undef KESTREL_X
  std::array<std::pair<const char*, size_t>, Stat::count + State::count> written{};
  // The number of entries of `written` filled so far; each successful bind() appends one, so
  // Stat::count + State::count buffers can be recorded at most.
  size_t bound = 0;

  template <typename V>
  bool bind(Cell<V>& cell, const at::Tensor& t) {
    // A failed bind records nothing, so `written` holds only buffers that really bound.
    if (!cell.bind(t)) return false;
    // The element's start and size, which written_alias compares inputs against.
    written[bound++] = {static_cast<const char*>(t.data_ptr()), sizeof(V)};
    return true;
  }
  // Whether the input `value` (a host scalar) shares memory with a buffer bound so far.
  template <typename V>
  bool written_alias(const Cell<V>& value) const {
    // The scan covers only buffers bound before the call, so the order of binds against checks
    // decides which aliases are caught.
    for (size_t i = 0; i < bound; ++i)
      if (value.within(written[i].first, written[i].second)) return true;
    return false;
  }
};

// `like` is always an input that passed read() for T, so the new tensor's dtype is T and its
// memory is on the host.
template <typename T>
at::Tensor host_scalar(T value, const at::Tensor& like) {
  // at::empty leaves the element unset; the next line fills it.
  at::Tensor out = at::empty({}, like.options());
  *static_cast<T*>(out.data_ptr()) = value;
  return out;
}

}  // namespace

// Declines with nullopt before any write when a check fails; otherwise it moves the running
// statistics, writes the four records, and returns the sigmoid of the weighted pressure.
template <typename T>
c10::optional<at::Tensor> raw_pressure_on_scalars(const at::Tensor& conflict_in, const at::Tensor& surprisal_in,
                                                  const at::Tensor& friction_in, at::TensorList stats,
                                                  const RawPressureSettings& s) {
  Cell<T> conflict_cell, surprisal_cell, friction_cell;
  Buffers<T> b;
  // An input that is not a host scalar of T makes it decline before any buffer is bound.
  if (!conflict_cell.read(conflict_in) || !surprisal_cell.read(surprisal_in) || !friction_cell.read(friction_in))
    return c10::nullopt;
  // The given signals are read until the statistics have moved; the records are written last.
#define KESTREL_X(name) b.bind(b.name, stats[Stat::name]) &&
  // Each KESTREL_X expands to `b.bind(...) &&`, and the trailing `true` closes the chain, so
  // binding stops at the first failure. Only the four running statistics are bound before the
  // alias test, so the test covers those and not the last_* records bound after it.
  if (!(KESTREL_X(surprisal_mean_ema) KESTREL_X(surprisal_std_ema) KESTREL_X(dance_friction_mean_ema)
            KESTREL_X(dance_friction_std_ema) true) ||
      b.written_alias(surprisal_cell) || b.written_alias(friction_cell) ||
      !(KESTREL_X(last_avg_conflict) KESTREL_X(last_surprisal) KESTREL_X(last_dance_friction)
            KESTREL_X(last_pressure_raw) true))
    return c10::nullopt;
#undef KESTREL_X
  // All three inputs are read once, here, before the first write.
  const T conflict_given = conflict_cell.get(), surprisal_given = surprisal_cell.get(),
          friction_given = friction_cell.get();

  // These sanitized values feed the averages and the records; the given values only decide, in
  // follow, whether the averages move.
  const T conflict = nan_to_num(conflict_given, 0.0, 1.0, 0.0);
  const T surprisal = nan_to_num(surprisal_given, 1.0, 5.0, 0.0);
  const T friction = nan_to_num(friction_given, 1.0, 5.0, 0.0);
  // The mean moves a thousandth of the way toward the value: with mean 2 and value 3, it becomes 2
  // × 0.999 + 0.001 × 3 = 2.001.
  const T rate = static_cast<T>(0.001);
  const T keep = static_cast<T>(1.0) - rate;
  // The mean is updated first, so centered and the spread use the new mean; a non-finite given
  // value leaves both statistics unchanged but still yields a centered value. Continuing the
  // example, centered = 3 − 2.001 = 0.999, and a std of 0.5 becomes 0.5 × 0.999 + 0.001 × 0.999 ≈
  // 0.5005.
  auto follow = [&](const Cell<T>& mean, const Cell<T>& std, T value, T given) {
    const bool finite = std::isfinite(given);
    if (finite) mean.set(mean.get() * keep + rate * value);
    const T centered = value - mean.get();
    if (finite) std.set(std.get() * keep + rate * std::abs(centered));
    return centered;
  };
  const T surprisal_centered = follow(b.surprisal_mean_ema, b.surprisal_std_ema, surprisal, surprisal_given);
  const T sync_centered = follow(b.dance_friction_mean_ema, b.dance_friction_std_ema, friction, friction_given);

  const T eps = static_cast<T>(s.eps);
  // The z-score is clamped to [-3, 3] and mapped onto [0, 1]: 0.999 / 0.5005 ≈ 1.996 gives (1.996
  // + 3) / 6 ≈ 0.833. A NaN z passes the clamp and stays NaN.
  const T surprisal_normalized =
      (clamp(surprisal_centered / (b.surprisal_std_ema.get() + eps), -3.0, 3.0) + static_cast<T>(3.0)) /
      static_cast<T>(6.0);
  // Only the size of the deviation counts: z = -4.5 clamps to 3 and gives 1.
  const T sync_normalized =
      clamp(std::abs(sync_centered / (b.dance_friction_std_ema.get() + eps)), 0.0, 3.0) / static_cast<T>(3.0);
  // The weights are cast to T, so the whole sum is computed in T.
  const T raw = static_cast<T>(s.w_conflict) * conflict + static_cast<T>(s.w_surprisal) * surprisal_normalized +
                static_cast<T>(s.w_sync) * sync_normalized;
  // A NaN pressure becomes 1; a raw value of 0 gives 0.5.
  const T result = nan_to_num(sigmoid(raw), 1.0, 1.0, 0.0);

  // The records are written last, and last_pressure_raw gets the value before the sigmoid.
  b.last_avg_conflict.set(conflict);
  b.last_surprisal.set(surprisal);
  b.last_dance_friction.set(friction);
  b.last_pressure_raw.set(raw);
  // A new tensor with conflict_in's options carries the pressure.
  return host_scalar(result, conflict_in);
}

// Reads prev_dance_friction and the surprisal statistics through read() only, so they are neither
// written nor alias-tested here. It declines with nullopt before any write, and returns delta and
// centered for settle.
template <typename T>
c10::optional<std::tuple<at::Tensor, at::Tensor>> measure_on_scalars(const at::Tensor& friction_in,
                                                                     const at::Tensor& world_in,
                                                                     at::TensorList stats, at::TensorList state,
                                                                     const MeasureSettings& s) {
  Cell<T> friction_cell, world_cell, prev_dance_friction, surprisal_mean, surprisal_std;
  Buffers<T> b;
#define KESTREL_X(name) b.bind(b.name, state[State::name]) &&
  if (!friction_cell.read(friction_in) || !world_cell.read(world_in) ||
      !prev_dance_friction.read(state[State::prev_dance_friction]) ||
      !surprisal_mean.read(stats[Stat::surprisal_mean_ema]) || !surprisal_std.read(stats[Stat::surprisal_std_ema]) ||
      !(KESTREL_X(last_dance_friction_nonfinite) KESTREL_X(dance_kl_ema_mean) KESTREL_X(dance_kl_ema_var)
            KESTREL_X(delta_dance_kl_ema_mean) KESTREL_X(delta_dance_kl_ema_var) KESTREL_X(adaptive_calm_ok)
                KESTREL_X(bounded_calm_ok) KESTREL_X(trainer_calm_ok) KESTREL_X(last_dance_z) KESTREL_X(last_drift_z)
                    KESTREL_X(cosmic_surprisal_z) KESTREL_X(shakti_tension_z) KESTREL_X(last_calm_band_thresh)
                        KESTREL_X(last_calm_drift_thresh) KESTREL_X(friction_ema) KESTREL_X(friction_ema_absdev)
                            KESTREL_X(last_friction_drop_z) KESTREL_X(last_spike_applied)
                                KESTREL_X(tension_high_streak) KESTREL_X(calm_streak) true) ||
      b.written_alias(friction_cell) || b.written_alias(world_cell))
    return c10::nullopt;
#undef KESTREL_X
  // Not const, because the non-finite path replaces it with 1.
  T friction = friction_cell.get();
  const T world = world_cell.get();

  // Phase 1: measurement.
  const bool nonfinite = !std::isfinite(friction);
  T delta, centered;
  // With beta 0.98, mean 1 and friction 2, the mean becomes 1.02; the variance uses the deviation
  // from this new mean (0.98), so a variance of 0 becomes 0.02 × 0.9604 = 0.019208.
  if (!nonfinite) {
    b.last_dance_friction_nonfinite.set(0);
    // The delta is taken against the friction that settle stored on the previous call.
    delta = friction - prev_dance_friction.get();
    const T beta = static_cast<T>(0.98);
    const T keep = static_cast<T>(1) - beta;
    b.dance_kl_ema_mean.set(b.dance_kl_ema_mean.get() * beta + friction * keep);
    const T kl_delta = friction - b.dance_kl_ema_mean.get();
    b.dance_kl_ema_var.set(b.dance_kl_ema_var.get() * beta + kl_delta * kl_delta * keep);
    b.delta_dance_kl_ema_mean.set(b.delta_dance_kl_ema_mean.get() * beta + delta * keep);
    const T delta_kl_delta = delta - b.delta_dance_kl_ema_mean.get();
    b.delta_dance_kl_ema_var.set(b.delta_dance_kl_ema_var.get() * beta + delta_kl_delta * delta_kl_delta * keep);
    centered = friction - b.dance_kl_ema_mean.get();
  } else {
    // A non-finite friction leaves all four averages untouched, clears every calm flag and the
    // tension streak, and continues with friction 1 so that delta and the z-scores stay defined.
    friction = static_cast<T>(1.0);
    b.last_dance_friction_nonfinite.set(1);
    b.adaptive_calm_ok.set(0);
    b.bounded_calm_ok.set(0);
    b.trainer_calm_ok.set(0);
    delta = friction - prev_dance_friction.get();
    centered = 0;
    b.tension_high_streak.set(0);
  }

  const T mean = b.dance_kl_ema_mean.get();
  const T delta_mean = b.delta_dance_kl_ema_mean.get();
  const T tiny = static_cast<T>(1e-08);
  // The tiny term keeps the spread positive: a variance of 0 gives sqrt(1e-8) = 1e-4.
  const T kl_std = std::sqrt(b.dance_kl_ema_var.get() + tiny);
  const T delta_kl_std = std::sqrt(b.delta_dance_kl_ema_var.get() + tiny);
  const T band_thresh = mean + static_cast<T>(s.band_std_mult) * kl_std;
  const T drift_thresh = delta_mean + static_cast<T>(s.drift_std_mult) * delta_kl_std;

  // With the example above, std ≈ sqrt(0.019208) ≈ 0.1386 and |2 − 1.02| / 0.1386 ≈ 7.07.
  const T sync_z = std::abs(friction - mean) / (kl_std + tiny);
  const T drift_z = std::abs(delta - delta_mean) / (delta_kl_std + tiny);
  // Uses the surprisal statistics that raw_pressure_on_scalars moves; NaN maps to 0 and +inf to
  // 10.
  const T world_z = nan_to_num(std::abs(world - surprisal_mean.get()) / (surprisal_std.get() + static_cast<T>(s.eps)),
                               0.0, 10.0, 0.0);
  // sync_z is already non-negative, so this only caps +inf at 10 and maps NaN to 0.
  const T tension_z = nan_to_num(std::abs(sync_z), 0.0, 10.0, 0.0);

  b.last_dance_z.set(sync_z);
  b.last_drift_z.set(drift_z);
  b.cosmic_surprisal_z.set(world_z);
  b.shakti_tension_z.set(tension_z);
  b.last_calm_band_thresh.set(band_thresh);
  b.last_calm_drift_thresh.set(drift_thresh);
  // Built before the early return, so both paths hand back delta and centered; on the non-finite
  // path these are 1 − prev_dance_friction and 0.
  std::tuple<at::Tensor, at::Tensor> result{host_scalar(delta, friction_in), host_scalar(centered, friction_in)};

  // The non-finite path skips the friction average and both streak phases, and clears their
  // records.
  if (nonfinite) {
    b.last_friction_drop_z.set(0);
    b.calm_streak.set(0);
    b.last_spike_applied.set(0);
    return result;
  }

  // Friction average of the collapse test, in float32.
  {
    // This block runs in float32 whatever T is: T values are narrowed to float and the results
    // widened back. With decay 0.9, an average of 1 and friction 2, the average becomes 0.9 + 0.2
    // = 1.1.
    const float decay = static_cast<float>(s.friction_ema_decay);
    const float keep = 1.0f - decay;
    const float fric = static_cast<float>(friction);
    const float fric_ema = static_cast<float>(b.friction_ema.get()) * decay + fric * keep;
    // The deviation is measured from the updated average: |2 − 1.1| × 0.1 = 0.09 from an absdev of
    // 0, so drop_z = (1.1 − 2) / 0.09 ≈ −10.
    const float fric_absdev =
        static_cast<float>(b.friction_ema_absdev.get()) * decay + std::abs(fric - fric_ema) * keep;
    const float drop_z = nan_to_num((fric_ema - fric) / (fric_absdev + static_cast<float>(1e-08)), 0.0, 10.0, -10.0);
    b.friction_ema.set(static_cast<T>(fric_ema));
    b.friction_ema_absdev.set(static_cast<T>(fric_absdev));
    b.last_friction_drop_z.set(static_cast<T>(drop_z));
  }

  // Phase 2: tension streak.
  b.tension_high_streak.set(tension_z >= static_cast<T>(s.tension_high_z) ? b.tension_high_streak.get() + 1 : 0);

  // Phase 3: calm streak and calm flags.
  const bool is_calm = friction < band_thresh && std::abs(delta) < std::abs(drift_thresh) && std::isfinite(friction);
  // Any step that is not calm resets the streak to 0.
  b.calm_streak.set(is_calm ? b.calm_streak.get() + 1 : 0);
  // With a window of 3, the third consecutive calm step sets the flags to 1.
  const T calm_ok = b.calm_streak.get() >= s.calm_window_steps ? 1 : 0;
  b.adaptive_calm_ok.set(calm_ok);
  // trainer_calm_ok is not written on this path; only the non-finite path clears it.
  b.bounded_calm_ok.set(calm_ok);
  return result;
}

// Returns false to decline before any write. It reads global_step without binding it, and binds
// last_pressure_raw from the stats list.
template <typename T>
bool settle_on_scalars(const at::Tensor& raw_in, const at::Tensor& friction_in, const at::Tensor& delta_in,
                       const at::Tensor& centered_in, at::TensorList stats, at::TensorList state,
                       const SettleSettings& s) {
  Cell<T> raw_cell, friction_cell, delta_cell, centered_cell;
  Cell<int64_t> global_step;
  Buffers<T> b;
#define KESTREL_X(name) b.bind(b.name, state[State::name]) &&
  // All four inputs are alias-tested against every bound buffer, since several of them come from
  // buffers of earlier steps.
  if (!raw_cell.read(raw_in) || !friction_cell.read(friction_in) || !delta_cell.read(delta_in) ||
      !centered_cell.read(centered_in) || !global_step.read(state[State::global_step]) ||
      !(KESTREL_X(last_spike_applied) KESTREL_X(prev_pressure_raw) KESTREL_X(last_dance_friction_centered)
            KESTREL_X(last_delta_dance_friction) KESTREL_X(last_delta_pressure_raw) KESTREL_X(prev_dance_friction)
                KESTREL_X(global_pressure) KESTREL_X(pressure_prev) b.bind(b.last_pressure_raw,
                                                                           stats[Stat::last_pressure_raw])) ||
      b.written_alias(raw_cell) || b.written_alias(friction_cell) || b.written_alias(delta_cell) ||
      b.written_alias(centered_cell))
    return false;
#undef KESTREL_X
  T raw = raw_cell.get();
  const T friction = friction_cell.get(), delta = delta_cell.get(), centered = centered_cell.get();

  // NaN and +inf become 1, and -inf becomes 0.
  raw = nan_to_num(raw, 1.0, 1.0, 0.0);

  // Phase 5: nonlinear spike.
  if (s.spike) {
    // A spike needs a step strictly past the warmup, a large |delta| and a large |centered|. When
    // s.spike is set, raw is clamped to [0, 1] even without a spike: with multiplier 2, 0.4
    // becomes 0.8 and 0.7 becomes 1.
    const bool spike = global_step.get() > s.spike_warmup_steps && std::abs(delta) > static_cast<T>(s.spike_tau) &&
                       std::abs(centered) > static_cast<T>(s.spike_epsilon);
    const T factor = spike ? static_cast<T>(s.spike_multiplier) : static_cast<T>(1.0);
    raw = clamp(raw * factor, 0.0, 1.0);
    b.last_spike_applied.set(spike ? 1 : 0);
  } else {
    b.last_spike_applied.set(0);
  }

  // Phase 6: bookkeeping.
  const T delta_raw = raw - b.prev_pressure_raw.get();
  b.last_dance_friction_centered.set(centered);
  b.last_delta_dance_friction.set(delta);
  b.last_delta_pressure_raw.set(delta_raw);
  // This is the value measure_on_scalars subtracts on the next call.
  b.prev_dance_friction.set(friction);
  // prev_pressure_raw is overwritten only after delta_raw has read the previous value.
  b.prev_pressure_raw.set(raw);
  // Replaces the record raw_pressure_on_scalars wrote with the value after the spike.
  b.last_pressure_raw.set(raw);

  // Phase 7: rate limit and smoothing.
  const T previous = b.pressure_prev.get();
  const T max_delta = static_cast<T>(s.max_pressure_delta);
  // A step toward raw is capped at max_delta: previous 0.2, raw 0.9 and max 0.1 give 0.3.
  const T limited = previous + clamp_by(raw - previous, -max_delta, max_delta);
  const T decay = static_cast<T>(s.pressure_ema_decay);
  // With global 0.5, decay 0.9 and limited 0.3, the result is 0.45 + 0.03 = 0.48.
  const T global = b.global_pressure.get() * decay + limited * (static_cast<T>(1.0) - decay);
  b.global_pressure.set(global);
  // The next call limits against this smoothed value, not against `limited`.
  b.pressure_prev.set(global);
  return true;
}

// Only float and double are instantiated, so these are the only T the three functions link for.
#define KESTREL_INSTANTIATE(T)                                                                           \
  template c10::optional<at::Tensor> raw_pressure_on_scalars<T>(const at::Tensor&, const at::Tensor&,    \
                                                                const at::Tensor&, at::TensorList,       \
                                                                const RawPressureSettings&);             \
  template c10::optional<std::tuple<at::Tensor, at::Tensor>> measure_on_scalars<T>(                      \
      const at::Tensor&, const at::Tensor&, at::TensorList, at::TensorList, const MeasureSettings&);    \
  template bool settle_on_scalars<T>(const at::Tensor&, const at::Tensor&, const at::Tensor&,            \
                                     const at::Tensor&, at::TensorList, at::TensorList, const SettleSettings&);
KESTREL_INSTANTIATE(float)
KESTREL_INSTANTIATE(double)
#undef KESTREL_INSTANTIATE

}  // namespace kestrel::kernels
