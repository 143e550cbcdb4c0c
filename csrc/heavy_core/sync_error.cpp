// `_safe_symmetric_kl`, the sync error of the dual-path engines: the bounded symmetric KL divergence
// between the heads' softmax distributions (kernels/symmetric_kl.h holds the arithmetic).
#include "heavy_core/heavy_core.h"
#include "runtime/gil.h"

#include "kernels/symmetric_kl.h"

#include <array>
#include <string>

namespace kestrel::heavy {

namespace {
// Attribute name looked up on the instance by safe_symmetric_kl, and the member whose qualified
// name becomes the profiler range.
constexpr const char* kMember = "_safe_symmetric_kl";

// The member as each engine's class defines it, and the profiler range a call of it records.
struct Member {
  PyObject* function = nullptr;
  const std::string* profile_name = nullptr;
};
// The enum's value indexes a two-slot array, so each SyncErrorMember must convert to 0 or 1; a
// slot stays null until def_safe_symmetric_kl fills it.
Member& member_of(SyncErrorMember member) {
  static auto* members = new std::array<Member, 2>{};  // lives until exit, as the classes do
  return (*members)[static_cast<size_t>(member)];
}

// Only the HeavyCore member detaches both logits; the tensors are taken from Python first because
// the kernel then runs with the GIL released.
py::object sync_error_value(bool detach, const py::object& fast_logits, const py::object& slow_logits, double t) {
  at::Tensor fast = arg_tensor(fast_logits, "fast_logits");
  at::Tensor slow = arg_tensor(slow_logits, "slow_logits");
  if (detach) {
    fast = fast.detach();
    slow = slow.detach();
  }
  return to_py(without_gil([&] { return kernels::symmetric_kl(fast, slow, t); }));
}
}  // namespace

py::object safe_symmetric_kl(const InstanceReading& self, SyncErrorMember member, const py::object& fast_logits,
                             const py::object& slow_logits, double temperature) {
  const Member& own = member_of(member);
  // The native path runs only once def_safe_symmetric_kl has filled this member's slot and the
  // instance's attribute resolves to that very function, so an override on a subclass or instance
  // is still honoured.
  if (own.function && self.resolves_to(kMember, own.function)) {
    RECORD_FUNCTION(*own.profile_name, std::vector<c10::IValue>());
    // Detaching is decided by member exactly as in def_safe_symmetric_kl, so both routes give the
    // same graph behaviour.
    return sync_error_value(member == SyncErrorMember::HeavyCore, fast_logits, slow_logits, temperature);
  }
  // Otherwise whatever the attribute now is gets called with the same three positional arguments.
  return self.self().attr(interned(kMember))(fast_logits, slow_logits, temperature);
}

void def_safe_symmetric_kl(const py::object& cls, SyncErrorMember member) {
  const bool detach = member == SyncErrorMember::HeavyCore;
  auto impl = [detach](py::object self, py::object fast_logits, py::object slow_logits, py::object temperature) {
    const double t = to_double(temperature);
    return sync_error_value(detach, fast_logits, slow_logits, t);
  };
  constexpr const char* doc =
      "Bounded symmetric KL divergence between softmax(fast / t) and softmax(slow / t) along the last\n"
      "dimension, t floored at 1e-6, log-probabilities clamped to [-30, 30]; a float32 scalar.";
  // Only the HeavyCore definition defaults temperature to 2.0; the two-head one requires it.
  py::object function =
      detach ? def_method(cls, "_safe_symmetric_kl", impl, doc, arg("fast_logits", "torch.Tensor"),
                          arg("slow_logits", "torch.Tensor"), arg("temperature", "float") = 2.0, returns("torch.Tensor"))
             : def_method(cls, "_safe_symmetric_kl", impl, doc, arg("fast_logits", "torch.Tensor"),
                          arg("slow_logits", "torch.Tensor"), arg("temperature", "float"), returns("torch.Tensor"));
  Member& kept = member_of(member);
  // release() drops the pybind11 object's ownership without a decref, so the kept reference keeps
  // the function alive for the raw pointer.
  kept.function = function.release().ptr();
  kept.profile_name = new std::string(runtime::qualname_in(cls, kMember));
}

}  // namespace kestrel::heavy
