// Rows of float32 on eight lanes, for the kernels that take a softmax over the rows of their
// inputs: loads and stores of whole and partial lane groups, an exponential for arguments at most 0
// by a polynomial (within two units in the last place), a row's maximum and the exponentials of a
// row less a shift. The same helpers for any T take the C library's functions one element at a
// time. A kernel compiles its rows for AVX2 and FMA as well (run_avx2) and takes that road where
// the processor has them (has_avx2).
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestrel::kernels::lanes {

// Internal helpers only, always inlined: passing eight-lane vectors by value changes no interface.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Floats __attribute__((vector_size(32)));
typedef int32_t Ints __attribute__((vector_size(32)));
typedef uint32_t Bits __attribute__((vector_size(32)));  // wraps where Ints would overflow
constexpr int64_t kLanes = 8;

constexpr float kExpLow = -87.33654475f;  // log(2 ** -126): below it, 0
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;  // log(2) in two parts, the first exact in few bits
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kRound = 12582912.0f;  // 1.5 * 2 ** 23: adding it rounds to an integer
constexpr uint32_t kRoundBits = 0x4b400000;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f,
                kP3 = 4.1665795894e-2f, kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

#define KESTREL_INLINE inline __attribute__((always_inline))

KESTREL_INLINE Floats splat(float v) { return Floats{} + v; }

KESTREL_INLINE Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first n < kLanes elements at p, the other lanes `fill`.
KESTREL_INLINE Floats load_part(const float* p, int64_t n, float fill) {
  float lanes[kLanes];
  for (int64_t k = 0; k < kLanes; ++k) lanes[k] = k < n ? p[k] : fill;
  return load(lanes);
}

KESTREL_INLINE void store(float* p, const Floats& v) { std::memcpy(p, &v, sizeof v); }

KESTREL_INLINE void store_part(float* p, const Floats& v, int64_t n) {
  float lanes[kLanes];
  store(lanes, v);
  for (int64_t k = 0; k < n; ++k) p[k] = lanes[k];
}

// exp(x) for x <= 0 (and -inf): 2 ** n * exp(r), n the integer nearest to x / log(2) and
// |r| <= log(2) / 2, exp(r) by its polynomial; 0 below log(2 ** -126), whatever the lanes there
// computed on the way. (A positive x would give wrong numbers: the rows never pass one, every
// element being at most the row's maximum.) The exponent's bits are worked in unsigned lanes: below
// that range (down to -inf) and for NaN, n and n + 127 leave what a signed lane may hold or shift,
// and those lanes are masked or NaN afterwards anyway; in range the bits are the same.
KESTREL_INLINE Floats exp_nonpositive(const Floats& x) {
  const Ints underflow = x < kExpLow;
  const Floats t = x * kLog2e + kRound;
  const Floats n = t - kRound;
  const Bits power = reinterpret_cast<Bits>(t) - kRoundBits;
  Floats r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  Floats p = splat(kP0);
  p = p * r + kP1;
  p = p * r + kP2;
  p = p * r + kP3;
  p = p * r + kP4;
  p = p * r + kP5;
  p = p * (r * r) + r + 1.0f;
  const Floats two_n = reinterpret_cast<Floats>((power + 127u) << 23);
  return reinterpret_cast<Floats>(reinterpret_cast<Ints>(p * two_n) & ~underflow);
}

// log(x) for normal positive x (and NaN, which stays NaN): x = m * 2 ** e with m in
// [sqrt(1/2), sqrt(2)), log(1 + (m - 1)) by its polynomial, plus e log(2) in two parts (within two
// units in the last place). Zero, negative, infinite and subnormal x give wrong numbers: the
// kernels pass probabilities plus a positive floor.
KESTREL_INLINE Floats log_normal(const Floats& x) {
  const Ints bits = reinterpret_cast<Ints>(x);
  Ints e = ((bits >> 23) & 0xff) - 126;
  Floats m = reinterpret_cast<Floats>((bits & 0x807fffff) | 0x3f000000);  // in [1/2, 1)
  const Ints low = m < 0.707106781186547524f;
  e += low;  // the mask is -1 where set
  m = m - 1.0f + reinterpret_cast<Floats>(reinterpret_cast<Ints>(m) & low);
  const Floats z = m * m;
  Floats y = splat(7.0376836292e-2f);
  y = y * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  const Floats n = __builtin_convertvector(e, Floats);
  y = y + n * kLn2Lo;
  y = y - 0.5f * z;
  const Floats result = m + y + n * kLn2Hi;
  return x != x ? x : result;
}

// The row's maximum; nan when it holds one.
KESTREL_INLINE float row_max(const float* row, int64_t n) {
  const float lowest = -std::numeric_limits<float>::infinity();
  Floats top = splat(lowest);
  Ints nan = Ints{};
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const Floats v = load(row + j);
    nan |= v != v;
    top = v > top ? v : top;
  }
  if (j < n) {
    const Floats v = load_part(row + j, n - j, lowest);
    nan |= v != v;
    top = v > top ? v : top;
  }
  float best = lowest;
  bool any_nan = false;
  for (int64_t k = 0; k < kLanes; ++k) {
    best = top[k] > best ? top[k] : best;
    any_nan = any_nan || nan[k] != 0;
  }
  return any_nan ? std::numeric_limits<float>::quiet_NaN() : best;
}

// dst[j] = exp(row[j] - shift), shift at least every element; their sum.
KESTREL_INLINE float exp_row(const float* row, float shift, float* dst, int64_t n) {
  Floats sum = Floats{};
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const Floats e = exp_nonpositive(load(row + j) - shift);
    store(dst + j, e);
    sum += e;
  }
  if (j < n) {
    const Floats e = exp_nonpositive(load_part(row + j, n - j, -std::numeric_limits<float>::infinity()) - shift);
    store_part(dst + j, e, n - j);
    sum += e;
  }
  return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

template <typename T>
KESTREL_INLINE T row_max(const T* row, int64_t n) {
  T best = -std::numeric_limits<T>::infinity();
  bool nan = false;
  for (int64_t j = 0; j < n; ++j) {
    best = row[j] > best ? row[j] : best;
    nan = nan || std::isnan(row[j]);
  }
  return nan ? std::numeric_limits<T>::quiet_NaN() : best;
}

template <typename T>
KESTREL_INLINE T exp_row(const T* row, T shift, T* dst, int64_t n) {
  T sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    dst[j] = std::exp(row[j] - shift);
    sum += dst[j];
  }
  return sum;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same rows compiled for AVX2 and FMA, taken where the processor has them.
template <typename Rows>
__attribute__((target("avx2,fma"))) void run_avx2(const Rows& rows, int64_t begin, int64_t end) {
  rows.run(begin, end);
}

inline bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
template <typename Rows>
void run_avx2(const Rows& rows, int64_t begin, int64_t end) {
  rows.run(begin, end);
}

inline bool has_avx2() { return false; }
#endif

template <typename Rows>
void run_baseline(const Rows& rows, int64_t begin, int64_t end) {
  rows.run(begin, end);
}

// body.run(begin, end) over [0, count), in the AVX2 and FMA build where the processor has them: on
// the calling thread when `serial`, else across the pool in tasks of at least `grain`.
template <typename Body>
void run_lanes(const Body& body, int64_t count, int64_t grain, bool serial) {
  const bool avx2 = has_avx2();
  const auto run = [&](int64_t begin, int64_t end) {
    if (avx2) {
      run_avx2(body, begin, end);
    } else {
      run_baseline(body, begin, end);
    }
  };
  if (serial) {
    run(0, count);
  } else {
    at::parallel_for(0, count, grain, run);
  }
}

}  // namespace kestrel::kernels::lanes
