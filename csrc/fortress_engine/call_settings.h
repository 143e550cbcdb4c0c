// The settings of one memory as one call reads them: sets of settings, the typed record a call
// reads them into, and the reading itself.
#pragma once

#include "fortress_engine/record_fields.h"
#include "fortress_engine/record_tables.h"
#include "runtime/runtime.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Exported from the fortress engine's library (see record_tables.h).
namespace kestrel __attribute__((visibility("default"))) {
namespace fortress {

// ---------------------------------------------------------------------------------------------
// The settings of one memory as one call reads them: the copied settings that call uses,
// converted by their declared kinds and kept as the stored objects too, the derived rank bound
// and the rate of the surprisal averages when it uses them, and the configuration record's
// settings it compares by Python's rules (objects only).

template <Kind K> struct SettingType;
template <> struct SettingType<Kind::Float> { using type = double; };
template <> struct SettingType<Kind::Int> { using type = int64_t; };
template <> struct SettingType<Kind::Bool> { using type = bool; };
template <> struct SettingType<Kind::Str> { using type = py::object; };  // texts stay objects

// A set of the settings one call reads as it starts. `Cfg::k_max_ratio` stands for the derived
// `_k_max` the memory keeps in its place; `with_alpha_ema()` adds `_alpha_ema`.
class SettingSet {
 public:
  static constexpr size_t kAlphaEma = kSettingCount;  // the one entry past the settings

  constexpr SettingSet() = default;
  constexpr SettingSet(std::initializer_list<Cfg> settings) {
    for (Cfg c : settings) add(static_cast<size_t>(c));
  }
  constexpr SettingSet with_alpha_ema() const {
    SettingSet s = *this;
    s.add(kAlphaEma);
    return s;
  }
  constexpr SettingSet operator|(const SettingSet& other) const {
    SettingSet s;
    for (size_t w = 0; w < kWords; ++w) s.bits_[w] = bits_[w] | other.bits_[w];
    return s;
  }
  constexpr bool has(size_t index) const { return (bits_[index / 64] >> (index % 64)) & 1U; }
  constexpr bool has(Cfg c) const { return has(static_cast<size_t>(c)); }
  constexpr bool operator==(const SettingSet& other) const {
    for (size_t w = 0; w < kWords; ++w)
      if (bits_[w] != other.bits_[w]) return false;
    return true;
  }

 private:
  static constexpr size_t kWords = 2;
  static_assert(kSettingCount + 1 <= kWords * 64, "a setting set holds every setting and _alpha_ema");
  constexpr void add(size_t index) { bits_[index / 64] |= uint64_t{1} << (index % 64); }
  std::array<uint64_t, kWords> bits_{};
};

struct Settings {
#define KESTREL_X(field, kind, def, copy, stored_as) typename SettingType<Kind::kind>::type field{};
  KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X
  std::array<py::object, kSettingCount> objects;  // as stored, for Python's comparison rules
  int64_t k_max = 0;                              // _k_max
  double alpha_ema = 0.0;                         // _alpha_ema
  std::bitset<kSettingCount + 1> read;            // which of them the call read (SettingSet indices)
};

// Whether a setting has a typed member a call reads: every copied one but the temperature of the
// heads' disagreement (read by the one update that uses it) and `k_max_ratio` (stored as `_k_max`,
// which is `Settings::k_max`).
constexpr bool typed_at_start(Cfg c) {
  return setting_spec(c).copy > 0 && c != Cfg::k_max_ratio && c != Cfg::kl_temperature;
}

template <Cfg C> struct SettingMember;
#define KESTREL_X(field, kind, def, copy, stored_as) \
  template <> struct SettingMember<Cfg::field> { static constexpr auto ptr = &Settings::field; };
KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X

// Reads the settings of `wanted`, each with the error its first use would raise: the memory's
// copies from the memory (the union mode must be text, another text is taken by str()), the
// others from its configuration record. Refuses a maximum engram count
// that cannot be compared (when `wanted` holds it) and, with demotion allowed, a demotion interval
// or thresholds that demotion cannot use (when `wanted` holds them).
// The record's fields come through `records` when given (the call's shared reading of its records).
Settings read_settings(const py::handle& memory, const SettingSet& wanted, RecordFields* records = nullptr);

}  // namespace fortress
}  // namespace kestrel
