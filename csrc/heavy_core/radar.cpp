// OptimizedMorvaRadar: a causal long convolution along the sequence, one generated filter per
// channel, computed with zero-padded real FFTs of power-of-two length.
#include "heavy_core/heavy_core.h"
#include "runtime/gil.h"

#include "kernels/convolution.h"

#include <string>

namespace kestrel::heavy {
namespace {

constexpr const char* kRadarDoc =
    "Global radar: causal FFT long convolution of the hidden states along the sequence.\n"
    "\n"
    "Every channel has its own filter, generated on each call by a small network (Linear 1->64,\n"
    "SiLU, Linear 64->d_model) from the positions s / (max_l - 1). The convolution runs in float32\n"
    "through real FFTs zero-padded to the power of two at least 2 L, so nothing wraps around, and\n"
    "costs O(L log L). A sequence longer than max_l meets a filter of max_l taps.";

void radar_init(py::object self, py::object d_model_arg, py::object max_l_arg) {
  py::int_ d_model = arg_exact_int(d_model_arg, "d_model");
  py::int_ max_l = arg_exact_int(max_l_arg, "max_l");
  require_setting(d_model, "d_model", Need::NonNegative);
  require_setting(max_l, "max_l", Need::NonNegative);
  init_module_base(self);
  set_attr(self, "d_model", d_model);
  set_attr(self, "max_l", max_l);
  py::module_ nn = py::module_::import("torch.nn");
  set_attr(self, "filter_gen",
           nn.attr("Sequential")(nn.attr("Linear")(1, 64), nn.attr("SiLU")(), nn.attr("Linear")(64, d_model)));
  // The positions are max_l evenly spaced values from 0 to 1, one feature per row, matching the
  // Linear(1, 64) input. With max_l = 5 they are 0, 0.25, 0.5, 0.75 and 1. As a buffer, they
  // follow the module's device moves.
  py::object positions = py::module_::import("torch").attr("linspace")(0.0, 1.0, max_l).attr("view")(-1, 1);
  self.attr("register_buffer")("pos_indices", positions);
}

py::object radar_forward(py::object self, py::object x_arg) {
  at::Tensor x = arg_tensor(x_arg, "x");
  const auto sizes = unpack_shape_counted(x, 3);
  const int64_t L = sizes[1], D = sizes[2];

  // Only the first L positions are taken, and their spacing depends on max_l, not on L. With max_l
  // = 65536 and L = 100, the filter sees 0 to 99/65535, not the whole range from 0 to 1.
  at::Tensor positions = buffer(self, "pos_indices").slice(0, 0, L);
  // filter_gen maps [L, 1] to [L, d_model], and the permute turns that into one row of L taps per
  // channel.
  at::Tensor taps = call_tensor(child(self, "filter_gen"), to_py(positions), "filter_gen").permute({1, 0});
  const int64_t channels = taps.size(0);
  // The error repeats PyTorch's elementwise size-mismatch wording. For example, an input with D =
  // 512 given to a radar built with d_model = 256 raises it.
  if (D != channels) {
    // Each channel has its own filter: no broadcasting of one over the other.
    raise(PyExc_RuntimeError, "The size of tensor a (" + std::to_string(D) + ") must match the size of tensor b (" +
                                  std::to_string(channels) + ") at non-singleton dimension 2");
  }
  // In float32 whatever the input's dtype.
  const at::Tensor xf = converted(x, x.device(), at::kFloat), tf = converted(taps, taps.device(), at::kFloat);
  // Only the float32 copies xf and tf are used inside without_gil; no Python object is touched
  // there.
  const at::Tensor y = without_gil([&] { return kernels::causal_convolution(xf, tf); });
  // The result returns to the input's dtype, so a half-precision input gives a half-precision
  // output even though the convolution runs in float32.
  return to_py(converted(y, x.device(), x.scalar_type()));
}

}  // namespace

at::Tensor call_tensor(const py::object& module, const py::handle& input, const char* what) {
  py::object result = module(input);
  // A non-tensor result is refused with an argument-type error naming `what`.
  if (!is_tensor(result)) raise_arg_type(what, "Tensor", result);
  return from_py(result);
}

void define_radar(py::module_& m) {
  py::object cls = new_class(m, "OptimizedMorvaRadar", nn_module(), kRadarDoc);
  // max_l defaults to 65536, the longest sequence that gets a distinct tap for every position.
  def_method(cls, "__init__", &radar_init, nullptr, arg("d_model", "int"), arg("max_l", "int") = 65536);
  def_method(cls, "forward", &radar_forward,
             "Causal long convolution: [B, L, d_model] -> [B, L, d_model], in the input's dtype.",
             arg("x", "torch.Tensor"), returns("torch.Tensor"));
  def_conversion(cls);
}

}  // namespace kestrel::heavy
