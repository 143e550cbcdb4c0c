// FortressUnbrokenMemory: construction (copied settings, state buffers, engram list) and the
// step counter.
#include "fortress_engine/fortress.h"

#include <algorithm>
#include <limits>

namespace kestrel::fortress {
namespace {

constexpr const char* kMemoryDoc =
    "Fortress memory of one state-space block.\n"
    "\n"
    "Keeps protected subspaces of the block state (engrams), projects the gradient that flows\n"
    "back through the state out of them, and couples that protection to one global pressure\n"
    "computed from engram conflict, surprisal and the fast/slow disagreement (dance friction).\n"
    "All running statistics, counters and flags are registered buffers updated in place.";

constexpr auto kCopyOrder = copy_order();

// _k_max = max(k_min, int(d_state * k_max_ratio)): at least k_min, not capped at d_state; a tie
// keeps the k_min object.
py::object largest_rank(const py::int_& d_state, const py::object& config) {
  py::object ratio = config.attr("k_max_ratio");
  py::object k_min = config.attr("k_min");
  py::object product = d_state * ratio;
  PyObject* truncated = PyNumber_Long(product.ptr());
  if (!truncated) throw py::error_already_set();
  auto scaled = py::reinterpret_steal<py::object>(truncated);
  return scaled > k_min ? scaled : k_min;
}

// Every copied setting is the record's own object, read in copy order, so a record lacking a
// field fails with the attribute error of the first missing one.
void copy_settings(const py::object& self, const py::object& config, const py::int_& d_state) {
  for (Cfg c : kCopyOrder) {
    const SettingSpec& s = setting_spec(c);
    switch (c) {
      case Cfg::k_max_ratio:
        set_attr(self, s.attr, largest_rank(d_state, config));
        break;
      case Cfg::union_mode:
        set_attr(self, s.attr, py::str(config.attr(s.field)).attr("lower")());
        break;
      default:
        set_attr(self, s.attr, config.attr(s.field));
    }
  }
}

void construct(py::object self, py::object d_state_arg, py::object config) {
  py::int_ d_state = arg_int_object(d_state_arg, "d_state");
  const int64_t width = arg_int(d_state, "d_state");
  refuse_impossible_settings(config);

  init_module_base(self);
  set_attr(self, "d_state", d_state);
  set_attr(self, "config", config);
  copy_settings(self, config, d_state);
  register_buffers(self, kBuffers, kBufferCount, width);

  set_attr(self, "E_joint", py::none());
  set_attr(self, "alpha_vector", py::none());
  set_attr(self, "joint_basis_dirty", py::bool_(true));
  set_attr(self, "engram_stack", py::list());
  set_attr(self, "_alpha_ema", py::float_(0.99));
}

void forward_step(const Memory& mem) {
  mem.settle_engram_counters();
  mem[Buf::global_step].add_(1);
}

// A counter raised to at least `value` (with `exact`, set to it). One that can be read where it
// lies is compared first and written only when it disagrees; one on a device is written by a
// tensor operation without being read back, so that the call waits for nothing.
void settle_count(const at::Tensor& t, int64_t value, bool exact) {
  if (is_host_scalar(t, at::kLong)) {
    const int64_t now = scalar_to_int(t);
    if (exact ? now != value : now < value) fill_scalar(t, value);
  } else if (exact) {
    at::Tensor(t).fill_(value);
  } else {
    at::Tensor(t).clamp_min_(value);
  }
}

// Evaluates `a op b` by Python's rules for its error only (a TypeError for values that do not
// compare); the result is dropped.
void check_comparable(const py::handle& a, const py::handle& b, int op) {
  if (PyObject_RichCompareBool(a.ptr(), b.ptr(), op) < 0) throw py::error_already_set();
}

// .to(), .double(), .cuda() and the like convert parameters and buffers through _apply. The
// engram bases, the joint basis and its coefficients are plain attributes, so they are converted
// here by the same function: they follow the module's dtype and device, and the engram entries
// keep their layout. Like the registered tensors (convert_module), those made under inference mode
// come out as ordinary copies.
// Its running statistics stay in float32 under half precision (keep_averages_wide).
// A meta tensor holds no values: an engram whose basis the conversion brings off the meta device
// (to_empty after .to("meta")) is not kept, and the joint basis is then built again from the
// engrams that are, as in a new memory (which holds none). The buffers are persistent: a state
// dict gives them their values.
py::object apply(py::object self, py::object fn, py::args args, py::kwargs kwargs) {
  convert_module(self, fn, args, kwargs);
  at::NoGradGuard no_grad;
  keep_averages_wide(self);
  bool dropped = false;
  const py::object stack = getattr_or_none(self, "engram_stack");
  if (PyList_Check(stack.ptr())) {
    py::list kept;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stack.ptr()); ++i) {
      const py::handle entry = PyList_GET_ITEM(stack.ptr(), i);
      if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 4 ||
          !is_tensor(PyTuple_GET_ITEM(entry.ptr(), 0))) {
        kept.append(entry);
        continue;
      }
      const py::tuple items = py::reinterpret_borrow<py::tuple>(entry);
      py::object basis = fn(ordinary(items[0]));
      if (on_meta(items[0]) && !on_meta(basis)) {
        dropped = true;
        continue;
      }
      kept.append(basis.is(items[0]) ? py::object(items) : py::object(py::make_tuple(basis, items[1], items[2], items[3])));
    }
    // The list object stays the one the memory holds; only its entries change.
    if (PyList_SetSlice(stack.ptr(), 0, PyList_GET_SIZE(stack.ptr()), kept.ptr()) < 0) throw py::error_already_set();
  }
  for (const char* attr : {"E_joint", "alpha_vector"}) {
    const py::object value = getattr_or_none(self, attr);
    if (!is_tensor(value)) continue;
    py::object converted = fn(ordinary(value));
    if (on_meta(value) && !on_meta(converted)) dropped = true;
    set_attr_as_given(self, attr, converted);
  }
  if (dropped) {
    set_attr(self, "E_joint", py::none());
    set_attr(self, "alpha_vector", py::none());
    set_attr(self, "joint_basis_dirty", py::bool_(true));
  }
  return self;
}

}  // namespace

Settings read_settings(const py::handle& self, const SettingSet& wanted, RecordFields* records) {
  Settings s;
  // The memory's copies, as stored.
  for (size_t i = 0; i < kSettingCount; ++i) {
    const Cfg c = static_cast<Cfg>(i);
    if (wanted.has(c) && typed_at_start(c)) {
      s.objects[i] = self.attr(setting_attr_name(c));
      s.read.set(i);
    }
  }
  const auto read = [&](auto& member, Cfg c) {
    const SettingSpec& spec = setting_spec(c);
    const py::object& value = s.objects[static_cast<size_t>(c)];
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, double>) {
      member = arg_float(value, spec.attr);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      member = arg_int(value, spec.attr);
    } else if constexpr (std::is_same_v<T, bool>) {
      member = truth(value);
    } else if (c == Cfg::union_mode) {
      // The memory stores its union mode as lower-cased text; the uses compare it as text.
      if (!PyUnicode_Check(value.ptr())) raise_arg_type(spec.attr, "str", value);
      member = value;
    } else {
      // Any other text is taken as str() takes it, as its use does.
      member = py::str(value);
    }
  };
#define KESTREL_X(field, kind, def, copy, stored_as) \
  if constexpr (typed_at_start(Cfg::field)) {        \
    if (wanted.has(Cfg::field)) read(s.field, Cfg::field); \
  }
  KESTREL_FORTRESS_SETTINGS(KESTREL_X)
#undef KESTREL_X
  if (wanted.has(Cfg::k_max_ratio)) {
    const size_t i = static_cast<size_t>(Cfg::k_max_ratio);
    s.objects[i] = self.attr(interned("_k_max"));
    s.k_max = arg_int(s.objects[i], "_k_max");
    s.read.set(i);
  }
  if (wanted.has(SettingSet::kAlphaEma)) {
    s.alpha_ema = arg_float(self.attr(interned("_alpha_ema")), "_alpha_ema");
    s.read.set(SettingSet::kAlphaEma);
  }
  // The configuration record's settings, compared by Python's rules where they are used.
  const auto from_config = [&](const py::object& config, Cfg c) -> const py::object& {
    const size_t i = static_cast<size_t>(c);
    s.objects[i] = records ? records->get(config, setting_spec(c).field) : config.attr(interned(setting_spec(c).field));
    s.read.set(i);
    return s.objects[i];
  };
  const bool demotion = wanted.has(Cfg::allow_demotion) && s.allow_demotion;
  if (!wanted.has(Cfg::max_engrams) && !demotion) return s;
  const py::object config = self.attr(interned("config"));
  if (wanted.has(Cfg::max_engrams)) check_comparable(py::int_(0), from_config(config, Cfg::max_engrams), Py_GE);
  if (demotion) {
    // The interval's own remainder rules (a zero interval is a ZeroDivisionError), and the
    // thresholds that demotion compares engram averages with.
    PyObject* remainder =
        PyNumber_Remainder(py::int_(0).ptr(), s.objects[static_cast<size_t>(Cfg::demotion_check_interval)].ptr());
    if (!remainder) throw py::error_already_set();
    Py_DECREF(remainder);
    check_comparable(py::float_(0.0), from_config(config, Cfg::demotion_usage_threshold), Py_LT);
    check_comparable(py::float_(0.0), from_config(config, Cfg::demotion_quality_threshold), Py_LT);
    check_comparable(py::float_(0.0), from_config(config, Cfg::demotion_conflict_threshold), Py_GT);
  }
  return s;
}

HeldBuffers::HeldBuffers(const Memory& mem, std::initializer_list<Buf> which) {
  held_.reserve(which.size());
  for (Buf b : which) held_.emplace_back(b, mem[b]);
}

const at::Tensor& HeldBuffers::operator[](Buf b) const {
  const auto it = std::find_if(held_.begin(), held_.end(), [b](const auto& entry) { return entry.first == b; });
  TORCH_INTERNAL_ASSERT(it != held_.end(), "a call on held buffers reads the buffer ",
                        kBuffers[static_cast<size_t>(b)].name, ", which it does not hold");
  return it->second;
}

py::object Memory::engrams() const {
  if (!engrams_) engrams_ = self_.attr(interned("engram_stack"));
  return engrams_;
}

int64_t Memory::d_state() const {
  if (!d_state_) d_state_ = arg_int(self_.attr(interned("d_state")), "d_state");
  return *d_state_;
}

void Memory::settle_engram_counters() const {
  if (settled_) return;
  const py::object stack = engrams();
  int64_t count = 0;
  int64_t past = std::numeric_limits<int64_t>::min();
  for (py::handle entry : stack) {
    const int64_t id = arg_int(unpack(entry, 4)[3].attr(interned("engram_id")), "engram_id");
    past = std::max(past, id == std::numeric_limits<int64_t>::max() ? id : id + 1);
    ++count;
  }
  at::NoGradGuard no_grad;
  if (count > 0) settle_count(buffers_[Buf::next_engram_id], past, /*exact=*/false);
  settle_count(buffers_[Buf::sacred_engrams], count, /*exact=*/true);
  settled_ = true;
}

const py::object& Memory::temperature() const {
  if (!temperature_read_) {
    PyObject* value = PyObject_GetAttr(self_.ptr(), setting_attr_name(Cfg::kl_temperature).ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    temperature_ = py::reinterpret_steal<py::object>(value);
    temperature_read_ = true;
  }
  return temperature_;
}

double Memory::kl_temperature() const {
  const py::object& value = temperature();
  // A memory without the attribute: the lookup again, for its own error.
  if (!value) self_.attr(setting_attr_name(Cfg::kl_temperature));
  return arg_float(value, setting_spec(Cfg::kl_temperature).attr);
}

double Memory::kl_temperature_or(double fallback) const {
  const py::object& value = temperature();
  return value ? py_float(value) : fallback;
}

double average_conflict(const Memory& mem) {
  const py::object stack = mem.engrams();
  const size_t n = py::len(stack);
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (py::handle entry : stack) {
    const py::object meta = unpack(entry, 4)[3];
    sum += arg_float(meta.attr(interned("conflict_ema")), "conflict_ema");
  }
  return sum / static_cast<double>(n);
}

void advance_step(const Memory& mem) {
  if (mem.own(Method::forward_step)) {
    mem.run(Method::forward_step, [&] { forward_step(mem); });
    return;
  }
  mem.method(Method::forward_step)();
}

namespace {
py::module_*& defining_module() {
  static py::module_* module = nullptr;  // set as the class is defined; lives as the class does
  return module;
}
}  // namespace

const py::module_& memory_module() { return *defining_module(); }
std::string memory_module_name() { return py::str(memory_module().attr("__name__")); }

MemoryMethods& memory_methods() {
  static auto* table = new MemoryMethods(kMethodNames);  // lives until exit, as the class does
  return *table;
}

py::object& memory_class() {
  static auto* cls = new py::object(py::none());  // lives until exit, as the class does
  return *cls;
}

py::object define_memory_class(py::module_& m) {
  py::object cls = new_class(m, "FortressUnbrokenMemory", nn_module(), kMemoryDoc);
  memory_class() = cls;
  defining_module() = new py::module_(m);
  def_method(cls, "__init__", &construct, nullptr, arg("d_state", "int"), arg("config", "FortressUnbrokenConfig"));
  def_memory_method(cls, Method::forward_step,
                    [](py::object self) { forward_step(Memory(self, Method::forward_step)); },
                    "Increment global step counter.", returns("None"));
  def_method(cls, "_apply", &apply,
             "nn.Module._apply, then the same conversion of the engram bases, E_joint and alpha_vector;\n"
             "half-precision statistics are kept in float32.",
             py::arg("fn"));
  return cls;
}

}  // namespace kestrel::fortress
