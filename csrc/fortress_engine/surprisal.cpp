// Surprisal statistics of the fortress: running first and second moments of the block's
// surprisal and the stability verdict that gates covariance accumulation and promotion.
#include "fortress_engine/fortress.h"

#include "kernels/surprisal_stats.h"

#include <tuple>

namespace kestrel::fortress {
namespace {

// Returns (mu, var, is_stable): mu is the z_mu_ema buffer itself, var the clamped variance and
// is_stable a zero-dimensional boolean tensor. A non-finite score leaves both moments as they
// were and makes the call unstable, so one bad value cannot poison the statistics for good.
// `stable_out`, when given, receives the truth of is_stable.
py::object update_stats(const Memory& mem, const py::object& surprisal_score, bool* stable_out) {
  const at::Tensor score = arg_tensor(surprisal_score, "surprisal_score");
  const at::Tensor z = score.requires_grad() ? score.detach() : score;
  const kernels::SurprisalSettings settings{mem.settings().alpha_ema, mem.setting<Cfg::eps>(),
                                            mem.setting<Cfg::tau_mu>(), mem.setting<Cfg::tau_sigma>()};
  at::Tensor var, is_stable;
  std::tie(var, is_stable) = kernels::fortress_surprisal_stats(z, mem[Buf::z_mu_ema], mem[Buf::z_m2_ema],
                                                               mem[Buf::stable_steps], mem[Buf::stable_streak], settings);
  if (stable_out) *stable_out = scalar_truth(is_stable);
  return py::make_tuple(mem.object(Buf::z_mu_ema), to_py(var), to_py(is_stable));
}

}  // namespace

bool surprisal_stable(const Memory& mem, const py::object& surprisal_score) {
  if (mem.own(Method::update_surprisal_stats)) {
    bool stable = false;
    mem.run(Method::update_surprisal_stats, [&] { update_stats(mem, surprisal_score, &stable); });
    return stable;
  }
  return truth(unpack(mem.method(Method::update_surprisal_stats)(surprisal_score), 3)[2]);
}

void define_surprisal_methods(const py::object& cls) {
  def_memory_method(
      cls, Method::update_surprisal_stats,
      [](py::object self, py::object surprisal_score) {
        return update_stats(Memory(self, Method::update_surprisal_stats), surprisal_score, nullptr);
      },
      "Update surprisal statistics and detect stability.", arg("surprisal_score", "torch.Tensor"));
}

}  // namespace kestrel::fortress
