// The routing weight of the dual-path cores (the heavy core, the two-head engine and the lite
// core): how much of the slow stream a call lets through, from the slow fortress's global pressure.
#pragma once

#include "runtime/runtime.h"

namespace kestrel::heavy {

// sigmoid(routing_sharpness * (pressure - routing_threshold)), with the two parameters of `self`.
inline at::Tensor routing_weight(const py::handle& self, const at::Tensor& pressure) {
  return at::sigmoid(parameter(self, "routing_sharpness") * (pressure - parameter(self, "routing_threshold")));
}

}  // namespace kestrel::heavy
