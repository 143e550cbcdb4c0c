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
// reading(i) indexes kPressureReadingBuffers without a bounds check, so this assertion keeps the
// two arrays the same length and lets any index valid for kPressureReadingKeys pick its buffer.
static_assert(std::size(kPressureReadingBuffers) == std::size(FortressView::kPressureReadingKeys),
              "a buffer for every key");

}  // namespace

// Each accessor dereferences mem_, which is set either in the CoreBlock constructor (for a block)
// or by CoreBlock::fortress() before that method returns the view.
at::Tensor FortressView::pressure() const { return (*mem_)[Buf::global_pressure]; }
at::Tensor FortressView::step() const { return (*mem_)[Buf::global_step]; }
at::Tensor FortressView::friction_ema() const { return (*mem_)[Buf::friction_ema]; }
at::Tensor FortressView::friction_drop_z() const { return (*mem_)[Buf::last_friction_drop_z]; }
at::Tensor FortressView::last_surprisal() const { return (*mem_)[Buf::last_surprisal]; }
at::Tensor FortressView::next_engram_id() const { return (*mem_)[Buf::next_engram_id]; }
at::Tensor FortressView::reading(size_t i) const { return (*mem_)[kPressureReadingBuffers[i]]; }

double FortressView::kl_temperature() const { return mem_->kl_temperature_or(2.0); }

double FortressView::average_conflict() const { return fortress::average_conflict(*mem_); }

void FortressView::update_pressure(const at::Tensor& conflict, const at::Tensor& surprisal,
                                   const at::Tensor& friction, const at::Tensor& fast, const at::Tensor& slow) const {
  // The logits are detached before they reach the pressure update, so nothing it computes from
  // them is tied to the heads' autograd graph.
  fortress::global_pressure_update(*mem_, to_py(conflict), to_py(surprisal), to_py(friction), to_py(fast.detach()),
                                   to_py(slow.detach()));
}

bool FortressView::promote() const {
  // The decision is unpacked as exactly three items and only the first, the promotion flag, is
  // read; stable and trainer_ok are both passed as true.
  return truth(unpack(fortress::promotion_decision(*mem_, true, true), 3)[0]);
}

namespace {

// path.<name> for a module other than a block, or None where it has no such attribute.
py::object attr_or_none(const InstanceReading& path, const char* name) {
  // Only an AttributeError becomes None; any other error raised while reading the attribute, such
  // as one from a property, propagates.
  try {
    return path.attr(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
}

}  // namespace

CoreBlock::CoreBlock(const py::object& block, const char* core, const char* path, RecordFields* records)
    : core_(core), path_(path), records_(records) {
  if (is_instance_of(block, fortress::block_class())) {
    reading_ = std::make_unique<BlockReading>(block, records);
    // fortress_ shares the block reading's memory, so fortress() finds mem_ set and never builds a
    // second Memory for a block.
    fortress_.mem_ = &reading_->mem;
  } else {
    other_ = std::make_unique<InstanceReading>(block);
  }
}

CoreBlock::~CoreBlock() = default;

void CoreBlock::refuse(const std::string& lacks) const {
  raise(PyExc_TypeError, std::string(core_) + ": " + path_ + " (" + Py_TYPE(module().ptr())->tp_name + ") " + lacks);
}

const py::object& CoreBlock::module() const { return instance().self(); }
const InstanceReading& CoreBlock::instance() const { return reading_ ? reading_->block : *other_; }

const InstanceReading& CoreBlock::integrator() const {
  if (reading_) return reading_->integrator;
  // For a non-block path the integrator is looked up on first use and cached in the mutable
  // integrator_, so later calls within the core's call reuse the same reading.
  if (!integrator_) {
    const py::object integrator = attr_or_none(*other_, "integrator");
    if (integrator.is_none()) {
      // refuse never returns, so integrator_ is never built around None.
      refuse("has no integrator: the core starts both of its runs from the state the path's integrator carries "
             "in (sigma_prev)");
    }
    integrator_ = std::make_unique<InstanceReading>(integrator);
  }
  return *integrator_;
}

const FortressView& CoreBlock::fortress() const {
  // A non-block path gets its Memory built here on first use, reading kCoreCallReads with the
  // core's shared records_; memory_ keeps a reference to the Python object for as long as mem_
  // refers to it.
  if (!fortress_.mem_) {
    const py::object memory = attr_or_none(*other_, "fortress");
    // is_instance_of is false for None, so a missing attribute is reported as "missing" and any
    // other object by its type name.
    if (!is_instance_of(memory, fortress::memory_class())) {
      refuse(std::string("has no fortress: the core reads and updates the pressure of the slow path's fortress, a "
                         "FortressUnbrokenMemory, where its fortress is ") +
             (memory.is_none() ? "missing" : std::string("a ") + Py_TYPE(memory.ptr())->tp_name));
    }
    memory_ = memory;
    mem_ = std::make_unique<fortress::Memory>(memory_, fortress::kCoreCallReads, records_);
    fortress_.mem_ = mem_.get();
  }
  return fortress_;
}

py::object CoreBlock::fortress_config(bool or_none) const {
  // With or_none, both kinds of path are read through instance(), and a missing attribute gives
  // None instead of a refusal.
  if (or_none) return instance().plain_or_none("fortress_config");
  if (reading_) return reading_->block.plain("fortress_config");
  py::object config = attr_or_none(*other_, "fortress_config");
  if (config.is_none()) refuse("has no fortress_config: the core reads its enable_vgt to decide the pressure update");
  return config;
}

void CoreBlock::check(const py::object& x, const py::object& state, bool with_logits) const {
  const InstanceReading& path = instance();
  // A forward replaced on the instance is not the one the check describes, so no check is run at
  // all.
  if (path.set_on_instance("forward_with_diagnostics")) return;
  // When the block's _check_forward is not overridden, the engine's own check runs inside
  // block_methods().run instead of a Python call.
  if (reading_ && reading_->own(BlockMethod::_check_forward)) {
    fortress::block_methods().run(static_cast<size_t>(BlockMethod::_check_forward),
                                  [&] { fortress::block_check(*reading_, x, state, with_logits); });
    return;
  }
  // A module whose _check_forward is missing or None is not checked.
  const py::object check = getattr_or_none(path.self(), "_check_forward");
  if (!check.is_none()) check(x, state, py::bool_(with_logits));
}

py::object CoreBlock::run(const py::object& x, const py::object& state, bool diagnose, bool by_keyword) const {
  // The engine's own forward is called directly only when the block does not override it;
  // otherwise the instance's forward_with_diagnostics is called.
  if (reading_ && reading_->own(BlockMethod::forward_with_diagnostics)) {
    return fortress::block_methods().run(static_cast<size_t>(BlockMethod::forward_with_diagnostics), [&] {
      return fortress::block_forward(*reading_, x, state, py::bool_(diagnose));
    });
  }
  const py::object forward = instance().attr("forward_with_diagnostics");
  if (by_keyword) return forward(x, py::arg("state") = state, py::arg("return_diagnostics") = py::bool_(diagnose));
  return forward(x, state, py::bool_(diagnose));
}

}  // namespace kestrel
