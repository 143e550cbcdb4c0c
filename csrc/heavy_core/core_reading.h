// What a core built on blocks reads of each block it runs as one call starts: the block's reading
// (runtime's InstanceReading), its entries and the parts of it the core uses besides.
#pragma once

#include "runtime/runtime.h"

#include <utility>

namespace kestrel::heavy {

// One block a core runs, for the duration of one call: its dictionary read once, its entries
// resolved once (a block serving both paths is one reading, run twice).
class BlockCall {
 public:
  explicit BlockCall(const py::object& block) : block_(block) {}

  const py::object& module() const { return block_.self(); }
  const InstanceReading& instance() const { return block_; }

  // Refuses, before any block runs, what this block would refuse: block._check_forward(x, state,
  // with_logits) raises the error the block's forward would raise for that input and changes
  // nothing (`with_logits`: the core then updates the block's global pressure from both heads'
  // logits). A block without the check, or whose forward_with_diagnostics is replaced on the
  // instance (not the forward the check describes), is not checked.
  void check(const py::object& x, const py::object& state, bool with_logits) const {
    if (!check_resolved_) {
      check_resolved_ = true;
      if (!block_.set_on_instance("forward_with_diagnostics")) check_ = getattr_or_none(module(), "_check_forward");
    }
    if (check_ && !check_.is_none()) check_(x, state, py::bool_(with_logits));
  }

  // block.forward_with_diagnostics(args...), the method resolved at the first run.
  template <typename... Args>
  py::object run(Args&&... args) const {
    if (!forward_) forward_ = module().attr(interned("forward_with_diagnostics"));
    return forward_(std::forward<Args>(args)...);
  }

  // The block's fortress memory, from its registry of children.
  py::object fortress() const { return block_.child_or_attr("fortress"); }

 private:
  InstanceReading block_;
  mutable bool check_resolved_ = false;
  mutable py::object check_, forward_;
};

}  // namespace kestrel::heavy
