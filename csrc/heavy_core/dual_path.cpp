// Pieces shared by the dual-path engines: host reads and the interpreter's comparisons.
#include "heavy_core/dual_path.h"

namespace kestrel::heavy {

// Every tensor is queued before the single fetch, and the slots are read back in the order they
// were added, so the i-th value returned belongs to the i-th argument.
std::vector<double> read_scalars(std::initializer_list<at::Tensor> values) {
  HostScalars reader;
  for (const at::Tensor& v : values) reader.add_real(v);
  reader.fetch();
  std::vector<double> host;
  host.reserve(values.size());
  for (size_t slot = 0; slot < values.size(); ++slot) host.push_back(reader.real(slot));
  return host;
}

// The module's parameters() iterator is used, so parameters of its submodules are switched too.
void set_requires_grad(const py::object& module, bool flag) {
  for (py::handle p : module.attr("parameters")()) p.attr("requires_grad_")(flag);
}

// The comparison goes through the interpreter, so an int setting compared with a float bound
// behaves as it would in Python.
bool py_eq(const py::handle& a, const py::handle& b) { return rich_compare(a, b, Py_EQ); }
bool py_gt(const py::handle& a, const py::handle& b) { return rich_compare(a, b, Py_GT); }
bool py_ge(const py::handle& a, const py::handle& b) { return rich_compare(a, b, Py_GE); }

}  // namespace kestrel::heavy
