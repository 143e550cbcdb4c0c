// One call of a dual-path core: the lite core, the heavy core and the two-head engine run it. A fast
// block runs on the input and a slow block on the radar's long convolution of it; their
// disagreement, the engrams' conflict and a surprisal feed the slow fortress's global pressure, and
// a sigmoid of that pressure routes between the fast stream and the slow one (or a bridge from the
// fast stream to the slow one). What the cores do differently is a named choice of DualPathChoices.
//
// The call reads the core once as it starts: its paths (each through one CoreBlock), its radar,
// its bridge when it mixes one in, its routing parameters, the slow path's fortress and the
// switch of the slow fortress's pressure update; the fields of the configuration records come
// through one RecordFields that the paths' blocks and memories share. Before the fast path runs,
// both paths are checked (what either block, or the pressure update from both heads, would refuse
// is refused with nothing changed).
//
// The sharded core holds one path per process and runs no call of this kind; its head goes
// through the same CoreBlock reading and check (heavy_core/sharded.cpp).
#pragma once

#include "fortress_engine/fortress_view.h"

#include <memory>

// Exported from the dual-path library, as the fortress engine's declarations are.
namespace kestrel {
namespace dual_path __attribute__((visibility("default"))) {

// The pressure above which a core reports "SIEGE" (else "FLOW"), strictly above.
inline constexpr double kSiegeThreshold = 0.6;
// The pressure below which the two-head engine reports "REFLEX" (else "DELIBERATION").
inline constexpr double kReflexThreshold = 0.4;
// The least routing weight inside the heavy core's freeze window after a shock.
inline constexpr double kFreezeFloor = 0.9;

inline const char* siege_mode(double pressure) { return pressure > kSiegeThreshold ? "SIEGE" : "FLOW"; }
inline const char* reflex_mode(double pressure) { return pressure < kReflexThreshold ? "REFLEX" : "DELIBERATION"; }

// The symmetric KL disagreement of the heads, as the core computes it (its own member, or the
// override on the instance): core, fast output, slow output, temperature.
using SymmetricKL = py::object (*)(const InstanceReading& core, const py::object& fast, const py::object& slow,
                                   double temperature);

struct DualPathChoices {
  const char* core;       // the class name, in refusals
  const char* fast_path;  // the attributes that hold the paths
  const char* slow_path;

  // One block on both paths: it runs twice from the state it carried in, one reading for both
  // (the heavy core's shared backbone), or as two paths that know nothing of each other.
  enum class SharedPath { OneBlockTwoRuns, TwoPaths } shared;

  // How a path's (output, diagnostics) pair is unpacked: the interpreter's wording, or that of
  // compiled modules ("need more than 1 value to unpack").
  enum class Unpack { Interpreter, Compiled } unpack;

  // The heads' disagreement fed to the pressure:
  //  - KL: `symmetric_kl`, converted to the pressure's device and dtype (the heavy core);
  //  - KLFiniteOrOne: the same, a non-finite value replaced by 1.0 on the device (the two-head
  //    engine);
  //  - MeanAbsDifference: mean |y_fast - y_slow| of the detached outputs, computed only for the
  //    update (the lite core).
  enum class Sync { KL, KLFiniteOrOne, MeanAbsDifference } sync;
  SymmetricKL symmetric_kl;  // for the KL rules

  // The conflict fed to the pressure: the engrams' mean conflict_ema, or 0.0.
  enum class Conflict { EngramMean, Zero } conflict;
  // The surprisal fed to the pressure: the slow diagnostics' surprisal_score (1.0 when absent), or
  // the slow fortress's last_surprisal buffer.
  enum class Surprisal { SlowDiagnostics, FortressBuffer } surprisal;

  // A slow path without a fortress_config: refused, or no pressure update (the lite core, which
  // also takes a false record as no update).
  bool slow_config_optional;

  const char* bridge;  // the attribute that holds the bridge, or none (the two-head engine)

  // What the core decides on the host and routes by, which a trace fixes at the traced call (the
  // heavy core's shock control, the surprisal the heavy and lite cores feed their slow fortress),
  // or none (the two-head engine, whose trace follows it). A traced call of a core that names them
  // warns with a torch.jit.TracerWarning naming them and the fortresses' own host decisions, once
  // both paths are checked and before anything is written.
  const char* traced_decisions;
};

// What the two paths gave, and the slow fortress's KL temperature as the call read it between the
// checks (for the KL disagreements).
struct PathOutputs {
  py::object y_fast_obj, y_slow_obj, diag_fast, diag_slow;
  at::Tensor y_fast, y_slow;
  double temperature = 2.0;
};

// The heads' disagreement: as the core computed it, as fed to the pressure, and (KLFiniteOrOne)
// whether it was finite.
struct Disagreement {
  at::Tensor raw, fed, finite;
};

class DualPathCall {
 public:
  DualPathCall(const py::object& self, const DualPathChoices& choices);
  ~DualPathCall();
  DualPathCall(const DualPathCall&) = delete;
  DualPathCall& operator=(const DualPathCall&) = delete;

  const InstanceReading& core() const { return core_; }
  const CoreBlock& slow() const { return slow_owned_ ? *slow_owned_ : fast_; }
  bool shared() const { return !slow_owned_; }
  const FortressView& fortress() const { return fortress_; }

  // Both paths checked (then, while traced, the warning of the choices' traced_decisions), then
  // run: the fast one on x, the slow one on radar(x).
  PathOutputs run(const py::object& x, const py::object& state, bool diagnose) const;
  // The heads' disagreement and, when the slow fortress's enable_vgt is on, the pressure update it
  // feeds. `device`: the input's.
  Disagreement feed_pressure(const PathOutputs& paths, const at::Device& device) const;
  // The routing weight for the pressure P, floored at kFreezeFloor when `floored`.
  at::Tensor weight(const at::Tensor& P, bool floored = false) const;
  // The bridge's context for the pressure P (the choices' bridge).
  at::Tensor bridge(const PathOutputs& paths, const at::Tensor& P) const;

 private:
  const DualPathChoices& choices_;
  mutable RecordFields records_;
  InstanceReading core_;
  py::object fast_path_, slow_path_;
  bool one_block_;  // the choices share one block and the core holds one block under both paths
  CoreBlock fast_;
  std::unique_ptr<CoreBlock> slow_owned_;  // none when one block serves both paths
  py::object radar_, bridge_;
  at::Tensor sharpness_, threshold_;
  const FortressView& fortress_;
  bool vgt_ = false;
};

}  // namespace dual_path
}  // namespace kestrel
