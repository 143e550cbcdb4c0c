// The war engine block: its classes, the settings, gate layers and methods a call reads of it,
// and the reading of one block (with its integrator and fortress memory) for one call.
#pragma once

#include "fortress_engine/memory.h"
#include "runtime/runtime.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// ---------------------------------------------------------------------------------------------
// War engine block

py::object define_block_class(py::module_& m);        // WarEngineTevZOZU_V722_FU
// WarEngineTevZOZU_V722_FU_Bounded, a subclass of `block` for deep residual stacks.
void define_bounded_block_class(py::module_& m, const py::object& block);

// The plain attributes a block's forward keeps on the block (block.cpp): the handle of the newest
// call's projection hook, and the record of its last graphless call.
inline constexpr const char* kHookHandle = "_sigma_hook_handle";
inline constexpr const char* kGraphlessCall = "_graphless_call";

// What one forward call of a block hands on to its diagnostics.
struct BlockCall {
  py::object sigma;            // the integrator's new states, as the integrator returned them
  at::Tensor surprisal;        // the call's surprisal score
  bool stable = false;         // the verdict of the fortress's surprisal statistics
  py::object integrator_diag;  // the integrator's own diagnostics dictionary
  at::Tensor state_variance;   // the block's state_variance_ema
  bool vgt = false;            // the block's fortress_config.enable_vgt, as the call read it
};
// The block's diagnostics dictionary for one call (refreshes the fortress usage metrics first).
py::dict block_diagnostics(const py::object& block, const Memory& fortress, const BlockCall& call);

// The settings of the block that a call reads.
struct BlockSettings {
  bool vgt = false;            // fortress_config.enable_vgt: the band and the pressure update
  double g_min = 0, g_max = 0;  // _g_min, _g_max (read when the band is on)
  int64_t d_state = 0;         // config.d_state

  BlockSettings(const InstanceReading& block, RecordFields& records);
};

// What the block's own gate reads of the block: its gain, coupling and two gate layers.
struct GateLayers {
  at::Tensor gain;      // surprisal_gain
  py::object gate_train;
  py::object gate_infer;
  at::Tensor coupling;  // infer_coupling

  explicit GateLayers(const InstanceReading& block);
};

// The block's methods that a call reaches through the instance: the gate its forward calls, and
// the forward and the check that a core calls.
enum class BlockMethod : size_t { compute_gate, forward_with_diagnostics, _check_forward };
inline constexpr std::array<const char*, 3> kBlockMethodNames = {"compute_gate", "forward_with_diagnostics",
                                                                  "_check_forward"};
using BlockMethods = MethodTable<kBlockMethodNames.size()>;
// The table of WarEngineTevZOZU_V722_FU, filled as its methods are defined.
BlockMethods& block_methods();
// The class WarEngineTevZOZU_V722_FU, kept as it is defined (None before).
py::object& block_class();

struct BlockReading;

// What the block's own forward and check read of the block besides their input: the projections,
// the settings and, for its own gate, the gate's layers; of the integrator, the two methods the
// forward calls (once for a call that runs the block on both paths), and its decay, which is
// refused here as well. What can be refused of them is refused as they are read, before anything
// is written.
struct ForwardParts {
  explicit ForwardParts(const BlockReading& reading);
  py::object input_proj, output_proj;
  py::object compute_surprisal, integrator_forward;  // integrator.compute_surprisal, .forward_with_diagnostics
  BlockSettings settings;
  std::optional<GateLayers> gate_layers;  // read when compute_gate is the class's own
  at::Tensor state_variance;              // state_variance_ema
};

// One war engine block for one call: the block, its integrator and its fortress memory, each read
// once as the call starts, and which of the block's methods the instance still resolves to the
// class's own; the parts its own forward and check read, on first use (a core that only calls
// a forward replaced on the instance needs none of them). A core that runs one block on both of
// its paths runs both on one reading. The fields of the configuration records come through
// `records`: the core call's shared reading of them, or the block call's own.
struct BlockReading {
  explicit BlockReading(const py::object& block, RecordFields* records = nullptr);
  BlockReading(const BlockReading&) = delete;
  BlockReading& operator=(const BlockReading&) = delete;

  bool own(BlockMethod m) const { return own_methods[static_cast<size_t>(m)]; }
  const ForwardParts& forward_parts() const {
    if (!parts_) parts_.emplace(*this);
    return *parts_;
  }

 private:
  RecordFields own_records_;  // when the caller shares none

 public:
  RecordFields* records;
  InstanceReading block;
  InstanceReading integrator;
  py::object fortress;
  Memory mem;
  std::bitset<kBlockMethodNames.size()> own_methods;

 private:
  mutable std::optional<ForwardParts> parts_;
};

// forward_with_diagnostics(x, state, return_diagnostics) on one reading of the block. Here and in
// block_check, `state` is None or a dict: the caller refuses anything else before the block is read.
py::tuple block_forward(const BlockReading& reading, const py::object& x, const py::object& state,
                        const py::object& return_diagnostics);
// _check_forward(x, state, with_logits) on one reading of the block.
void block_check(const BlockReading& reading, const py::object& x, const py::object& state, bool with_logits);

}  // namespace fortress
}  // namespace kestrel
