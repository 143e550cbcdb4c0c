// The cores' hold on a block and its fortress (fortress_view.h), on one reading of the block.
#include "fortress_engine/fortress_view.h"

#include "fortress_engine/fortress.h"

namespace kestrel {

using fortress::BlockMethod;
using fortress::BlockReading;
using fortress::Buf;

namespace {

// The buffers behind FortressView::kPressureReadingKeys, in order.
constexpr Buf kPressureReadingBuffers[] = {
    Buf::last_dance_friction_nonfinite, Buf::last_dance_friction_centered, Buf::last_delta_dance_friction,
    Buf::last_pressure_raw,             Buf::bounded_calm_ok,              Buf::adaptive_calm_ok,
};
static_assert(std::size(kPressureReadingBuffers) == std::size(FortressView::kPressureReadingKeys),
              "a buffer for every key");

}  // namespace

at::Tensor FortressView::pressure() const { return reading_.mem[Buf::global_pressure]; }
at::Tensor FortressView::step() const { return reading_.mem[Buf::global_step]; }
at::Tensor FortressView::friction_ema() const { return reading_.mem[Buf::friction_ema]; }
at::Tensor FortressView::friction_drop_z() const { return reading_.mem[Buf::last_friction_drop_z]; }
at::Tensor FortressView::last_surprisal() const { return reading_.mem[Buf::last_surprisal]; }
at::Tensor FortressView::next_engram_id() const { return reading_.mem[Buf::next_engram_id]; }
at::Tensor FortressView::reading(size_t i) const { return reading_.mem[kPressureReadingBuffers[i]]; }

double FortressView::kl_temperature() const { return reading_.mem.kl_temperature_or(2.0); }

double FortressView::average_conflict() const { return fortress::average_conflict(reading_.mem); }

void FortressView::update_pressure(const at::Tensor& conflict, const at::Tensor& surprisal,
                                   const at::Tensor& friction, const at::Tensor& fast, const at::Tensor& slow) const {
  fortress::global_pressure_update(reading_.mem, to_py(conflict), to_py(surprisal), to_py(friction),
                                   to_py(fast.detach()), to_py(slow.detach()));
}

bool FortressView::promote() const {
  return truth(unpack(fortress::promotion_decision(reading_.mem, true, true), 3)[0]);
}

CoreBlock::CoreBlock(const py::object& block)
    : reading_(std::make_unique<BlockReading>(block)), fortress_(*reading_) {}

CoreBlock::~CoreBlock() = default;

const py::object& CoreBlock::module() const { return reading_->block.self(); }
const InstanceReading& CoreBlock::instance() const { return reading_->block; }
const InstanceReading& CoreBlock::integrator() const { return reading_->integrator; }

void CoreBlock::check(const py::object& x, const py::object& state, bool with_logits) const {
  const BlockReading& r = *reading_;
  if (r.block.set_on_instance("forward_with_diagnostics")) return;
  if (r.own(BlockMethod::_check_forward)) {
    fortress::block_methods().run(static_cast<size_t>(BlockMethod::_check_forward),
                                  [&] { fortress::block_check(r, x, state, with_logits); });
    return;
  }
  const py::object check = getattr_or_none(r.block.self(), "_check_forward");
  if (!check.is_none()) check(x, state, py::bool_(with_logits));
}

py::object CoreBlock::run(const py::object& x, const py::object& state, bool diagnose) const {
  const BlockReading& r = *reading_;
  if (r.own(BlockMethod::forward_with_diagnostics)) {
    return fortress::block_methods().run(static_cast<size_t>(BlockMethod::forward_with_diagnostics),
                                         [&] { return fortress::block_forward(r, x, state, py::bool_(diagnose)); });
  }
  return r.block.attr("forward_with_diagnostics")(x, state, py::bool_(diagnose));
}

}  // namespace kestrel
