// The pressure operators' CPU kernels: their steps on host numbers, when every input and buffer is
// a host scalar of one floating dtype T (the counters int64) and no input shares memory with a
// buffer (it would change under the steps); otherwise the reference takes the call, nothing read or
// written before.
#include "kernels/pressure_steps.h"

#include <torch/library.h>

#include <array>
#include <utility>

namespace kestrel::kernels::pressure {
namespace {

// The buffers each operator's steps read or write (the table's measure and settle columns; the raw
// pressure's are its list).
template <typename B, typename F>
bool used_by_raw_pressure(B& b, F&& f) {
  // The raw pressure reads and writes every stat, so its list is exactly the stats list, in table
  // order, and no state buffer is bound for it.
  return for_each_stat(b, f);
}

template <typename B, typename F>
bool used_by_measure(B& b, F&& f) {
// Expands to one clause per buffer, joined by && and ended by `true`: a buffer whose measure
// column is 0 passes without a call, and the first cell for which `f` returns false stops the
// chain and makes the result false.
#define KESTREL_X(name, kind, measure, settle) (!(measure) || f(b.name)) &&
  return KESTREL_PRESSURE_BUFFERS(KESTREL_X) true;
#undef KESTREL_X
}

template <typename B, typename F>
bool used_by_settle(B& b, F&& f) {
// The same chain over the settle column, so only buffers that settle reads or writes are handed to
// `f`.
#define KESTREL_X(name, kind, measure, settle) (!(settle) || f(b.name)) &&
  return KESTREL_PRESSURE_BUFFERS(KESTREL_X) true;
#undef KESTREL_X
}


// One operator call's host view of its buffers. `bind` must run before any `input`, because
// `input` compares each input's memory only against the buffers bound so far.
template <typename T>
class HostCall {
 public:
  BuffersOf<OnHost<T>> b;

  // Each buffer placed by its list; those `uses` visits bound.
  template <typename Uses>
  bool bind(at::TensorList stats, const at::TensorList* state, Uses&& uses) {
    // Every cell is first placed from its list position, stats then state, so that `b` matches the
    // order of the schema's lists.
    size_t i = 0;
    for_each_stat(b, [&](auto& cell) { return cell.place(stats[i++]); });
    i = 0;
    if (state) for_each_state(b, [&](auto& cell) { return cell.place((*state)[i++]); });
    // Only the cells the operator uses are bound and recorded; a failure here makes the whole call
    // go to the reference before any step runs.
    return uses(b, [&](auto& cell) { return keep(cell); });
  }
  // An input: a host scalar of T apart from every buffer bound.
  bool input(HostCell<T>& cell, const at::Tensor& t) const {
    // The input must read as a host scalar of T, and it must not overlap any bound buffer, since a
    // step writing that buffer would change the input mid-call.
    if (!cell.read(t)) return false;
    for (size_t i = 0; i < bound_; ++i)
      if (cell.overlaps(buffers_[i].first, buffers_[i].second)) return false;
    return true;
  }

 private:
  template <typename V>
  bool keep(HostCell<V>& cell) {
    // Each bound cell's byte span is recorded, sizeof(V), which is T for a Real cell and the
    // counter type for a Count cell, so that `input` can test overlaps.
    if (!cell.bind()) return false;
    buffers_[bound_++] = {cell.bytes(), sizeof(V)};
    return true;
  }

  // Room for every buffer once, the most any operator binds.
  std::array<std::pair<const char*, size_t>, kStats + kState> buffers_{};
  size_t bound_ = 0;
};

template <typename T>
c10::optional<at::Tensor> raw_pressure_on_host(const at::Tensor& conflict, const at::Tensor& surprisal,
                                               const at::Tensor& friction, at::TensorList stats,
                                               const RawPressureSettings& s) {
  HostCall<T> call;
  HostCell<T> c, w, f;
  const auto uses = [](auto& b, auto&& f) { return used_by_raw_pressure(b, f); };
  // Binding comes first and the inputs after, so each input is checked against all bound stats.
  // Any failure returns nullopt with nothing yet written.
  if (!call.bind(stats, nullptr, uses) || !call.input(c, conflict) || !call.input(w, surprisal) ||
      !call.input(f, friction))
    return c10::nullopt;
  at::AutoDispatchBelowAutograd below_autograd;  // plain in-place writes of buffers that take no gradient
  // The steps return a number of T, wrapped as a zero-dimensional tensor with the conflict's
  // options.
  return at::scalar_tensor(raw_pressure_steps(OnHost<T>{}, c.get(), w.get(), f.get(), call.b, s), conflict.options());
}

template <typename T>
c10::optional<std::tuple<at::Tensor, at::Tensor>> measure_on_host(const at::Tensor& friction, const at::Tensor& world,
                                                                  at::TensorList stats, at::TensorList state,
                                                                  const MeasureSettings& s) {
  HostCall<T> call;
  HostCell<T> f, w;
  const auto uses = [](auto& b, auto&& f) { return used_by_measure(b, f); };
  // `world` is the surprisal input of the public entry. Both inputs are checked against the
  // measure's buffers from both lists.
  if (!call.bind(stats, &state, uses) || !call.input(f, friction) || !call.input(w, world)) return c10::nullopt;
  at::AutoDispatchBelowAutograd below_autograd;
  const auto [delta, centered] = measure_steps(OnHost<T>{}, f.get(), w.get(), call.b, s);
  return std::make_tuple(at::scalar_tensor(delta, friction.options()), at::scalar_tensor(centered, friction.options()));
}

template <typename T>
bool settle_on_host(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta,
                    const at::Tensor& centered, at::TensorList stats, at::TensorList state, const SettleSettings& s) {
  HostCall<T> call;
  HostCell<T> r, f, d, c;
  const auto uses = [](auto& b, auto&& f) { return used_by_settle(b, f); };
  // This returns bool rather than an optional, because settle has no result; false means the
  // reference must run.
  if (!call.bind(stats, &state, uses) || !call.input(r, raw) || !call.input(f, friction) || !call.input(d, delta) ||
      !call.input(c, centered))
    return false;
  at::AutoDispatchBelowAutograd below_autograd;
  settle_steps(OnHost<T>{}, r.get(), f.get(), d.get(), c.get(), call.b, s);
  return true;
}

at::Tensor raw_pressure_cpu(const at::Tensor& conflict, const at::Tensor& surprisal, const at::Tensor& friction,
                            at::TensorList stats, const RawPressureSettings& s) {
  // Argument checks run before either path, so both paths see the same validated arguments.
  check_raw_args(conflict, surprisal, friction, stats);
  c10::optional<at::Tensor> result;
  const at::ScalarType dtype = conflict.scalar_type();
  // The conflict's dtype chooses T. Any other dtype, for example half, leaves `result` empty and
  // goes to the reference.
  if (dtype == at::kFloat) result = raw_pressure_on_host<float>(conflict, surprisal, friction, stats, s);
  if (dtype == at::kDouble) result = raw_pressure_on_host<double>(conflict, surprisal, friction, stats, s);
  if (result) return *result;
  return raw_pressure_reference(conflict, surprisal, friction, stats, s);
}

std::tuple<at::Tensor, at::Tensor> measure_cpu(const at::Tensor& friction, const at::Tensor& world,
                                               at::TensorList stats, at::TensorList state, const MeasureSettings& s) {
  check_measure_args(friction, world, stats, state);
  c10::optional<std::tuple<at::Tensor, at::Tensor>> result;
  if (friction.scalar_type() == at::kFloat) result = measure_on_host<float>(friction, world, stats, state, s);
  if (friction.scalar_type() == at::kDouble) result = measure_on_host<double>(friction, world, stats, state, s);
  if (result) return *result;
  return measure_reference(friction, world, stats, state, s);
}

void settle_cpu(const at::Tensor& raw, const at::Tensor& friction, const at::Tensor& delta, const at::Tensor& centered,
                at::TensorList stats, at::TensorList state, const SettleSettings& s) {
  check_settle_args(raw, friction, delta, centered, stats, state);
  const at::ScalarType dtype = friction.scalar_type();
  // Evaluation short-circuits: the host path is tried only for the matching dtype, and its false
  // return falls through to the reference.
  if (dtype == at::kFloat && settle_on_host<float>(raw, friction, delta, centered, stats, state, s)) return;
  if (dtype == at::kDouble && settle_on_host<double>(raw, friction, delta, centered, stats, state, s)) return;
  settle_reference(raw, friction, delta, centered, stats, state, s);
}

}  // namespace

// These are the CPU kernels; the argument adapters turn the schema's flat settings back into the
// settings structs.
TORCH_LIBRARY_IMPL(kestrel, CPU, m) {
  m.impl("fortress_raw_pressure", &RawArgs::kernel<raw_pressure_cpu>);
  m.impl("fortress_pressure_measure", &MeasureArgs::kernel<measure_cpu>);
  m.impl("fortress_pressure_settle", &SettleArgs::kernel<settle_cpu>);
}

}  // namespace kestrel::kernels::pressure
