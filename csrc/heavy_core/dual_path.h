// Pieces shared by the dual-path engines of the heavy core module (the heavy core, the two-head
// engine and the two-GPU core): how they bring a handful of device scalars to the host in one read
// and compare settings as the interpreter does. Their blocks, and what they read of the slow
// fortress, they reach through fortress_view.h.
#pragma once

#include "fortress_engine/fortress_view.h"
#include "heavy_core/heavy_core.h"

#include <vector>

namespace kestrel::heavy {

// The values of one-element tensors as doubles, in order, with a single device-to-host read.
std::vector<double> read_scalars(std::initializer_list<at::Tensor> values);

// requires_grad_(flag) on every parameter of `module`.
void set_requires_grad(const py::object& module, bool flag);

// The truth of `a == b`, `a > b` and `a >= b` as the interpreter evaluates them.
bool py_eq(const py::handle& a, const py::handle& b);
bool py_gt(const py::handle& a, const py::handle& b);
bool py_ge(const py::handle& a, const py::handle& b);

}  // namespace kestrel::heavy
