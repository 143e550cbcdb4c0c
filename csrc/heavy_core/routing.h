// The routing weight of the dual-path cores (the heavy core, the two-head engine and the lite
// core): how much of the slow stream a call lets through, from the slow fortress's global pressure.
#pragma once

#include "runtime/runtime.h"

namespace kestrel::heavy {

// sigmoid(routing_sharpness * (pressure - routing_threshold)), with the core's two parameters as
// its call read them.
inline at::Tensor routing_weight(const at::Tensor& sharpness, const at::Tensor& threshold, const at::Tensor& pressure) {
  return at::sigmoid(sharpness * (pressure - threshold));
}

}  // namespace kestrel::heavy
