// A module's buffers by name, through its own registry: for code that walks the buffers of
// modules it does not know (the backbones' checkpoint replay). Defined in module_access.cpp.
#pragma once

#include "runtime/runtime.h"

#include <utility>
#include <vector>

namespace kestrel __attribute__((visibility("default"))) {

// The module's own buffers as (name, tensor) pairs, in registration order, through
// named_buffers(recurse=False); a name holding None is left out.
std::vector<std::pair<py::str, at::Tensor>> own_buffers(const py::handle& self);
// The buffer `name` of the module now: a tensor, or None when the name holds None or is no
// longer a buffer of the module.
py::object buffer_or_none(const py::handle& self, const py::str& name);
// Puts `t` in the module's buffer `name` through nn.Module.__setattr__, so that the name stays a
// buffer; a name that is no longer a buffer of the module is refused with an AttributeError.
void set_buffer(const py::handle& self, const py::str& name, const at::Tensor& t);

}  // namespace kestrel
