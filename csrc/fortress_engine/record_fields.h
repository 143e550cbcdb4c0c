// The fields of the configuration records (TevUnifiedConfig, FortressUnbrokenConfig) that one call
// reads, each read once. A core's two blocks are usually built from the same two records, and each
// block, its memory and the core itself use some of their fields: the call's readings share one
// RecordFields, so a field of one record is read by name once in the whole call.
#pragma once

#include "runtime/runtime.h"

#include <deque>

namespace kestrel {

class RecordFields {
 public:
  // record.<name>, read at the call's first ask; `name` is written in the source. A failed read
  // keeps nothing, so the next ask raises the same error.
  const py::object& get(const py::handle& record, const char* name) {
    PyObject* key = interned(name).ptr();
    for (const Entry& e : entries_) {
      if (e.record.ptr() == record.ptr() && e.name == key) return e.value;
    }
    py::object value = record.attr(py::handle(key));
    entries_.push_back(Entry{py::reinterpret_borrow<py::object>(record), key, std::move(value)});
    return entries_.back().value;
  }

 private:
  struct Entry {
    py::object record;  // held, so that its identity stays its own for the call
    PyObject* name;     // interned
    py::object value;
  };
  std::deque<Entry> entries_;  // references stay valid as it grows
};

}  // namespace kestrel
