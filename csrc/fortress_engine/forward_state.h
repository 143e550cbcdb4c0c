// What a war engine block's forward reads, and may change, of its fortress memory and of itself
// outside their buffer registries, for a call run a second time: the stacked backbones' checkpoint
// replay puts it back as the call's first run found it, beside the buffers, and afterwards as it
// stood before the second run.
//
// The code behind this header lives in the fortress engine's library, which the language-model
// module links.
#pragma once

#include "runtime/runtime.h"

#include <vector>

// Exported from the fortress engine's library, as the runtime's declarations are.
namespace kestrel __attribute__((visibility("default"))) {

class ForwardPlainState {
 public:
  // What `module` holds now: of a fortress memory its engram list (the list object, which later
  // calls change by promotion and demotion, and its entries), the fields of each engram's record
  // that a forward reads, and joint_basis_dirty (which a promotion or a demotion sets for the next
  // hook); of a war engine block its projection hook handle and its record of a graphless call.
  // Any other module holds none (empty()). An attribute the module lacks is left out.
  static ForwardPlainState of(const py::handle& module);
  bool empty() const { return slots_.empty() && lists_.empty(); }
  // What the same module holds now, with the present value of everything put() writes (the
  // records this state holds fields of, the list it holds entries of, whatever the module holds
  // now): put() on it undoes a put() of this state and whatever ran after it.
  ForwardPlainState now() const;
  // Writes the state back: the attributes (the memory's list object among them) and the records'
  // fields, then the list's entries, in place.
  void put() const;

 private:
  struct Slot {
    py::object owner;
    const char* name;
    py::object value;
  };
  struct Entries {
    py::object list;
    py::object items;  // a list of the entries
  };
  // owner.<name>, kept in a slot; null (and nothing kept) where the owner has no such attribute.
  py::object take(const py::handle& owner, const char* name);

  py::object module_;
  std::vector<Slot> slots_;
  std::vector<Entries> lists_;
};

}  // namespace kestrel
