// The two code vocabularies of promotion: why the last promotion check promoted or was blocked
// (reason codes 0 to 14), and which kind of union happened last or is configured (union-mode
// codes); with the writers of the promotion diagnostics buffers.
#include "fortress_engine/fortress.h"

#include <array>

namespace kestrel::fortress {
namespace {

// Reason strings by code; matching is exact and case-sensitive.
constexpr std::array<const char*, 15> kReasons = {
    "no_candidate",       "not_stable",           "need_more_cov",        "quality_fail",
    "promoted",           "forced_union",         "trainer_not_ok",       "bad_candidate",
    "cosmic_surprisal",   "shakti_tension",       "blocked_by_trigger",   "blocked_by_structure",
    "blocked_by_stillness", "collapse_union",     "blocked_by_collapse_floor",
};

// Modes of a performed union by code; 0 is "none" (no union yet, or an unknown mode).
constexpr std::array<const char*, 4> kUnionModes = {"none", "structural", "collapse", "forced"};

// The integer value of a code, or -1 when it lies outside every table (huge integers included).
int64_t code_value(const py::object& code_arg) {
  py::int_ code = arg_int_object(code_arg, "code");
  // PyLong_AsLongLongAndOverflow sets overflow to nonzero when the integer does not fit in a long
  // long. Such a value becomes -1, which every table rejects. For example, 2**70 gives -1, so
  // code_to_reason returns "no_candidate".
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
  return overflow ? -1 : static_cast<int64_t>(v);
}

// Exact comparison of a str with an ASCII name, whatever characters the str holds.
bool is_ascii_name(const py::handle& text, const char* ascii) {
  return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// The scan is linear over the 15 names. Any unmatched text returns 0, the same code as
// "no_candidate", so an unknown reason cannot be told apart from that one. For example, "promoted"
// gives 4, but "Promoted" gives 0.
py::int_ reason_to_code(const py::object& reason_arg) {
  const py::str reason = arg_str(reason_arg, "reason");
  for (size_t i = 0; i < kReasons.size(); ++i)
    if (is_ascii_name(reason, kReasons[i])) return py::int_(static_cast<int64_t>(i));
  return py::int_(0);
}

py::str code_to_reason(const py::object& code_arg) {
  const int64_t code = code_value(code_arg);
  // Negative and too-large codes both fall back to entry 0. For example, 15 and -3 each give
  // "no_candidate".
  if (code < 0 || code >= static_cast<int64_t>(kReasons.size())) return py::str(kReasons[0]);
  return py::str(kReasons[static_cast<size_t>(code)]);
}

py::object promotion_reason(const Memory& mem) {
  // The code is read from the reason buffer only. The blocker buffer always holds the same value,
  // because both writers fill the two buffers together.
  const py::int_ code(scalar_to_int(mem[Buf::last_promotion_reason_code]));
  // When the class's own body applies, the native conversion runs on this memory. Otherwise the
  // instance's _code_to_reason is called, so a subclass override decides the text.
  if (mem.own(Method::_code_to_reason)) return mem.run(Method::_code_to_reason, [&] { return code_to_reason(code); });
  return mem.method(Method::_code_to_reason)(code);
}

// self._reason_to_code(reason) as an integer.
int64_t code_of(const Memory& mem, const py::object& reason) {
  // The same choice as above. An override's return value is passed through arg_int, so it must be
  // an integer.
  if (mem.own(Method::_reason_to_code)) {
    return mem.run(Method::_reason_to_code, [&] { return arg_int(reason_to_code(reason), "code"); });
  }
  return arg_int(mem.method(Method::_reason_to_code)(reason), "code");
}

// Both code buffers always receive the same code.
void record_reason(const Memory& mem, const py::object& reason) {
  const int64_t code = code_of(mem, reason);
  fill_scalar(mem[Buf::last_promotion_reason_code], code);
  fill_scalar(mem[Buf::last_promotion_blocker_code], code);
}

void set_promotion_diagnostics(const Memory& mem, const py::object& can_promote, const py::object& event,
                               const py::object& reason) {
  // The code is computed before any buffer is written. If the reason cannot be converted, all four
  // buffers keep their previous values.
  const int64_t code = code_of(mem, reason);
  const bool can = truth(can_promote);
  const bool happened = truth(event);
  // The flags are stored as 1.0 or 0.0, taken from the truth of each argument.
  fill_scalar(mem[Buf::last_can_promote], can ? 1.0 : 0.0);
  fill_scalar(mem[Buf::last_promotion_event], happened ? 1.0 : 0.0);
  fill_scalar(mem[Buf::last_promotion_reason_code], code);
  fill_scalar(mem[Buf::last_promotion_blocker_code], code);
}

// Mode names are matched after lower-casing ("dual" is a configuration, not a union mode).
py::int_ mode_code(const py::object& mode) {
  const py::object lowered = arg_str(mode, "mode").attr("lower")();
  // The scan starts at 1, so "none" is not matched by name. It and every unknown mode, "dual"
  // included, reach the final return 0. For example, "Collapse" lowers to "collapse" and gives 2.
  for (size_t i = 1; i < kUnionModes.size(); ++i)
    if (is_ascii_name(lowered, kUnionModes[i])) return py::int_(static_cast<int64_t>(i));
  return py::int_(0);
}

py::str mode_name(const py::object& code_arg) {
  const int64_t code = code_value(code_arg);
  // Code 0 is "none" anyway, so the range check only needs to map negatives and codes of 4 or more
  // to entry 0.
  if (code < 1 || code >= static_cast<int64_t>(kUnionModes.size())) return py::str(kUnionModes[0]);
  return py::str(kUnionModes[static_cast<size_t>(code)]);
}

// The configured mode as stored (already lower-cased): structural 1, collapse 2, anything else,
// "dual" included, 3.
py::int_ mode_config_code(const Memory& mem) {
  const py::object& mode = mem.setting_object(Cfg::union_mode);
  // A setting that is not a str skips both comparisons and is reported as 3, the same as "dual".
  // The comparison is case-sensitive.
  if (PyUnicode_Check(mode.ptr())) {
    if (is_ascii_name(mode, "structural")) return py::int_(1);
    if (is_ascii_name(mode, "collapse")) return py::int_(2);
  }
  return py::int_(3);
}

}  // namespace

// The methods that record a reason: the class's own body on the caller's memory, or the
// instance's method.
void recorded(const Memory& mem, Method m, const py::object& reason) {
  // When the class's own body applies, record_reason runs under mem.run. Otherwise the instance's
  // method receives the reason positionally.
  if (mem.own(m)) {
    mem.run(m, [&] { record_reason(mem, reason); });
    return;
  }
  mem.method(m)(reason);
}

void record_promotion_reason(const Memory& mem, const py::object& reason) {
  recorded(mem, Method::_record_promotion_reason, reason);
}
void record_blocker_reason(const Memory& mem, const py::object& reason) {
  recorded(mem, Method::_record_blocker_reason, reason);
}

void promotion_diagnostics(const Memory& mem, bool can_promote, bool event, const py::object& reason) {
  // The native body receives the flags as Python bools, so truth() inside
  // set_promotion_diagnostics reads them unchanged.
  if (mem.own(Method::_set_promotion_diagnostics)) {
    mem.run(Method::_set_promotion_diagnostics,
            [&] { set_promotion_diagnostics(mem, py::bool_(can_promote), py::bool_(event), reason); });
    return;
  }
  // Keywords are passed here, so an override must accept parameters named can_promote, event and
  // reason.
  mem.method(Method::_set_promotion_diagnostics)(py::arg("can_promote") = can_promote, py::arg("event") = event,
                                                 py::arg("reason") = reason);
}

py::object last_promotion_reason(const Memory& mem) {
  if (mem.own(Method::last_promotion_reason)) {
    return mem.run(Method::last_promotion_reason, [&] { return promotion_reason(mem); });
  }
  return mem.method(Method::last_promotion_reason)();
}

int64_t union_mode_code(const Memory& mem, const py::object& mode) {
  // Both branches yield a Python object. Only afterwards is the result converted to int64 by
  // arg_int, under the name "mode code".
  const py::object code = mem.own(Method::_union_mode_code)
                              ? mem.run(Method::_union_mode_code, [&] { return py::object(mode_code(mode)); })
                              : mem.method(Method::_union_mode_code)(mode);
  return arg_int(code, "mode code");
}

py::object union_mode_name(const Memory& mem, const py::object& code) {
  if (mem.own(Method::_union_mode_name)) {
    return mem.run(Method::_union_mode_name, [&] { return py::object(mode_name(code)); });
  }
  return mem.method(Method::_union_mode_name)(code);
}

py::object union_mode_config_code(const Memory& mem) {
  if (mem.own(Method::_union_mode_config_code)) {
    return mem.run(Method::_union_mode_config_code, [&] { return py::object(mode_config_code(mem)); });
  }
  return mem.method(Method::_union_mode_config_code)();
}

void define_promotion_code_methods(const py::object& cls) {
  def_memory_method(cls, Method::_reason_to_code, [](py::object, py::object reason) { return reason_to_code(reason); },
                    "Promotion reason to its integer code (0 when unknown).", py::arg("reason"));
  def_memory_method(cls, Method::_code_to_reason, [](py::object, py::object code) { return code_to_reason(code); },
                    "Integer code to its promotion reason (\"no_candidate\" when unknown).", py::arg("code"));
  // Each bound method builds its Memory tagged with its own Method entry, so the reads made inside
  // are checked against that entry.
  def_memory_method(cls, Method::last_promotion_reason,
                    [](py::object self) { return promotion_reason(Memory(self, Method::last_promotion_reason)); },
                    "Reason of the last promotion decision.", returns("str"));
  // Both record a reason the same way, and read the same.
  static_assert(entry_reads(Method::_record_promotion_reason).methods ==
                entry_reads(Method::_record_blocker_reason).methods);
  // One callable serves both recording methods. It always tags its Memory with
  // _record_promotion_reason, which the static_assert above allows, since both entries read the
  // same methods.
  const auto record = [](py::object self, py::object reason) {
    record_reason(Memory(self, Method::_record_promotion_reason), reason);
  };
  def_memory_method(cls, Method::_record_promotion_reason, record, "Record the reason of a performed union.",
                    py::arg("reason"));
  def_memory_method(cls, Method::_record_blocker_reason, record, "Record the reason that blocked a promotion.",
                    py::arg("reason"));
  def_memory_method(
      cls, Method::_set_promotion_diagnostics,
      [](py::object self, py::object can_promote, py::object event, py::object reason) {
        set_promotion_diagnostics(Memory(self, Method::_set_promotion_diagnostics), can_promote, event, reason);
      },
      "Record whether the last check could promote, whether it promoted, and its reason.", py::arg("can_promote"),
      py::arg("event"), py::arg("reason"));
  // The conversion methods ignore self. The configured-mode method, by contrast, needs the
  // instance to reach Cfg::union_mode.
  def_memory_method(cls, Method::_union_mode_code, [](py::object, py::object mode) { return mode_code(mode); },
                    "Union mode name to its code (0 when unknown).", py::arg("mode"));
  def_memory_method(cls, Method::_union_mode_name, [](py::object, py::object code) { return mode_name(code); },
                    "Union mode code to its name (\"none\" when unknown).", py::arg("code"));
  def_memory_method(cls, Method::_union_mode_config_code,
                    [](py::object self) { return mode_config_code(Memory(self, Method::_union_mode_config_code)); },
                    "Code of the configured union mode.");
}

}  // namespace kestrel::fortress
