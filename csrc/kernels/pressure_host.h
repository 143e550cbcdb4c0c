// The pressure operators' steps on host numbers (see pressure.h), for their CPU kernels: each
// takes the call when every input and buffer it needs is a zero-dimensional host tensor of T (the
// counters int64) and no input shares memory with a buffer it writes, and otherwise declines (an
// empty result, or false) with nothing read or written, leaving the call to the ATen reference.
#pragma once

#include "kernels/pressure.h"

#include <c10/util/Optional.h>

namespace kestrel::kernels {

#define KESTREL_X(name) name,
// Positions in the `stats` and `state` lists.
struct Stat {
  enum : size_t { KESTREL_PRESSURE_STATS(KESTREL_X) count };
};
struct State {
  enum : size_t { KESTREL_PRESSURE_STATE(KESTREL_X) count };
};
#undef KESTREL_X

template <typename T>
c10::optional<at::Tensor> raw_pressure_on_scalars(const at::Tensor& conflict, const at::Tensor& surprisal,
                                                  const at::Tensor& friction, at::TensorList stats,
                                                  const RawPressureSettings& s);

template <typename T>
c10::optional<std::tuple<at::Tensor, at::Tensor>> measure_on_scalars(const at::Tensor& friction,
                                                                     const at::Tensor& surprisal,
                                                                     at::TensorList stats, at::TensorList state,
                                                                     const MeasureSettings& s);

template <typename T>
bool settle_on_scalars(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                       const at::Tensor& centered, at::TensorList stats, at::TensorList state,
                       const SettleSettings& s);

}  // namespace kestrel::kernels
