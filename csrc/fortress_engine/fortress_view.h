// What the block and the cores read of a fortress's engram list.
#pragma once

#include "runtime/runtime.h"

namespace kestrel {

// The mean `conflict_ema` of the records of the fortress's engram list (the last item of each
// 4-tuple entry); 0.0 for an empty list.
inline double average_conflict(const py::handle& fortress) {
  const py::object stack = fortress.attr(interned("engram_stack"));
  const size_t n = py::len(stack);
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (py::handle entry : stack) {
    const py::object meta = unpack(entry, 4)[3];
    sum += arg_float(meta.attr(interned("conflict_ema")), "conflict_ema");
  }
  return sum / static_cast<double>(n);
}

}  // namespace kestrel
