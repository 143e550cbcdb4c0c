// Promotion candidates: an orthonormal basis of the directions that carry most of the state
// variance accumulated since the last union and are not yet held by an engram, with the share of
// the variance it explains. Every stage keeps its basis outside the engrams' span; once the
// engrams fill the state there is no candidate.
//
// Three stages are tried in turn: the leading eigenvectors of the covariance deflated against the
// engrams, then, by `_promotion_fallback_mode`, a power-iteration direction and a diagonal seed.
// The eigen stage is abandoned, and the fallbacks tried, when a decomposition does not converge or
// the adaptive rank refuses the spectrum; an engram list that cannot be read leaves no stage a
// candidate. Any other error propagates. The decomposition runs in float32 whatever the buffers'
// dtype; only the returned basis is converted back.
#include "fortress_engine/fortress.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kestrel::fortress {
namespace {

using Result = std::optional<py::tuple>;

py::tuple none_because(const Memory& mem, const char* reason) {
  mem[Buf::last_candidate_rank].fill_(-1);
  mem[Buf::last_candidate_norm].zero_();
  return py::make_tuple(py::none(), py::str(reason));
}

py::tuple accepted(const at::Tensor& basis, at::ScalarType dtype, int64_t rank, double quality) {
  py::dict candidate;
  candidate["E_new"] = to_py(basis.scalar_type() == dtype ? basis : basis.to(dtype));
  candidate["remaining_rank"] = py::int_(rank);
  candidate["quality"] = py::float_(quality);
  return py::make_tuple(candidate, py::str("ok"));
}

// The eigen stage, abandoned on what it can meet: a decomposition (eigh, svd, the rank's svd) that
// does not converge, and an ordinary error of the adaptive rank, the memory's own (settings it
// cannot compare) or an override (whatever it raises, or a result that is not an integer). Running
// out of memory is no such error.
template <typename Stage>
Result unless_eigen_fails(Stage&& stage) {
  try {
    return stage();
  } catch (const c10::LinAlgError&) {
  } catch (py::error_already_set& e) {
    if (!is_ordinary_error(e) || e.matches(PyExc_MemoryError)) throw;
  }
  return std::nullopt;
}

// The span the engrams hold, or nothing when an entry cannot be read: not a (basis, rank, ...)
// tuple, a basis that is no tensor or a rank that is no 64-bit integer (TypeError, ValueError,
// OverflowError), or a basis the tensor library refuses to hold beside the state (a shape or dtype
// it cannot multiply or join). Running out of memory is no such refusal.
std::optional<at::Tensor> readable_held_span(const py::object& stack, int64_t d_state, const at::Device& device) {
  try {
    return held_span(stack, d_state, device).basis;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
  } catch (const c10::OutOfMemoryError&) {
    throw;
  } catch (const c10::Error&) {
  }
  return std::nullopt;
}

// Euclidean norm over all elements (the Frobenius norm of a matrix).
at::Tensor euclidean(const at::Tensor& t) { return at::linalg_vector_norm(t); }

at::Tensor orthonormal(const at::Tensor& t) { return std::get<0>(at::linalg_qr(t)); }

// Numerical rank: singular values above max(1e-05, 1e-05 x the largest) count.
int64_t rank_from_singular_values(const at::Tensor& S) {
  if (S.numel() == 0) return 0;
  const at::Tensor tol = at::clamp_min(S.max() * 1e-05, 1e-05);
  return at::gt(S, tol).sum().item<int64_t>();
}

// Eigenvalues in descending order and their eigenvectors, in the same order, of a symmetric
// matrix.
std::pair<at::Tensor, at::Tensor> descending_eigh(const at::Tensor& C) {
  auto [values, vectors] = at::linalg_eigh(C);
  return {values.flip({0}), vectors.flip({1})};
}

// Whether the columns of A are so close to orthonormal that each of its singular values lies in
// (0.7, 1.3), far above the rank's tolerance whatever the decomposition's rounding: by
// Gershgorin's theorem, when each row of the Gram matrix A^T A (in float64) lies within 1/2 of the
// identity's. Leading eigenvectors are so, and their rank is then their count.
bool plainly_orthonormal(const at::Tensor& A) {
  if (A.dim() != 2 || A.size(1) > A.size(0) || !at::isFloatingType(A.scalar_type())) return false;
  const at::Tensor a = A.detach().to(at::kDouble);
  const at::Tensor distance = (a.t().mm(a) - at::eye(A.size(1), a.options())).abs().sum(1);
  return at::lt(distance, 0.5).all().item<bool>();  // false for a value that is not a number
}

int64_t rank_of(const at::Tensor& A) {
  if (plainly_orthonormal(A)) return A.size(1);
  return at::linalg_matrix_rank(A, c10::optional<double>(1e-05), c10::optional<double>(1e-05), false).item<int64_t>();
}

// The symmetrised covariance estimate, its trace in float32 and its finiteness.
struct Estimate {
  at::Tensor C_sym;
  at::Tensor trace;
  bool finite = false;
};
Estimate estimate(const at::Tensor& cov_C, int64_t n) {
  const at::Tensor C = cov_C / std::max<int64_t>(1, n);
  Estimate e;
  e.C_sym = (C + C.t()) / 2;
  e.trace = at::trace(e.C_sym.to(at::kFloat));
  e.finite = at::isfinite(e.C_sym).all().item<bool>();
  return e;
}

// What the memory reports of the estimate (its float32 trace and its finiteness) and of the eigen
// stage's candidate.
void record_estimate(const Memory& mem, const at::Tensor& trace, bool finite) {
  const at::Tensor buffer = mem[Buf::last_cov_trace];
  if (buffer.is_floating_point()) {
    fill_scalar(buffer, scalar_to_double(trace));  // rounded to the buffer's dtype as a copy rounds it
  } else {
    at::Tensor(buffer).copy_(trace.to(buffer.scalar_type()));
  }
  fill_scalar(mem[Buf::last_cov_isfinite], flag(finite));
}

void record_candidate(const Memory& mem, int64_t rank, double norm) {
  fill_scalar(mem[Buf::last_candidate_rank], rank);
  fill_scalar(mem[Buf::last_candidate_norm], norm);
}

// The estimate with its jitter on the diagonal, in float32, as every stage reads it.
at::Tensor jittered(const at::Tensor& C_sym, double jitter, int64_t d_state) {
  const at::Tensor j = at::full({}, jitter, C_sym.options());
  return (C_sym + j * at::eye(d_state, C_sym.options())).to(at::kFloat);
}

py::object compute_promotion_candidate(const Memory& mem) {
  const py::object stack = mem.engrams();
  if (py::int_(py::len(stack)) >= mem.setting_object(Cfg::max_engrams)) return none_because(mem, "no_candidate");
  const int64_t n = scalar_to_int(mem[Buf::cov_n]);
  if (n <= 0) return none_because(mem, "need_more_cov");

  at::NoGradGuard no_grad;
  const int64_t d_state = mem.d_state();

  // The span the engrams hold. Every stage builds its candidate outside it; a state that the
  // engrams fill leaves nothing to promote, and an engram list that cannot be read leaves no
  // stage a way to check its candidate against it.
  const std::optional<at::Tensor> held = readable_held_span(stack, d_state, mem[Buf::cov_C].device());
  if (held && held->size(1) >= d_state) return none_because(mem, "no_candidate");
  const int64_t k_min = mem.setting<Cfg::k_min>();
  const int64_t k_max = mem.k_max();
  const double eps = mem.setting<Cfg::eps>();
  const double jitter = mem.setting<Cfg::promotion_candidate_jitter>();
  const double min_norm = mem.setting<Cfg::promotion_min_candidate_norm>();
  const py::object& fallback_mode = mem.setting<Cfg::promotion_fallback_mode>();  // as str() gave it

  const Estimate e = estimate(mem[Buf::cov_C], n);
  const at::ScalarType dtype = e.C_sym.scalar_type();
  record_estimate(mem, e.trace, e.finite);
  if (!e.finite) return none_because(mem, "bad_candidate");
  const at::Tensor C_fp32 = jittered(e.C_sym, jitter, d_state);
  if (!held) return none_because(mem, "bad_candidate");

  // Eigen stage: the leading eigenvectors, with the engrams' span projected out.
  const at::Tensor& H = *held;
  Result result = unless_eigen_fails([&]() -> Result {
    const auto [values, vectors] = descending_eigh(C_fp32);
    const int64_t k_adaptive = adaptive_rank(mem, values);
    const double quality = (values.slice(0, 0, k_adaptive).sum() / (values.sum() + eps)).item<double>();
    at::Tensor E_new = vectors.slice(1, 0, k_adaptive).clone();
    int64_t remaining_rank = 0;
    if (H.size(1) == 0) {
      remaining_rank = rank_of(E_new);
    } else {
      // The engrams' span is projected out (twice, in float64, so that what survives is
      // orthogonal to it to working precision). The result is orthonormalised by its singular
      // vectors, strongest first: the first `remaining_rank` columns span what survives the
      // projection, and the columns after them (arbitrary directions completing the basis,
      // possibly inside an engram's span) are never kept by a union.
      const at::Tensor deflated = outside(H, outside(H, E_new.to(at::kDouble)));
      const auto svd = at::linalg_svd(deflated, false);
      remaining_rank = rank_from_singular_values(std::get<1>(svd));
      E_new = std::get<0>(svd);
    }
    const int64_t m = E_new.size(1);
    const double cand_norm =
        euclidean(E_new.slice(1, 0, std::max<int64_t>(1, std::min(remaining_rank, m)))).item<double>();
    record_candidate(mem, remaining_rank, cand_norm);
    if (remaining_rank >= k_min && cand_norm >= min_norm) return accepted(E_new, dtype, remaining_rank, quality);
    return std::nullopt;
  });
  if (result) return *result;
  const bool deflate = H.size(1) > 0;
  const at::TensorOptions f32 = C_fp32.options();

  // Fallbacks: "power" tries the power stage, "diag" the power stage and then the diagonal one.
  // Their bases aim at `k_target` columns; a state narrower than that, or with fewer directions
  // left outside the engrams, gives fewer, and the rank reported is the column count the basis
  // has, so that a union can keep them all. With engrams, both work on the covariance restricted
  // to the directions outside their span.
  const std::string mode = py::str(fallback_mode.attr(interned("lower"))());
  const int64_t k_target = std::max<int64_t>(1, std::min(k_min, k_max));
  const auto share_of_trace = [&](const at::Tensor& value) {
    return (value.abs() / at::clamp_min(at::trace(C_fp32), eps)).item<double>();
  };

  // An orthonormal basis whose first column is the direction of the first column of `seed`,
  // outside the engrams' span.
  const auto fallback_basis = [&](const at::Tensor& seed) {
    return deflate ? orthogonal_extension(H, seed) : orthonormal(seed);
  };

  if (mode == "power" || mode == "diag") {
    result = [&]() -> Result {
      at::Tensor v = outside(H, at::randn({d_state}, f32));
      v = v / (euclidean(v) + eps);
      for (int i = 0; i < 16; ++i) {
        v = outside(H, C_fp32.matmul(v));
        v = v / (euclidean(v) + eps);
      }
      if (!at::isfinite(v).all().item<bool>() || !at::ge(euclidean(v), min_norm).item<bool>()) return std::nullopt;
      at::Tensor basis = at::randn({d_state, k_target}, f32);
      basis.select(1, 0).copy_(v);
      basis = fallback_basis(basis);
      const int64_t rank = basis.size(1);
      if (rank == 0) return std::nullopt;
      const double cand_norm = euclidean(basis).item<double>();
      mem[Buf::last_candidate_norm].fill_(cand_norm);
      mem[Buf::last_candidate_rank].fill_(rank);
      const double quality = share_of_trace(at::dot(v, C_fp32.matmul(v)));
      if (cand_norm >= min_norm) return accepted(basis, dtype, rank, quality);
      return std::nullopt;
    }();
    if (result) return *result;
  }

  if (mode == "diag") {
    result = [&]() -> Result {
      const DiagonalCandidate seed = diagonal_candidate(C_fp32, H, k_target);
      const at::Tensor& basis = seed.basis;
      const int64_t rank = basis.size(1);
      if (rank == 0) return std::nullopt;
      const double cand_norm = euclidean(basis).item<double>();
      mem[Buf::last_candidate_norm].fill_(cand_norm);
      mem[Buf::last_candidate_rank].fill_(rank);
      const double quality = share_of_trace(seed.variance);
      if (cand_norm >= min_norm) return accepted(basis, dtype, rank, quality);
      return std::nullopt;
    }();
    if (result) return *result;
  }

  return none_because(mem, "bad_candidate");
}

}  // namespace

py::object promotion_candidate(const Memory& mem) {
  if (mem.own(Method::_compute_promotion_candidate)) {
    return mem.run(Method::_compute_promotion_candidate, [&] { return compute_promotion_candidate(mem); });
  }
  return mem.method(Method::_compute_promotion_candidate)();
}

void define_candidate_methods(const py::object& cls) {
  def_memory_method(
      cls, Method::_compute_promotion_candidate,
      [](py::object self) { return compute_promotion_candidate(Memory(self, Method::_compute_promotion_candidate)); },
                 "Build the next engram candidate from the covariance accumulated since the last union.\n"
                 "\n"
                 "Returns (candidate, \"ok\") with a candidate {\"E_new\", \"remaining_rank\", \"quality\"},\n"
                 "or (None, reason) with reason \"no_candidate\", \"need_more_cov\" or \"bad_candidate\".");
}

}  // namespace kestrel::fortress
