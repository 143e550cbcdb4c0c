// How the cores built on war engine blocks reach a block and its fortress memory. A core makes one
// CoreBlock per path for each of its calls. For a war engine block (the class or a subclass) the
// block, its integrator and its fortress are read once, as it is made, and the check before any
// block runs, the block's forward (twice, for a block that serves both paths) and what the core
// reads and updates of the fortress all work on that one reading; a method of the block or the
// memory that the instance overrides is still called through the instance. Any other module
// serving as a path (a wrapper around a block, a block-like module of the user's) is called
// through its forward_with_diagnostics, and only what the core asks of it beyond that is read: its
// fortress, its fortress_config, its integrator. A path that lacks what its core asks is refused,
// naming the path and what it lacks, as the core asks it, before any path runs. Lives no longer
// than the core's call.
//
// The code behind this header lives in the fortress engine's library, which the cores link.
#pragma once

#include "fortress_engine/record_fields.h"
#include "runtime/runtime.h"

#include <memory>

// Exported from the fortress engine's library, as the runtime's declarations are.
namespace kestrel __attribute__((visibility("default"))) {

namespace fortress {
struct BlockReading;
class Memory;
}

// What a core reads and updates of one path's fortress memory, on one reading of the memory (the
// block's, for a war engine block). Buffers are fetched from the memory's registry at each access,
// so that one the memory replaced (its pressure update, a promotion, .to()) is seen.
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
  FortressView() = default;
  const fortress::Memory* mem_ = nullptr;
};

// One block a core runs, for the duration of one call of the core.
class CoreBlock {
 public:
  // `core` and `path`: the class name of the core and the attribute that holds the path, for the
  // refusals ("ZuravMorvaV8_2H", "slow_path"). `records`: the core call's reading of the
  // configuration records, shared by its blocks and memories (null: the path reads its own).
  CoreBlock(const py::object& block, const char* core, const char* path, RecordFields* records = nullptr);
  ~CoreBlock();
  CoreBlock(const CoreBlock&) = delete;
  CoreBlock& operator=(const CoreBlock&) = delete;

  const py::object& module() const;
  const InstanceReading& instance() const;
  // Whether the path is a war engine block (the class or a subclass).
  // The path's integrator, which carries its state from call to call (`sigma_prev`); a path that
  // has none is refused (TypeError).
  const InstanceReading& integrator() const;
  // The path's fortress memory; a path whose `fortress` is missing or not a FortressUnbrokenMemory
  // is refused (TypeError).
  const FortressView& fortress() const;
  // The path's fortress_config; a path that has none is refused (TypeError), unless `or_none`,
  // which gives None for it.
  py::object fortress_config(bool or_none = false) const;

  // `state` is None or a dict, as the core refused anything else as its call started.
  //
  // Refuses, before any block runs, what this block would refuse: the error the block's forward
  // would raise for that input, with nothing changed (`with_logits`: the core then updates the
  // block's global pressure from both heads' logits). A path whose forward_with_diagnostics is
  // replaced on the instance (not the forward the check describes), or whose _check_forward is
  // missing or None, is not checked; a module other than a block is checked by its own
  // _check_forward when it has one.
  void check(const py::object& x, const py::object& state, bool with_logits) const;
  // block.forward_with_diagnostics(x, state, diagnose); a forward that is not the block's own is
  // given `state` and `return_diagnostics` by keyword when `by_keyword`.
  py::object run(const py::object& x, const py::object& state, bool diagnose, bool by_keyword = false) const;

 private:
  [[noreturn]] void refuse(const std::string& lacks) const;

  const char* core_;
  const char* path_;
  RecordFields* records_;
  std::unique_ptr<fortress::BlockReading> reading_;  // a war engine block
  // Any other module: its reading, and what the core asked of it beyond its forward.
  std::unique_ptr<InstanceReading> other_;
  mutable std::unique_ptr<InstanceReading> integrator_;
  mutable py::object memory_;
  mutable std::unique_ptr<fortress::Memory> mem_;
  mutable FortressView fortress_;
};

}  // namespace kestrel
