// Memory: one fortress memory for the duration of one call, with the settings, buffers, methods
// and engram list the call reads of it.
#pragma once

#include "fortress_engine/call_settings.h"
#include "fortress_engine/memory_buffers.h"
#include "fortress_engine/method_table.h"
#include "fortress_engine/record_tables.h"
#include "runtime/runtime.h"

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

class Memory;

// Buffers of a memory taken as tensors, once: a call that runs later than the call that set it up
// (the projection hook, in backward) works on the tensors that call found. Under a functional call
// (functorch's functional form, torch.func.functional_call) the module holds the tensors it was
// given only for the duration of the call; ordinarily they are the module's own buffers, the very
// objects, so whatever updates them in place is seen.
class HeldBuffers {
 public:
  // mem[b] for each b of `which`, as the memory's registry holds it now.
  HeldBuffers(const Memory& mem, std::initializer_list<Buf> which);
  // The tensor held for `b`; a buffer not held is a fault of the caller's list.
  const at::Tensor& operator[](Buf b) const;

 private:
  std::vector<std::pair<Buf, at::Tensor>> held_;
};

// ---------------------------------------------------------------------------------------------
// One memory for the duration of one call: the settings the call uses and which of the methods it
// reaches are the instance's own, read once as the call starts; its buffers, fetched from the
// registry at each access so that a buffer an override replaced is seen (or, for a call on held
// buffers, those); and its engram list and width, read on first use and kept until a method of
// the instance is looked up (an override may replace the list).

class Memory {
 public:
  Memory(const py::handle& self, const CallReads& reads, RecordFields* records = nullptr)
      : self_(self), buffers_(self, kBuffers), settings_(read_settings(self, reads.settings, records)),
        own_(memory_methods().resolve(self, reads.methods)), resolved_(reads.methods) {}
  // A public call of the method `entry`.
  Memory(const py::handle& self, Method entry) : Memory(self, entry_reads(entry)) {}
  // A call whose buffers are those `held` holds, which outlives it; it reads no other buffer.
  Memory(const py::handle& self, const CallReads& reads, const HeldBuffers& held) : Memory(self, reads) {
    held_ = &held;
  }

  at::Tensor operator[](Buf b) const { return held_ ? (*held_)[b] : buffers_[b]; }
  // The registered Python object itself (identity preserved).
  py::object object(Buf b) const { return held_ ? to_py((*held_)[b]) : buffers_.object(static_cast<size_t>(b)); }

  // A setting converted by its declared kind: double, int64_t, bool or (texts) the object.
  template <Cfg C>
  const auto& setting() const {
    static_assert(typed_at_start(C), "no typed copy: settings().k_max or kl_temperature()");
    assert_read(static_cast<size_t>(C));
    return settings_.*SettingMember<C>::ptr;
  }
  // A setting as it is stored (`Cfg::k_max_ratio`: the `_k_max` object).
  const py::object& setting_object(Cfg c) const {
    assert_read(static_cast<size_t>(c));
    return settings_.objects[static_cast<size_t>(c)];
  }
  // _k_max, as an integer.
  int64_t k_max() const {
    assert_read(static_cast<size_t>(Cfg::k_max_ratio));
    return settings_.k_max;
  }
  // Every setting the call read, as a record (the others hold their defaults).
  const Settings& settings() const { return settings_; }
  // The temperature of the heads' disagreement, float(_kl_temperature), read on first use.
  double kl_temperature() const;
  // The same, or `fallback` when the memory has no such attribute.
  double kl_temperature_or(double fallback) const;

  // Whether self.<m> is the class's own method, as the call started.
  bool own(Method m) const {
    TORCH_INTERNAL_ASSERT((resolved_ >> static_cast<size_t>(m)) & 1U, "the call does not reach ",
                          kMethodNames[static_cast<size_t>(m)], " through the method table");
    return own_[static_cast<size_t>(m)];
  }
  // body() under the method's profiler range.
  template <typename F>
  auto run(Method m, F&& body) const {
    return memory_methods().run(static_cast<size_t>(m), std::forward<F>(body));
  }
  // self.<m>, as the instance resolves it now. What the record keeps of the engram list and the
  // width is read again after it: the override may replace them.
  py::object method(Method m) const {
    engrams_ = py::object();
    d_state_.reset();
    return self_.attr(interned(kMethodNames[static_cast<size_t>(m)]));
  }

  const py::handle& self() const { return self_; }
  py::object object() const { return py::reinterpret_borrow<py::object>(self_); }

  // self.engram_stack, read on first use.
  py::object engrams() const;
  // int(self.d_state), read on first use.
  int64_t d_state() const;

  // The counters that describe the engram list brought back into agreement with it. Anything may
  // have replaced the buffers since the last call (a state dict, another process's broadcast, a
  // copy_), while the list is this memory's own and is never saved: so the list decides.
  // `next_engram_id` is raised past every identifier the list holds (never lowered, so the
  // identifiers of demoted engrams are not handed out again) and `sacred_engrams` becomes the
  // list's length. (`promotion_happened_any` tells whether a union happened, not what the list
  // holds; the usage diagnostics are measured on the list at each call.) A call does this once,
  // after its checks and before its first write; the step, a union and demotion do, and the block
  // as its call starts.
  void settle_engram_counters() const;

 private:
  void assert_read(size_t index) const {
    TORCH_INTERNAL_ASSERT(settings_.read.test(index), "the call did not read the setting ",
                          index < kSettingCount ? kSettings[index].attr : "_alpha_ema", " as it started");
  }

  py::handle self_;
  BufferView buffers_;
  const HeldBuffers* held_ = nullptr;
  Settings settings_;
  std::bitset<kMethodNames.size()> own_;
  MethodSet resolved_;
  // _kl_temperature as read (null: not read yet, or the memory has none).
  const py::object& temperature() const;

  mutable py::object engrams_;
  mutable std::optional<int64_t> d_state_;
  mutable bool temperature_read_ = false;
  mutable py::object temperature_;
  mutable bool settled_ = false;
};

}  // namespace fortress
}  // namespace kestrel
