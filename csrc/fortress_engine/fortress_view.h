// How the cores built on war engine blocks reach a block and its fortress memory. A core makes one
// CoreBlock per block for each of its calls: the block, its integrator and its fortress are read
// once, as it is made, and the check before any block runs, the block's forward (twice, for a
// block that serves both paths) and what the core reads and updates of the fortress all work on
// that one reading. A method of the block or the memory that the instance overrides is still
// called through the instance. Lives no longer than the core's call.
//
// The code behind this header lives in the fortress engine's library, which the cores link.
#pragma once

#include "runtime/runtime.h"

#include <memory>

// Exported from the fortress engine's library, as the runtime's declarations are.
namespace kestrel __attribute__((visibility("default"))) {

namespace fortress {
struct BlockReading;
}

// What a core reads and updates of one block's fortress memory, on the block's reading. Buffers are
// fetched from the memory's registry at each access, so that one the memory replaced (its pressure
// update, a promotion, .to()) is seen.
class FortressView {
 public:
  at::Tensor pressure() const;         // global_pressure
  at::Tensor step() const;             // global_step
  at::Tensor friction_ema() const;     // friction_ema
  at::Tensor friction_drop_z() const;  // last_friction_drop_z
  at::Tensor last_surprisal() const;   // last_surprisal
  at::Tensor next_engram_id() const;   // next_engram_id

  // The diagnostics keys of the readings of the last pressure update that the two-head engine
  // reports; reading(i) is the buffer behind key i.
  static constexpr const char* kPressureReadingKeys[] = {
      "last_dance_friction_nonfinite", "vgt_dance_friction_centered", "vgt_delta_dance_friction",
      "vgt_pressure_raw",              "bounded_calm_ok",             "adaptive_calm_ok",
  };
  at::Tensor reading(size_t i) const;

  // float(_kl_temperature), or 2.0 when the memory has no such attribute; read once a call.
  double kl_temperature() const;
  // The engrams' mean conflict_ema; 0.0 without engrams.
  double average_conflict() const;
  // _update_global_pressure(conflict, surprisal, friction, fast_logits=fast.detach(),
  // slow_logits=slow.detach()).
  void update_pressure(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                       const at::Tensor& fast, const at::Tensor& slow) const;
  // maybe_promote_to_deep_engram(stable=True, trainer_ok=True): whether an engram was promoted.
  bool promote() const;

 private:
  friend class CoreBlock;
  explicit FortressView(const fortress::BlockReading& reading) : reading_(reading) {}
  const fortress::BlockReading& reading_;
};

// One block a core runs, for the duration of one call of the core.
class CoreBlock {
 public:
  explicit CoreBlock(const py::object& block);
  ~CoreBlock();
  CoreBlock(const CoreBlock&) = delete;
  CoreBlock& operator=(const CoreBlock&) = delete;

  const py::object& module() const;
  const InstanceReading& instance() const;
  const InstanceReading& integrator() const;
  const FortressView& fortress() const { return fortress_; }

  // `state` is None or a dict, as the core refused anything else as its call started.
  //
  // Refuses, before any block runs, what this block would refuse: the error the block's forward
  // would raise for that input, with nothing changed (`with_logits`: the core then updates the
  // block's global pressure from both heads' logits). A block whose _check_forward is None, or
  // whose forward_with_diagnostics is replaced on the instance (not the forward the check
  // describes), is not checked.
  void check(const py::object& x, const py::object& state, bool with_logits) const;
  // block.forward_with_diagnostics(x, state, diagnose).
  py::object run(const py::object& x, const py::object& state, bool diagnose) const;

 private:
  std::unique_ptr<fortress::BlockReading> reading_;
  FortressView fortress_;
};

}  // namespace kestrel
