"""The kestrel operators as PyTorch sees them: gradients of every order against the ATen references,
fake and meta tensors, the library's operator checks, and empty inputs."""
import math
import pathlib
import random
import re
from typing import NamedTuple, Optional

import pytest
import torch

# Loading any module of the package registers the operators.
from silver_kestrel.architectures.heavy_core import heavy_core  # noqa: F401

K = torch.ops.kestrel


def _randn(g, *shape, dtype=torch.float64):
    return torch.randn(*shape, generator=g, dtype=dtype)


def scan_inputs(g, B=2, T=4, S=5, rows=None, dtype=torch.float64):
    return [_randn(g, B, T, S, dtype=dtype), torch.rand(B, T, S, generator=g, dtype=dtype),
            _randn(g, rows or B, S, dtype=dtype), torch.tensor(0.8, dtype=dtype)]


def attention_inputs(g, B=1, H=2, L=5, E=3, Ev=4, dtype=torch.float64):
    return [_randn(g, B, H, L, E, dtype=dtype), _randn(g, B, H, L, E, dtype=dtype), _randn(g, B, H, L, Ev, dtype=dtype)]


def linear_inputs(g, B=1, L=5, H=2, d=3, e=2, dtype=torch.float64):
    return [torch.rand(B, L, H, d, generator=g, dtype=dtype), torch.rand(B, L, H, d, generator=g, dtype=dtype),
            _randn(g, B, L, H, e, dtype=dtype)]


def features_inputs(g, shape=(2, 3, 2, 4), exponent=(), dtype=torch.float64):
    return [_randn(g, *shape, dtype=dtype), (1.0 + torch.rand(exponent, generator=g, dtype=dtype))]


def convolution_inputs(g, B=2, L=5, D=3, T=None, dtype=torch.float64):
    return [_randn(g, B, L, D, dtype=dtype), _randn(g, D, T or L, dtype=dtype)]


def cross_entropy_inputs(g, N=6, V=5, weighted=False, dtype=torch.float64):
    targets = torch.randint(0, V, (N,), generator=g)
    targets[1] = -100
    inputs = [_randn(g, N, V, dtype=dtype) * 2, targets]
    return inputs + [torch.rand(N, generator=g, dtype=dtype) * 2] if weighted else inputs


def gate_inputs(g, B=2, T=3, d=4, scale=None, dtype=torch.float64):
    """The gate's training path, its scale (one factor per batch row unless given), the coupling and
    the inference path."""
    return [_randn(g, B, T, d, dtype=dtype), torch.randn(scale if scale is not None else (B, 1, 1), generator=g, dtype=dtype),
            torch.randn((), generator=g, dtype=dtype), _randn(g, B, T, d, dtype=dtype)]


def _grad(t, requires_grad=True):
    """t taking a gradient when it is floating (targets and other indices never do)."""
    return t.requires_grad_(requires_grad) if t.is_floating_point() else t


def _float(t):
    return t.float() if t.is_floating_point() else t


def on_thread_counts(run, counts=(1, 3, 4)):
    """run() on each of the thread counts in turn, the process's count restored afterwards."""
    before = torch.get_num_threads()
    try:
        results = []
        for n in counts:
            torch.set_num_threads(n)
            results.append(run())
        return results
    finally:
        torch.set_num_threads(before)


def carried_inputs(g, B=3, S=4, T=5, dtype=torch.float64):
    """A next state with rows over the cap of its start row and inputs, the start and the inputs."""
    return [_randn(g, B, S, dtype=dtype) * 4, _randn(g, B, S, dtype=dtype), _randn(g, B, T, S, dtype=dtype) * 0.5]


def raw_pressure_inputs(g, dtype=torch.float64):
    """Conflict, surprisal and friction, and the raw pressure's statistics (a memory's, as below)."""
    stats, _ = pressure_buffers(dtype)
    stats[STATS.index("surprisal_std_ema")].fill_(0.7)
    signals = torch.rand(3, generator=g, dtype=dtype) * torch.tensor([1.0, 3.0, 0.6], dtype=dtype)
    return [t.clone() for t in signals] + [stats]


def measure_inputs(g):
    stats, state = pressure_buffers()
    return [torch.rand((), generator=g) * 0.6, 0.5 + torch.rand((), generator=g) * 2, stats, state]


def settle_inputs(g):
    """A raw pressure, the friction and the measurement's delta and centered friction, the buffers."""
    stats, state = pressure_buffers()
    return [torch.rand((), generator=g), torch.rand((), generator=g) * 0.6, torch.randn((), generator=g) * 0.1,
            torch.randn((), generator=g) * 0.1, stats, state]


class Entry(NamedTuple):
    """One case of an operator: the operator and its ATen reference, its arguments from a generator
    (tensors, and lists of the buffers it writes), the non-tensor arguments after them."""
    op: object
    reference: object
    build: object
    # (or a function giving them: the fortress's settings are defined below, with its buffers)
    extra: object = ()
    # The arguments that may take a gradient (None: every floating tensor; the others are indices
    # and buffers).
    leaves: Optional[tuple] = None
    # "taken": differentiable in its leaves; "refused": its backward is an error; "none": nothing it
    # returns or writes carries a graph.
    gradient: str = "taken"
    # Computes in float32 whatever it is given: float64 leaves checked with a step and tolerances
    # fit for float32 arithmetic.
    single_precision: bool = False
    # The library's operator checks that apply (None: all) and whether the leaves take a gradient there.
    opcheck: Optional[tuple] = None
    opcheck_grad: bool = True


def _each(args, fn):
    """fn applied to every tensor of args, those in lists of buffers included."""
    def one(a):
        return fn(a) if isinstance(a, torch.Tensor) else a
    return [[one(t) for t in a] if isinstance(a, list) else one(a) for a in args]


def leaf_indices(entry, args):
    if entry.leaves is not None:
        return list(entry.leaves)
    return [i for i, a in enumerate(args) if isinstance(a, torch.Tensor) and a.is_floating_point()]


def with_leaves(entry, args):
    """args with their leaves taking a gradient."""
    for i in leaf_indices(entry, args):
        args[i].requires_grad_()
    return args


def outputs(out):
    """An operator's results as a list: none, one tensor, or a tuple of them."""
    return [] if out is None else list(out) if isinstance(out, (tuple, list)) else [out]


# The symmetric KL's Meta kernel is the composition, whose guard for an empty batch reads the
# concrete row count, which symbolic shapes do not have: every check but dynamic-shape tracing applies.
_KL_CHECKS = ("test_schema", "test_autograd_registration", "test_faketensor", "test_aot_dispatch_static")

# Differentiable operators: name -> entry.
OPS = {
    "gated_scan": Entry(K.gated_scan, K.gated_scan_reference, scan_inputs),
    "gated_scan_broadcast_start": Entry(K.gated_scan, K.gated_scan_reference, lambda g: scan_inputs(g, rows=1)),
    "causal_attention": Entry(K.causal_attention, K.causal_attention_reference, attention_inputs, (0.7,)),
    "causal_attention_longer_keys": Entry(
        K.causal_attention, K.causal_attention_reference,
        lambda g: [_randn(g, 1, 4, 3), _randn(g, 1, 6, 3), _randn(g, 1, 6, 2)], (0.7,)),
    "linear_attention": Entry(K.linear_attention, K.linear_attention_reference, linear_inputs),
    "linear_attention_two_chunks": Entry(K.linear_attention, K.linear_attention_reference,
                                         lambda g: linear_inputs(g, L=70, H=1, d=2, e=2)),
    "linear_attention_features": Entry(K.linear_attention_features, K.linear_attention_features_reference,
                                       features_inputs),
    "linear_attention_features_exponent_1x1": Entry(K.linear_attention_features,
                                                    K.linear_attention_features_reference,
                                                    lambda g: features_inputs(g, exponent=(1, 1))),
    "causal_convolution_summed": Entry(K.causal_convolution, K.causal_convolution_reference, convolution_inputs),
    "causal_convolution_short_filter": Entry(K.causal_convolution, K.causal_convolution_reference,
                                             lambda g: convolution_inputs(g, L=7, T=3)),
    "causal_convolution_transformed": Entry(K.causal_convolution, K.causal_convolution_reference,
                                            lambda g: convolution_inputs(g, L=40, D=2, T=33)),
    "token_cross_entropy": Entry(K.token_cross_entropy, K.token_cross_entropy_reference, cross_entropy_inputs),
    "token_cross_entropy_weighted": Entry(K.token_cross_entropy, K.token_cross_entropy_reference,
                                          lambda g: cross_entropy_inputs(g, N=5, V=9, weighted=True)),
    "gate_mix": Entry(K.gate_mix, K.gate_mix_reference, gate_inputs),
    "gate_mix_one_scale": Entry(K.gate_mix, K.gate_mix_reference, lambda g: gate_inputs(g, scale=())),
    "gate_mix_scale_per_position": Entry(K.gate_mix, K.gate_mix_reference, lambda g: gate_inputs(g, scale=(2, 3, 1))),
    "symmetric_kl": Entry(K.symmetric_kl, K.symmetric_kl_reference, lambda g: [_randn(g, 3, 6), _randn(g, 3, 6)],
                          (2.0,), single_precision=True, opcheck=_KL_CHECKS),
    "symmetric_kl_broadcast": Entry(K.symmetric_kl, K.symmetric_kl_reference,
                                    lambda g: [_randn(g, 2, 3, 5), _randn(g, 1, 3, 5)], (0.7,),
                                    single_precision=True, opcheck=_KL_CHECKS),
    # Differentiable in the conflict only; the signals' statistics (a list it writes) are copied for
    # each call.
    "fortress_raw_pressure": Entry(K.fortress_raw_pressure, K.fortress_raw_pressure_reference, raw_pressure_inputs,
                                   lambda: RAW, leaves=(0,),
                                   opcheck=("test_schema", "test_autograd_registration", "test_faketensor")),
}

# Statistics and readings: no gradient by design.
_NO_AUTOGRAD_CHECK = ("test_schema", "test_faketensor", "test_aot_dispatch_static")
_WRITES_BUFFERS = ("test_schema", "test_autograd_registration", "test_faketensor")
STATISTICS = {
    "carried_state": Entry(K.carried_state, K.carried_state_reference, carried_inputs, gradient="none",
                           opcheck=_NO_AUTOGRAD_CHECK, opcheck_grad=False),
    "carried_state_broadcast": Entry(K.carried_state, K.carried_state_reference,
                                     lambda g: [_randn(g, 3, 4) * 4, _randn(g, 1, 4), _randn(g, 1, 2, 4)],
                                     gradient="none", opcheck=_NO_AUTOGRAD_CHECK, opcheck_grad=False),
    "carried_state_without_inputs": Entry(K.carried_state, K.carried_state_reference,
                                          lambda g: carried_inputs(g)[:2], gradient="none",
                                          opcheck=_NO_AUTOGRAD_CHECK, opcheck_grad=False),
    "mean_row_variance": Entry(K.mean_row_variance, K.mean_row_variance_reference, lambda g: [_randn(g, 4, 3, 6)],
                               gradient="refused", opcheck=_NO_AUTOGRAD_CHECK, opcheck_grad=False),
    "dance_kl": Entry(K.dance_kl, K.dance_kl_reference, lambda g: [_randn(g, 3, 2, 7), _randn(g, 3, 2, 7)], (2.0,),
                      gradient="refused", opcheck=_NO_AUTOGRAD_CHECK, opcheck_grad=False),
    "fortress_pressure_measure": Entry(K.fortress_pressure_measure, K.fortress_pressure_measure_reference,
                                       measure_inputs, lambda: MEASURE, leaves=(0, 1), gradient="none",
                                       opcheck=_WRITES_BUFFERS),
    "fortress_pressure_settle": Entry(K.fortress_pressure_settle, K.fortress_pressure_settle_reference,
                                      settle_inputs, lambda: SETTLE, leaves=(0, 1, 2, 3), gradient="none",
                                      opcheck=_WRITES_BUFFERS),
    "fortress_surprisal_stats": Entry(K.fortress_surprisal_stats, K.fortress_surprisal_stats_reference,
                                      lambda g: [0.5 + torch.rand((), generator=g), *surprisal_buffers()],
                                      lambda: SURPRISAL_SETTINGS["loose"], leaves=(0,), gradient="none",
                                      opcheck=_WRITES_BUFFERS),
}

ALL_OPS = {**OPS, **STATISTICS}


def extra_of(entry):
    """The non-tensor arguments (the fortress's settings are defined with its buffers below)."""
    return entry.extra() if callable(entry.extra) else entry.extra


def make(name, seed=0):
    """The operator and its reference as functions of the entry's leaves alone, each call on fresh
    copies of the buffers the operator writes; the leaves."""
    entry = OPS[name]
    args = entry.build(torch.Generator().manual_seed(seed))
    leaves = leaf_indices(entry, args)
    x = [args[i].requires_grad_() for i in leaves]

    def of_leaves(fn):
        def call(*tensors):
            full = [[t.clone() for t in a] if isinstance(a, list) else a for a in args]
            for i, t in zip(leaves, tensors):
                full[i] = t
            return fn(*full, *extra_of(entry))
        return call

    return of_leaves(entry.op), of_leaves(entry.reference), x


def _gradcheck_tolerances(entry):
    # float32 arithmetic: a step the float32 inputs still resolve, and tolerances of its rounding.
    return dict(eps=1e-3, atol=2e-4, rtol=2e-3) if entry.single_precision else {}


@pytest.mark.parametrize("name", OPS)
def test_gradcheck_and_gradgradcheck(name):
    f, _, x = make(name)
    tolerances = _gradcheck_tolerances(OPS[name])
    assert torch.autograd.gradcheck(f, x, **tolerances)
    assert torch.autograd.gradgradcheck(f, x, **tolerances)


@pytest.mark.parametrize("name", OPS)
def test_second_order_matches_the_reference(name):
    # A penalty on the input gradient, differentiated again: the second order must be the
    # reference's, never a silent zero.
    f, ref, x = make(name)
    x_ref = [_grad(t.detach().clone()) for t in x]
    weight = torch.randn(f(*x).shape, generator=torch.Generator().manual_seed(1), dtype=torch.float64)

    def second(fn, args):
        inputs = [t for t in args if t.requires_grad]
        grads = torch.autograd.grad((fn(*args) * weight).sum(), inputs, create_graph=True)
        penalty = sum((g ** 2).sum() for g in grads)
        return torch.autograd.grad(penalty, inputs)

    got, expected = second(f, x), second(ref, x_ref)
    assert any(e.abs().max() > 1e-3 for e in expected)
    tolerances = dict(rtol=1e-4, atol=1e-5) if OPS[name].single_precision else {}
    for a, b in zip(got, expected):
        torch.testing.assert_close(a, b, **tolerances)


def test_retention_second_order_of_the_scan_is_not_zero():
    delta, gate, start, a = [t.requires_grad_() for t in scan_inputs(torch.Generator().manual_seed(0), 2, 6, 4)]
    results = []
    for op in (K.gated_scan, K.gated_scan_reference):
        (d_delta,) = torch.autograd.grad(op(delta, gate, start, a).pow(2).sum(), [delta], create_graph=True)
        (d_a,) = torch.autograd.grad(d_delta.pow(2).sum(), [a])
        results.append(d_a)
    assert results[1].abs() > 0.1
    torch.testing.assert_close(results[0], results[1])


def test_symmetric_kl_second_order_matches_the_reference():
    g = torch.Generator().manual_seed(0)
    pairs = [[torch.randn(3, 6, generator=g).requires_grad_() for _ in range(2)] for _ in range(2)]
    pairs[1] = [t.detach().clone().requires_grad_() for t in pairs[0]]
    out = []
    for op, (fast, slow) in zip((K.symmetric_kl, K.symmetric_kl_reference), pairs):
        (d_fast,) = torch.autograd.grad(op(fast, slow, 1.5), [fast], create_graph=True)
        out.append(torch.autograd.grad(d_fast.pow(2).sum(), [fast, slow]))
    for a, b in zip(*out):
        torch.testing.assert_close(a, b)


def assert_gradient_as_designed(entry, args, out):
    """A statistic called on leaves that take a gradient: its backward refused, or no graph in
    anything it returns or writes."""
    leaves = [args[i] for i in leaf_indices(entry, args)]
    results = outputs(out)
    if entry.gradient == "refused":
        # Differentiating through it is an error, never a silent zero.
        assert results and all(o.requires_grad for o in results)
        with pytest.raises(RuntimeError, match="not implemented"):
            torch.autograd.grad([o.sum() for o in results], leaves)
        return
    written = [t for a in args for t in (a if isinstance(a, list) else [a])
               if isinstance(t, torch.Tensor) and all(t is not leaf for leaf in leaves)]
    for t in results + written:
        assert not t.requires_grad and t.grad_fn is None


@pytest.mark.parametrize("name", STATISTICS)
def test_statistics_take_no_gradient(name):
    entry = STATISTICS[name]
    args = with_leaves(entry, entry.build(torch.Generator().manual_seed(0)))
    assert_gradient_as_designed(entry, args, entry.op(*args, *extra_of(entry)))


@pytest.mark.parametrize("name", ALL_OPS)
def test_fake_tensors_forward_and_backward(name):
    from torch._subclasses.fake_tensor import FakeTensorMode

    entry = ALL_OPS[name]
    real = _each(entry.build(torch.Generator().manual_seed(0)), _float)
    expected = outputs(entry.op(*_each(real, torch.clone), *extra_of(entry)))  # on copies: it may write them
    with FakeTensorMode() as mode:
        fake = with_leaves(entry, _each(real, mode.from_tensor))
        out = outputs(entry.op(*fake, *extra_of(entry)))
        assert [(o.shape, o.dtype) for o in out] == [(e.shape, e.dtype) for e in expected]
        if entry.gradient != "taken":
            return
        out[0].sum().backward()
        for i in leaf_indices(entry, fake):
            assert fake[i].grad.shape == real[i].shape and fake[i].grad.dtype == real[i].dtype


@pytest.mark.parametrize("name", ALL_OPS)
def test_meta_tensors(name):
    entry = ALL_OPS[name]
    real = _each(entry.build(torch.Generator().manual_seed(0)), _float)
    out = outputs(entry.op(*_each(real, lambda t: t.to("meta")), *extra_of(entry)))
    expected = outputs(entry.op(*real, *extra_of(entry)))
    assert all(o.device.type == "meta" for o in out)
    assert [(o.shape, o.dtype) for o in out] == [(e.shape, e.dtype) for e in expected]


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("name", ALL_OPS)
def test_opcheck(name):
    entry = ALL_OPS[name]
    args = entry.build(torch.Generator().manual_seed(0))
    if entry.opcheck_grad:
        with_leaves(entry, args)
    checks = {} if entry.opcheck is None else {"test_utils": entry.opcheck}
    torch.library.opcheck(entry.op, (*args, *extra_of(entry)), **checks)


def test_the_table_holds_every_operator():
    # Every operator the kernels define (their references and backward steps aside) has its cases.
    kernels = pathlib.Path(__file__).resolve().parents[1] / "csrc" / "kernels"
    if not kernels.is_dir():
        pytest.skip("the kernels' sources are not beside the tests")
    defined = set(re.findall(r'm\.def\("([a-z]\w*)', "".join(p.read_text() for p in sorted(kernels.glob("*.cpp")))))
    operators = {name for name in defined if not name.endswith("_reference")}
    assert len(operators) >= 15
    in_table = {entry.op for entry in ALL_OPS.values()}
    assert {name for name in operators if getattr(K, name) not in in_table} == set()


# Every zero-sized dimension, forward and backward, in this process.
EMPTY = {
    "scan_B0": (K.gated_scan, lambda: [torch.randn(0, 3, 4), torch.rand(0, 3, 4), torch.randn(0, 4), torch.tensor(0.5)], ()),
    "scan_B0_broadcast": (K.gated_scan, lambda: [torch.randn(0, 3, 4), torch.rand(0, 3, 4), torch.randn(1, 4),
                                                 torch.tensor(0.5)], ()),
    "scan_T0": (K.gated_scan, lambda: [torch.randn(2, 0, 4), torch.rand(2, 0, 4), torch.randn(2, 4), torch.tensor(0.5)], ()),
    "scan_S0": (K.gated_scan, lambda: [torch.randn(2, 3, 0), torch.rand(2, 3, 0), torch.randn(2, 0), torch.tensor(0.5)], ()),
    **{f"causal_{i}": (K.causal_attention, (lambda s=s: [torch.randn(*s), torch.randn(*s), torch.randn(*s[:-1], 4)]), (0.5,))
       for i, s in enumerate([(0, 2, 5, 3), (2, 0, 5, 3), (2, 2, 0, 3), (2, 2, 5, 0)])},
    "causal_no_keys": (K.causal_attention, lambda: [torch.randn(1, 4, 3), torch.randn(1, 0, 3), torch.randn(1, 0, 2)], (0.5,)),
    "causal_Ev0": (K.causal_attention, lambda: [torch.randn(1, 4, 3), torch.randn(1, 4, 3), torch.randn(1, 4, 0)], (0.5,)),
    **{f"linear_{i}": (K.linear_attention, (lambda s=s: [torch.rand(*s), torch.rand(*s), torch.randn(*s[:-1], 4)]), ())
       for i, s in enumerate([(0, 5, 2, 3), (2, 0, 2, 3), (2, 5, 0, 3), (2, 5, 2, 0)])},
    "linear_e0": (K.linear_attention, lambda: [torch.rand(2, 5, 2, 3), torch.rand(2, 5, 2, 3), torch.randn(2, 5, 2, 0)], ()),
    "features_empty": (K.linear_attention_features, lambda: [torch.randn(2, 0, 3), torch.tensor(1.5)], ()),
    **{f"convolution_{i}": (K.causal_convolution, (lambda s=s: [torch.randn(*s), torch.randn(s[2], s[1])]), ())
       for i, s in enumerate([(0, 5, 3), (2, 0, 3), (2, 5, 0), (0, 0, 0)])},
    "convolution_no_taps": (K.causal_convolution, lambda: [torch.randn(2, 5, 3), torch.randn(3, 0)], ()),
    "kl_no_rows": (K.symmetric_kl, lambda: [torch.randn(0, 5), torch.randn(0, 5)], (2.0,)),
    "kl_no_classes": (K.symmetric_kl, lambda: [torch.randn(3, 0), torch.randn(3, 0)], (2.0,)),
    # Weighted sums over no rows, and over rows of no classes (every target ignored). The mean over
    # no counted row is nan, as the library's; see the cross-entropy cases below.
    "cross_entropy_no_rows": (K.token_cross_entropy, lambda: [torch.randn(0, 5), torch.zeros(0, dtype=torch.long),
                                                              torch.rand(0)], ()),
    "cross_entropy_no_classes": (K.token_cross_entropy, lambda: [torch.randn(3, 0), torch.full((3,), -100),
                                                                 torch.rand(3)], ()),
    **{f"gate_mix_{i}": (K.gate_mix, (lambda s=s: [torch.randn(*s), torch.randn(s[0], 1, 1), torch.tensor(0.5),
                                                   torch.randn(*s)]), ())
       for i, s in enumerate([(0, 3, 4), (2, 0, 4), (2, 3, 0)])},
    # The statistics of nothing are their compositions': a mean over no rows is NaN.
    "carried_state_no_rows": (K.carried_state, lambda: [torch.randn(0, 4), torch.randn(1, 4),
                                                        torch.randn(1, 3, 4)], ()),
    "carried_state_no_width": (K.carried_state, lambda: [torch.randn(2, 0), torch.randn(2, 0),
                                                         torch.randn(2, 3, 0)], ()),
    "carried_state_no_steps": (K.carried_state, lambda: [torch.randn(2, 4) * 50, torch.randn(2, 4),
                                                         torch.randn(2, 0, 4)], ()),
    "row_variance_no_rows": (K.mean_row_variance, lambda: [torch.randn(0, 4)], ()),
    "row_variance_no_columns": (K.mean_row_variance, lambda: [torch.randn(3, 0)], ()),
    "row_variance_no_blocks": (K.mean_row_variance, lambda: [torch.randn(2, 0, 5, dtype=torch.float64)], ()),
    "dance_kl_no_rows": (K.dance_kl, lambda: [torch.randn(0, 5), torch.randn(0, 5)], (2.0,)),
    "dance_kl_no_classes": (K.dance_kl, lambda: [torch.randn(3, 0), torch.randn(3, 0)], (2.0,)),
}


@pytest.mark.parametrize("name", EMPTY)
def test_zero_sized_dimensions(name):
    op, build, extra = EMPTY[name]
    inputs = [_grad(t) for t in build()]
    entry = next(e for e in ALL_OPS.values() if e.op is op)
    if entry.gradient != "taken":
        expected = entry.reference(*[t.detach() for t in inputs], *extra)
        out = op(*inputs, *extra)
        assert out.shape == expected.shape and out.dtype == expected.dtype
        torch.testing.assert_close(out, expected, equal_nan=True)
        assert_gradient_as_designed(entry, inputs, out)
        return
    out = op(*inputs, *extra)
    assert torch.isfinite(out).all()
    if op is K.symmetric_kl or op is K.token_cross_entropy:
        assert out.shape == () and out.item() == 0.0
    elif op is K.gated_scan:
        assert out.shape == inputs[0].shape
    elif op is K.causal_attention:
        assert out.shape == (*inputs[0].shape[:-1], inputs[2].shape[-1])
    elif op is K.linear_attention_features or op is K.causal_convolution or op is K.gate_mix:
        assert out.shape == inputs[0].shape
    else:
        assert out.shape == inputs[2].shape
    out.sum().backward()
    for t in (t for t in inputs if t.requires_grad):
        assert t.grad.shape == t.shape and torch.isfinite(t.grad).all()
        assert out.numel() > 0 or not t.grad.any()


def _spoiled(build, index, change):
    """Inputs from `build` with input `index` replaced by change(input)."""
    def inputs(g):
        tensors = build(g)
        tensors[index] = change(tensors[index])
        return tensors
    return inputs


_meta = lambda t: t.to("meta")  # noqa: E731

# Arguments the operators refuse before any work, with a message naming the operator and the
# arguments: (operator, reference, inputs from a generator, extra arguments, message).
ATTENTION = (K.causal_attention, K.causal_attention_reference)
SCAN = (K.gated_scan, K.gated_scan_reference)
CONVOLUTION = (K.causal_convolution, K.causal_convolution_reference)
CROSS_ENTROPY = (K.token_cross_entropy, K.token_cross_entropy_reference)
REFUSED_ARGUMENTS = {
    "attention_k_dtype": (*ATTENTION, _spoiled(attention_inputs, 1, lambda t: t.float()), (0.5,),
                          "causal_attention: q, k and v must share one floating dtype, got Double, Float and Double"),
    "attention_v_dtype": (*ATTENTION, _spoiled(attention_inputs, 2, lambda t: t.float()), (0.5,),
                          "causal_attention: q, k and v must share one floating dtype, got Double, Double and Float"),
    "attention_integer": (*ATTENTION, lambda g: [t.long() for t in attention_inputs(g)], (0.5,),
                          "causal_attention: q, k and v must share one floating dtype, got Long, Long and Long"),
    "attention_head_width": (*ATTENTION, _spoiled(attention_inputs, 1, lambda t: torch.cat([t, t], -1)), (0.5,),
                             "causal_attention: k's head width 6 does not match q's 3"),
    "attention_value_rows": (*ATTENTION, _spoiled(attention_inputs, 2, lambda t: t[..., :4, :]), (0.5,),
                             "causal_attention: v must hold one row per key, got 4 rows for 5 keys"),
    "attention_batch": (*ATTENTION, _spoiled(attention_inputs, 1, lambda t: torch.cat([t, t, t], 1)), (0.5,),
                        "causal_attention: the batch dimensions of q, k and v must broadcast together"),
    "attention_1d": (*ATTENTION, lambda g: [_randn(g, 3) for _ in range(3)], (0.5,),
                     r"causal_attention: q, k and v must be \[..., Lq, E\], \[..., Lk, E\] and \[..., Lk, Ev\], "
                     r"got \[3\], \[3\] and \[3\]"),
    "attention_1d_q": (*ATTENTION, _spoiled(attention_inputs, 0, lambda t: t[0, 0, 0]), (0.5,),
                       r"causal_attention: q, k and v must be .*, got \[3\], \[1, 2, 5, 3\] and \[1, 2, 5, 4\]"),
    **{f"attention_meta_{name}": (*ATTENTION, _spoiled(attention_inputs, i, _meta), (0.5,),
                                  f"causal_attention: q, k and v must be on one device, got {devices}")
       for i, (name, devices) in enumerate([("q", "meta, cpu and cpu"), ("k", "cpu, meta and cpu"),
                                            ("v", "cpu, cpu and meta")])},
    **{f"scan_meta_{name}": (*SCAN, _spoiled(scan_inputs, i, _meta), (),
                             f"gated_scan: delta, gate and start must be on one device, got {devices}")
       for i, (name, devices) in enumerate([("delta", "meta, cpu and cpu"), ("gate", "cpu, meta and cpu"),
                                            ("start", "cpu, cpu and meta")])},
    "scan_meta_retention": (*SCAN, _spoiled(scan_inputs, 3, _meta), (),
                            r"gated_scan: retention must be on delta's device \(cpu\) or on the host, got meta"),
    "convolution_taps_dtype": (*CONVOLUTION, _spoiled(convolution_inputs, 1, lambda t: t.float()), (),
                               "causal_convolution: x and taps must share one floating dtype, got Double and Float"),
    "convolution_meta_taps": (*CONVOLUTION, _spoiled(convolution_inputs, 1, _meta), (),
                              "causal_convolution: x and taps must be on one device, got cpu and meta"),
    "convolution_filters": (*CONVOLUTION, _spoiled(convolution_inputs, 1, lambda t: t[:2]), (),
                            "causal_convolution: taps must hold one filter per channel, got 2 filters for 3 channels"),
    "convolution_long_filter": (*CONVOLUTION, _spoiled(convolution_inputs, 1, lambda t: torch.cat([t, t], 1)), (),
                                "causal_convolution: a filter may be at most as long as the sequence, "
                                "got 10 taps for 5 positions"),
    "convolution_rank": (*CONVOLUTION, _spoiled(convolution_inputs, 0, lambda t: t[0]), (),
                         r"causal_convolution: x and taps must be \[B, L, D\] and \[D, T\], got \[5, 3\] and \[3, 5\]"),
    "cross_entropy_logits_rank": (*CROSS_ENTROPY, _spoiled(cross_entropy_inputs, 0, lambda t: t.view(2, 3, 5)), (),
                                  r"token_cross_entropy: logits must be \[N, V\], got \[2, 3, 5\]"),
    "cross_entropy_integer_logits": (*CROSS_ENTROPY, _spoiled(cross_entropy_inputs, 0, lambda t: t.long()), (),
                                     "token_cross_entropy: logits must be floating, got Long"),
    "cross_entropy_targets": (*CROSS_ENTROPY, _spoiled(cross_entropy_inputs, 1, lambda t: t[:4]), (),
                              r"token_cross_entropy: targets must hold one class per row of logits, "
                              r"got shape \[4\] for 6 rows"),
    "cross_entropy_weights": (*CROSS_ENTROPY, _spoiled(lambda g: cross_entropy_inputs(g, weighted=True), 2,
                                                       lambda t: t.view(2, 3)), (),
                              r"token_cross_entropy: weights must hold one weight per row of logits, "
                              r"got shape \[2, 3\] for 6 rows"),
    "cross_entropy_integer_weights": (*CROSS_ENTROPY, _spoiled(lambda g: cross_entropy_inputs(g, weighted=True), 2,
                                                               lambda t: t.long()), (),
                                      "token_cross_entropy: weights must be floating, got Long"),
}


@pytest.mark.parametrize("reference", [False, True], ids=["operator", "reference"])
@pytest.mark.parametrize("name", REFUSED_ARGUMENTS)
def test_refused_arguments_are_named(name, reference):
    op, ref, build, extra, message = REFUSED_ARGUMENTS[name]
    inputs = build(torch.Generator().manual_seed(0))
    inputs = [t.requires_grad_() if t.is_floating_point() else t for t in inputs]
    with pytest.raises(RuntimeError, match=message):
        (ref if reference else op)(*inputs, *extra)


def test_backward_operators_refuse_a_graph_of_their_own():
    # The backward operators are reached with gradients off; differentiating one directly is an
    # error, never a silent zero.
    delta, gate, start, a = scan_inputs(torch.Generator().manual_seed(0))
    out = K.gated_scan(delta, gate, start, a)
    grad = torch.ones_like(out).requires_grad_()
    d_delta = K._gated_scan_backward(grad, delta, gate, start, a, out)[0]
    with pytest.raises(RuntimeError, match="not implemented"):
        d_delta.sum().backward()


def test_attention_leaves_the_back_end_flags_alone():
    flags = (torch.backends.cuda.flash_sdp_enabled(), torch.backends.cuda.math_sdp_enabled())
    torch.backends.cuda.enable_math_sdp(False)
    try:
        q, k, v = attention_inputs(torch.Generator().manual_seed(0))
        broadcast = q[:, :1]  # takes the math path
        for args in ((q, k, v), (broadcast, k, v)):
            torch.testing.assert_close(K.causal_attention(*args, 0.5), K.causal_attention_reference(*args, 0.5))
        assert not torch.backends.cuda.math_sdp_enabled()
    finally:
        torch.backends.cuda.enable_math_sdp(flags[1])


# The token cross-entropy against the library's cross-entropy, composed as the models use it: the
# mean over counted rows, or the weighted sum of the per-row losses.
def library_cross_entropy(logits, targets, weights=None):
    if weights is None:
        return torch.nn.functional.cross_entropy(logits, targets)
    return (torch.nn.functional.cross_entropy(logits, targets, reduction="none") * weights).sum()


def _cross_entropy_case(N=9, V=11, weighted=False, dtype=torch.float64, seed=0):
    g = torch.Generator().manual_seed(seed)
    logits = torch.randn(N, V, generator=g, dtype=torch.float64) * 3
    targets = torch.randint(0, V, (N,), generator=g)
    targets[1] = -100
    weights = torch.rand(N, generator=g, dtype=torch.float64) * 2 if weighted else None
    return logits.to(dtype), targets, (weights.to(dtype) if weighted else None)


def _with_rows(change):
    def case(logits, targets, weights):
        change(logits, targets, weights)
        return logits, targets, weights
    return case


def _set_rows(**cells):
    def change(logits, targets, weights):
        for (row, column), value in cells.items():
            logits[row, column] = value
    return change


INF, NAN = float("inf"), float("nan")

# Rows the loss and its gradients must treat as the library does: row 1 is ignored, the others
# count.
CROSS_ENTROPY_ROWS = {
    "plain": lambda *case: case,
    "nan_in_a_counted_row": _with_rows(lambda x, t, w: x[2].__setitem__(3, NAN)),
    "nan_in_an_ignored_row": _with_rows(lambda x, t, w: x[1].__setitem__(0, NAN)),
    "positive_infinity": _with_rows(lambda x, t, w: x[0].__setitem__(4, INF)),
    "negative_infinities_below_a_finite_maximum": _with_rows(lambda x, t, w: x[3, ::2].fill_(-INF)),
    "negative_infinity_at_the_target": _with_rows(lambda x, t, w: x[5].__setitem__(int(t[5]), -INF)),
    "a_row_of_negative_infinities": _with_rows(lambda x, t, w: x[4].fill_(-INF)),
    "wide_spread": _with_rows(lambda x, t, w: x.mul_(40)),
    "every_row_ignored": _with_rows(lambda x, t, w: t.fill_(-100)),
}


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
@pytest.mark.parametrize("rows", CROSS_ENTROPY_ROWS)
def test_token_cross_entropy_is_the_library_cross_entropy(rows, weighted, dtype):
    logits, targets, weights = CROSS_ENTROPY_ROWS[rows](*_cross_entropy_case(weighted=weighted, dtype=dtype))
    if weighted and rows == "nan_in_an_ignored_row":
        weights[1] = NAN  # an ignored row's weight still multiplies its zero loss
    results = []
    for op in (K.token_cross_entropy, library_cross_entropy):
        inputs = [logits.clone().requires_grad_()] + ([weights.clone().requires_grad_()] if weighted else [])
        loss = op(inputs[0], targets, *inputs[1:])
        results.append((loss, *torch.autograd.grad(loss, inputs)))
    for got, expected in zip(*results):
        assert got.dtype == expected.dtype and got.shape == expected.shape
        torch.testing.assert_close(got, expected, equal_nan=True)
    if rows == "every_row_ignored" and not weighted:
        assert results[0][0].isnan() and not results[0][1].any()


@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
@pytest.mark.parametrize("classes", [1, 7, 8, 9, 37, 256])
def test_token_cross_entropy_rows_of_any_width(classes, weighted):
    # The float32 rows are taken eight classes at a time: widths below, at and between multiples of
    # eight, each with a maximum and a target anywhere in the row.
    logits, targets, weights = _cross_entropy_case(N=40, V=classes, weighted=weighted, dtype=torch.float32, seed=classes)
    results = []
    for op in (K.token_cross_entropy, library_cross_entropy):
        x = logits.clone().requires_grad_()
        loss = op(x, targets, weights)
        results.append((loss, *torch.autograd.grad(loss, [x])))
    for got, expected in zip(*results):
        torch.testing.assert_close(got, expected)


def _outcome(fn):
    try:
        return "value", fn()
    except (RuntimeError, IndexError) as refused:
        return type(refused).__name__, str(refused).split("\n")[0]


# Calls the operator leaves to the library: its result, or its error word for word.
LEFT_TO_THE_LIBRARY = {
    "target_past_the_classes": lambda x, t: (x, t.index_fill(0, torch.tensor([0]), x.size(1))),
    "negative_target": lambda x, t: (x, t.index_fill(0, torch.tensor([3]), -3)),
    "int32_targets": lambda x, t: (x, t.int()),
    "float_targets": lambda x, t: (x, t.double()),
    "half_logits": lambda x, t: (x.half(), t),
    "bfloat16_logits": lambda x, t: (x.bfloat16(), t),
}


@pytest.mark.parametrize("case", LEFT_TO_THE_LIBRARY)
def test_token_cross_entropy_leaves_other_calls_to_the_library(case):
    logits, targets, _ = _cross_entropy_case(dtype=torch.float32)
    logits, targets = LEFT_TO_THE_LIBRARY[case](logits, targets)
    got = _outcome(lambda: K.token_cross_entropy(logits, targets))
    expected = _outcome(lambda: library_cross_entropy(logits, targets))
    assert got[0] == expected[0], (got, expected)
    if got[0] == "value":
        torch.testing.assert_close(got[1], expected[1])
    else:
        assert got[1] == expected[1]


def test_token_cross_entropy_is_the_same_on_any_thread_count_and_layout():
    logits, targets, weights = _cross_entropy_case(N=300, V=300, weighted=True, dtype=torch.float32)
    strided = logits.t().contiguous().t()
    assert not strided.is_contiguous()
    threads = torch.get_num_threads()
    results = []
    try:
        for n, x in ((1, logits), (3, logits), (3, strided)):
            torch.set_num_threads(n)
            for w in (None, weights):
                x = x.detach().requires_grad_()
                loss = K.token_cross_entropy(x, targets, w)
                results.append((loss, *torch.autograd.grad(loss, [x])))
    finally:
        torch.set_num_threads(threads)
    for a, b in list(zip(results[:2], results[2:4])) + list(zip(results[:2], results[4:])):
        for x, y in zip(a, b):
            assert torch.equal(x, y)


# The linear attention kernel against its reference, forward and backward: (B, L, H, d, e). The
# kernel runs each (batch row, group of heads) as one task, so the table mixes a single position,
# lengths of no particular multiple, d != e both ways, one head, one batch row, head counts that
# leave a shorter last group, and summaries too large to share a task.
LINEAR_SHAPES = {
    "L1": (2, 1, 3, 4, 5),
    "L37_d_lt_e": (2, 37, 3, 3, 7),
    "L70_d_gt_e": (1, 70, 2, 9, 2),
    "H1": (3, 19, 1, 4, 4),
    "B1_H5": (1, 23, 5, 4, 3),
    "e1": (2, 11, 2, 5, 1),
    "wide_heads": (2, 13, 3, 40, 24),
    # Head widths the sweeps compile as constants.
    "d2_e2": (8, 16, 8, 2, 2),
    "d8_e8": (2, 17, 3, 8, 8),
    "d2_e4": (2, 9, 3, 2, 4),
    "d16_e16": (2, 20, 2, 16, 16),
}


def _linear_case(shape, dtype=torch.float64, seed=0):
    B, L, H, d, e = shape
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(B, L, H, d, generator=g, dtype=dtype), torch.rand(B, L, H, d, generator=g, dtype=dtype),
            torch.randn(B, L, H, e, generator=g, dtype=dtype), torch.randn(B, L, H, e, generator=g, dtype=dtype))


def _linear_grads(op, q, k, v, weight):
    inputs = [t.detach().clone().requires_grad_() for t in (q, k, v)]
    out = op(*inputs)
    grads = torch.autograd.grad(out, inputs, weight)
    return out, grads


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("name", LINEAR_SHAPES)
def test_linear_attention_kernel_matches_the_reference(name, dtype):
    q, k, v, weight = _linear_case(LINEAR_SHAPES[name], dtype)
    out, grads = _linear_grads(K.linear_attention, q, k, v, weight)
    ref_out, ref_grads = _linear_grads(K.linear_attention_reference, *(t.double() for t in (q, k, v, weight)))
    tol = {} if dtype == torch.float64 else dict(rtol=1e-4, atol=1e-5)
    assert out.dtype == dtype and out.is_contiguous()
    torch.testing.assert_close(out.double(), ref_out, **tol)
    for got, expected in zip(grads, ref_grads):
        assert got.dtype == dtype
        torch.testing.assert_close(got.double(), expected, **tol)


@pytest.mark.parametrize("name", ["L1", "B1_H5", "L37_d_lt_e", "d2_e2"])
def test_linear_attention_kernel_gradcheck(name):
    B, L, H, d, e = LINEAR_SHAPES[name]
    q, k, v, _ = _linear_case((B, min(L, 9), H, d, e))
    assert torch.autograd.gradcheck(K.linear_attention, [t.requires_grad_() for t in (q, k, v)])


def test_linear_attention_kernel_reads_strided_views():
    # Permuted views ([B, H, L, d] storage seen as [B, L, H, d]), a strided last dimension and an
    # expanded gradient give the results of the same values laid out contiguously.
    g = torch.Generator().manual_seed(3)
    B, L, H, d, e = 2, 21, 3, 4, 5
    q = torch.rand(B, H, L, d, generator=g, dtype=torch.float64).permute(0, 2, 1, 3)
    k = torch.rand(B, L, H, 2 * d, generator=g, dtype=torch.float64)[..., ::2]
    v = torch.randn(B, e, L, H, generator=g, dtype=torch.float64).permute(0, 2, 3, 1)
    weight = torch.randn(1, L, 1, e, generator=g, dtype=torch.float64).expand(B, L, H, e)
    assert not any(t.is_contiguous() for t in (q, k, v, weight))
    out, grads = _linear_grads(K.linear_attention, q, k, v, weight)
    ref_out, ref_grads = _linear_grads(K.linear_attention, *(t.contiguous() for t in (q, k, v, weight)))
    assert torch.equal(out, ref_out)
    for got, expected in zip(grads, ref_grads):
        assert torch.equal(got, expected)
    torch.testing.assert_close(out, K.linear_attention_reference(q, k, v))


def test_linear_attention_kernel_is_the_same_on_any_thread_count():
    q, k, v, weight = _linear_case((3, 40, 6, 8, 8), torch.float32)
    threads = torch.get_num_threads()
    results = []
    try:
        for n in (1, 3):
            torch.set_num_threads(n)
            results.append(_linear_grads(K.linear_attention, q, k, v, weight))
    finally:
        torch.set_num_threads(threads)
    (out1, grads1), (out3, grads3) = results
    assert torch.equal(out1, out3)
    for a, b in zip(grads1, grads3):
        assert torch.equal(a, b)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_linear_attention_kernel_computes_half_types_in_float(dtype):
    q, k, v, weight = _linear_case((2, 17, 2, 4, 3), torch.float32)
    q, k, v, weight = (t.to(dtype) for t in (q, k, v, weight))
    out, grads = _linear_grads(K.linear_attention, q, k, v, weight)
    ref_out, ref_grads = _linear_grads(K.linear_attention_reference, *(t.float() for t in (q, k, v, weight)))
    assert out.dtype == dtype and all(t.dtype == dtype for t in grads)
    torch.testing.assert_close(out, ref_out.to(dtype))
    for got, expected in zip(grads, ref_grads):
        torch.testing.assert_close(got, expected.to(dtype), rtol=2e-2, atol=2e-2)


# The linear bridge's query features, (elu(x) + 1) ** e: inputs on both sides of 0 and far below
# it, exponents 0, 1, between and above, in both floating dtypes and as half types computed in float.
FEATURE_EXPONENTS = [0.0, 1.0, 0.5, 1.37, 2.0]


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("e", FEATURE_EXPONENTS)
def test_linear_attention_features_match_the_reference(e, dtype):
    g = torch.Generator().manual_seed(5)
    x = torch.cat([torch.randn(200, generator=g, dtype=dtype) * 3, torch.tensor([0.0, -0.0, 1e-8, -1e-8, -12.0, 30.0],
                                                                               dtype=dtype)]).view(2, 103)
    exponent = torch.tensor(e, dtype=dtype)
    weight = torch.randn(x.shape, generator=g, dtype=dtype)
    results = []
    for op, wanted in ((K.linear_attention_features, dtype), (K.linear_attention_features_reference, torch.float64)):
        xi, ei = x.to(wanted).requires_grad_(), exponent.to(wanted).requires_grad_()
        out = op(xi, ei)
        results.append((out, *torch.autograd.grad(out, [xi, ei], weight.to(wanted))))
    tol = {} if dtype == torch.float64 else dict(rtol=2e-5, atol=1e-5)
    for got, expected in zip(*results):
        assert got.dtype == dtype and got.shape == expected.shape
        torch.testing.assert_close(got, expected.to(dtype), **tol)


def test_linear_attention_features_far_below_zero_keep_finite_gradients():
    # elu(x) + 1 rounds to 0 below about -17 in float32, where the composition's slope becomes
    # 0 ** (e - 1) * exp(x): infinite or NaN for e < 1. The fused operator differentiates exp(e x).
    x = torch.tensor([-20.0, -40.0, -200.0], requires_grad=True)
    exponent = torch.tensor(0.5, requires_grad=True)
    out = K.linear_attention_features(x, exponent)
    torch.testing.assert_close(out, torch.exp(0.5 * x.detach()))
    dx, de = torch.autograd.grad(out.sum(), [x, exponent])
    assert torch.isfinite(dx).all() and torch.isfinite(de)
    torch.testing.assert_close(dx, 0.5 * out.detach())


@pytest.mark.parametrize("e", [1.0, 1.5])
def test_linear_attention_features_at_minus_infinity_and_nan(e):
    # A feature of 0 (x = -inf) has slope 0 in x and adds nothing to the exponent's gradient, as in
    # the composition; a NaN input gives a NaN feature.
    x = torch.tensor([-float("inf"), -100.0, 0.5], dtype=torch.float64)
    results = []
    for op in (K.linear_attention_features, K.linear_attention_features_reference):
        xi, ei = x.clone().requires_grad_(), torch.tensor(e, dtype=torch.float64, requires_grad=True)
        out = op(xi, ei)
        results.append((out, *torch.autograd.grad(out.sum(), [xi, ei])))
    for got, expected in zip(*results):
        torch.testing.assert_close(got, expected)
    assert K.linear_attention_features(torch.tensor([float("nan")]), torch.tensor(e)).isnan().all()


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_linear_attention_features_of_half_types(dtype):
    x = torch.randn(3, 40, generator=torch.Generator().manual_seed(2)).to(dtype).requires_grad_()
    exponent = torch.tensor(1.3)
    out = K.linear_attention_features(x, exponent)
    assert out.dtype == dtype
    torch.testing.assert_close(out, K.linear_attention_features_reference(x.float(), exponent).to(dtype))
    (dx,) = torch.autograd.grad(out.float().sum(), [x])
    assert dx.dtype == dtype


@pytest.mark.parametrize("exponent", [torch.tensor([1.5], dtype=torch.float64), torch.tensor([[[[[1.5]]]]]),
                                      torch.tensor([1.2, 1.4])],
                         ids=["promoting", "more_dims", "two_elements"])
def test_linear_attention_features_follow_the_reference_elsewhere(exponent):
    # Exponents that change the result's dtype or shape, or hold several elements, give what the
    # composition gives (its broadcast and promotion), gradients included.
    x = torch.randn(2, 3, 2, generator=torch.Generator().manual_seed(4), requires_grad=True)
    e = exponent.clone().requires_grad_()
    out = K.linear_attention_features(x, e)
    expected = K.linear_attention_features_reference(x, e)
    assert out.shape == expected.shape and out.dtype == expected.dtype
    torch.testing.assert_close(out, expected)
    got = torch.autograd.grad(out.sum(), [x, e])
    want = torch.autograd.grad(expected.sum(), [x, e])
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b)


def test_linear_attention_features_exponent_gradient_is_the_same_on_any_thread_count():
    x = torch.randn(300000, generator=torch.Generator().manual_seed(6))
    threads = torch.get_num_threads()
    grads = []
    try:
        for n in (1, 3):
            torch.set_num_threads(n)
            e = torch.tensor(1.25, requires_grad=True)
            grads.append(torch.autograd.grad(K.linear_attention_features(x, e).sum(), [e])[0])
    finally:
        torch.set_num_threads(threads)
    assert torch.equal(grads[0], grads[1])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("layout", ["offset_view", "one_by_one", "expanded_grad"])
def test_linear_attention_features_backward_of_views_is_that_of_plain_copies(layout, dtype):
    # The exponent as a view into a longer tensor or with extra dimensions, and the incoming
    # gradient as a broadcast view: the gradients are those of plain contiguous copies, the
    # exponent's in the exponent's shape and dtype.
    g = torch.Generator().manual_seed(7)
    x = (torch.randn(3, 5, 4, generator=g) * 2).to(dtype)
    grad = torch.randn(3, 5, 4, generator=g).to(dtype)
    exponent = torch.tensor(1.3, dtype=dtype)
    if layout == "offset_view":
        exponent = torch.tensor([0.25, 1.3, 4.0], dtype=dtype)[1:2]
    elif layout == "one_by_one":
        exponent = exponent.view(1, 1)
    else:
        grad = grad[:1, :1, :1].expand(x.shape)
    out = K.linear_attention_features(x, exponent)
    got = torch.ops.kestrel._linear_attention_features_backward(grad, x, exponent, out, True)
    plain = torch.ops.kestrel._linear_attention_features_backward(grad.contiguous(), x, exponent.clone(), out, True)
    assert got[1].shape == exponent.shape and got[1].dtype == dtype
    for a, b in zip(got, plain):
        assert torch.equal(a, b)
    expected = K.linear_attention_features_reference(x.double(), exponent.double())
    torch.testing.assert_close(got[1].double().sum(), (grad.double() * expected * torch.where(
        x > 0, torch.log1p(x.double()), x.double())).sum(), rtol=1e-4, atol=1e-4)


# ---------------------------------------------------------------------------------------------
# The carried state: no gradient, so checked against its reference value by value.

def _carried(B=3, S=4, T=5, start_rows=None, input_rows=None, dtype=torch.float64, spoil=None, seed=0):
    g = torch.Generator().manual_seed(seed)
    nxt = torch.randn(B, S, generator=g, dtype=dtype)
    start = torch.randn(start_rows or B, S, generator=g, dtype=dtype)
    inputs = torch.randn(input_rows or B, T, S, generator=g, dtype=dtype) * 0.5
    if spoil:
        spoil(nxt, start, inputs)
    return [nxt, start, inputs]


def _rows(**values):
    """Sets rows of next / start / inputs: _rows(next={0: inf}) fills next[0] with inf."""
    def spoil(nxt, start, inputs):
        for name, rows in values.items():
            target = {"next": nxt, "start": start, "inputs": inputs}[name]
            for row, value in rows.items():
                target[row] = value
    return spoil


CARRIED = {
    "within_the_cap": lambda: _carried(spoil=_rows(next={0: 0.01, 1: 0.01, 2: 0.01})),
    "over_the_cap": lambda: _carried(spoil=_rows(next={1: 50.0})),
    "start_and_inputs_broadcast": lambda: _carried(start_rows=1, input_rows=1, spoil=_rows(next={0: 9.0})),
    "non_finite_rows": lambda: _carried(spoil=_rows(next={0: math.nan, 2: math.inf})),
    "non_finite_start_too": lambda: _carried(spoil=_rows(next={0: math.nan, 1: 1e3}, start={0: math.inf})),
    "input_beyond_range_caps_nothing": lambda: _carried(dtype=torch.float32, spoil=_rows(next={0: 1e30}, inputs={0: 3e38})),
    "nan_input_caps_nothing": lambda: _carried(spoil=_rows(next={1: 1e6}, inputs={1: math.nan})),
    "float32": lambda: _carried(dtype=torch.float32, spoil=_rows(next={2: 40.0})),
    "bfloat16": lambda: _carried(dtype=torch.bfloat16, spoil=_rows(next={2: 40.0, 0: math.nan})),
    "no_rows": lambda: _carried(B=0, start_rows=1, input_rows=1),
    "no_width": lambda: _carried(S=0),
    "no_inputs": lambda: _carried()[:2] + [None],
}


@pytest.mark.parametrize("name", CARRIED)
def test_carried_state_matches_the_reference(name):
    args = CARRIED[name]()
    out = K.carried_state(*args)
    expected = K.carried_state_reference(*args)
    assert out.shape == expected.shape == args[0].shape and out.dtype == args[0].dtype
    torch.testing.assert_close(out, expected, equal_nan=False)
    assert torch.isfinite(out).all() and not out.requires_grad


def test_carried_state_holds_rows_to_the_longest_start_or_input_row():
    nxt, start, inputs = _carried(spoil=_rows(next={1: 50.0}))
    out = K.carried_state(nxt, start, inputs)
    cap = torch.maximum(start.norm(dim=-1), inputs.norm(dim=-1).amax(-1))
    length = nxt.norm(dim=-1)
    assert length[1] > cap[1]
    torch.testing.assert_close(out, nxt * (cap / length).clamp(max=1.0).unsqueeze(-1))
    # A row that is not finite gives way to its start row, or to zeros where that is not finite either.
    nxt, start, inputs = CARRIED["non_finite_start_too"]()
    out = K.carried_state(nxt, start, inputs)
    assert torch.equal(out[0], torch.zeros(4, dtype=out.dtype)) and out[1].norm() < 1e3


@pytest.mark.parametrize("name", ["over_the_cap", "start_and_inputs_broadcast", "no_inputs"])
def test_carried_state_on_meta_and_fake_tensors(name):
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = CARRIED[name]()
    expected = K.carried_state(*args)
    out = K.carried_state(*[None if t is None else t.to("meta") for t in args])
    assert out.device.type == "meta" and out.shape == expected.shape and out.dtype == expected.dtype
    with FakeTensorMode() as mode:
        out = K.carried_state(*[None if t is None else mode.from_tensor(t) for t in args])
        assert out.shape == expected.shape and out.dtype == expected.dtype


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("name", ["over_the_cap", "non_finite_rows", "no_inputs"])
def test_carried_state_opcheck(name):
    torch.library.opcheck(K.carried_state, tuple(CARRIED[name]()),
                          test_utils=("test_schema", "test_faketensor", "test_aot_dispatch_static"))


# ---------------------------------------------------------------------------------------------
# The mean of the rows' variances: a statistic on the CPU's host loop, the reference elsewhere.

def _row_cases():
    g = torch.Generator().manual_seed(3)
    nan_row = torch.randn(3, 4, generator=g)
    nan_row[1, 2] = float("nan")
    return {
        "block_state": torch.randn(8, 16, 16, generator=g),
        "one_row": torch.randn(7, generator=g) * 100 + 1e4,  # a large mean, a small spread
        "double": torch.randn(2, 3, 5, generator=g, dtype=torch.float64),
        "transposed": torch.randn(6, 9, generator=g).t(),
        "half": torch.randn(4, 8, generator=g).half(),
        "zero_dim": torch.tensor(2.0),
        "single_column": torch.randn(4, 1, generator=g),
        "no_rows": torch.zeros(0, 4),
        "empty_rows": torch.zeros(3, 0),
        "nan": nan_row,
        "inf": torch.tensor([[1.0, float("inf")], [0.0, 1.0]]),
        "beyond_float_range": torch.randn(2, 3, 8, generator=g) * 1e20,
    }


@pytest.mark.parametrize("name", list(_row_cases()))
def test_mean_row_variance_matches_the_reference(name):
    x = _row_cases()[name]
    got, expected = K.mean_row_variance(x), K.mean_row_variance_reference(x)
    assert got.shape == () and got.dtype == expected.dtype == x.dtype
    torch.testing.assert_close(got, expected, equal_nan=True, rtol=1e-5, atol=0.0)


def test_mean_row_variance_is_the_same_on_any_thread_count():
    x = torch.randn(8, 512, 300, generator=torch.Generator().manual_seed(0))  # beyond one thread's share
    results = on_thread_counts(lambda: K.mean_row_variance(x))
    assert all(torch.equal(r, results[0]) for r in results)
    torch.testing.assert_close(results[0], K.mean_row_variance_reference(x.double()).float())


def test_mean_row_variance_on_meta_and_fake_tensors_and_without_a_gradient():
    from torch._subclasses.fake_tensor import FakeTensorMode

    x = torch.randn(2, 3, 4)
    out = K.mean_row_variance(x.to("meta"))
    assert out.device.type == "meta" and out.shape == () and out.dtype == x.dtype
    with FakeTensorMode() as mode:
        out = K.mean_row_variance(mode.from_tensor(x))
        assert out.shape == () and out.dtype == x.dtype
    with pytest.raises(RuntimeError, match="not implemented"):
        K.mean_row_variance(x.requires_grad_()).backward()


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("name", ["block_state", "double", "transposed"])  # opcheck compares without NaN
def test_mean_row_variance_opcheck(name):
    torch.library.opcheck(K.mean_row_variance, (_row_cases()[name],),
                          test_utils=("test_schema", "test_faketensor", "test_aot_dispatch_static"))


# ---------------------------------------------------------------------------------------------
# The bounded symmetric KL: the CPU's rows against the two directed terms written out.

def _spoiled_copy(t, *spots):
    """A copy of t with each (index, value) of spots written in."""
    t = t.clone()
    for index, value in spots:
        t[index] = value
    return t


def _kl_cases():
    g = torch.Generator().manual_seed(11)
    fast, slow = torch.randn(4, 3, 10, generator=g) * 3, torch.randn(4, 3, 10, generator=g) * 3
    inf = float("inf")
    return {
        "plain": (fast, slow, 2.0),
        "block_heads": (torch.randn(8, 16, 16, generator=g), torch.randn(8, 16, 16, generator=g), 2.0),
        "rows_of_37": (torch.randn(5, 37, generator=g) * 4, torch.randn(5, 37, generator=g) * 4, 0.7),
        "one_column": (fast[..., :1], slow[..., :1], 2.0),
        "nan_in_a_row": (_spoiled_copy(fast, ((1, 2, 3), float("nan"))), slow, 2.0),
        "plus_inf": (fast, _spoiled_copy(slow, ((0, 0, 0), inf)), 2.0),
        "minus_inf": (_spoiled_copy(fast, ((2, 1, 4), -inf), ((3, 0, 0), -inf)), slow, 2.0),
        "opposite_certainties": (_spoiled_copy(fast, ((0, 0, 0), 500.0)), _spoiled_copy(slow, ((0, 0, 1), 500.0)), 1.0),
        "tiny_temperature": (fast, slow, 0.0),
        "float64": (fast.double(), slow.double(), 2.0),
        "half": (fast.half(), slow.half(), 2.0),
        "strided": (fast.transpose(0, 1), slow.transpose(0, 1), 2.0),
        "broadcast": (fast, slow[:1], 2.0),
    }


@pytest.mark.parametrize("name", list(_kl_cases()))
def test_symmetric_kl_kernel_is_the_composition(name):
    fast, slow, temperature = _kl_cases()[name]
    got = [t.detach().clone().requires_grad_() for t in (fast, slow)]
    expected = [t.detach().clone().requires_grad_() for t in (fast, slow)]
    value = K.symmetric_kl(*got, temperature)
    reference = K.symmetric_kl_reference(*expected, temperature)
    assert value.dtype == torch.float32 and value.shape == ()
    torch.testing.assert_close(value, reference, rtol=1e-5, atol=1e-6, equal_nan=True)
    value.backward()
    reference.backward()
    for a, b in zip(got, expected):
        assert a.grad.dtype == a.dtype
        torch.testing.assert_close(a.grad.float(), b.grad.float(), rtol=1e-4, atol=1e-6, equal_nan=True)


def test_symmetric_kl_is_the_same_on_any_thread_count():
    g = torch.Generator().manual_seed(0)
    fast, slow = torch.randn(8, 512, 300, generator=g), torch.randn(8, 512, 300, generator=g)  # beyond one thread

    def run():
        leaves = [fast.clone().requires_grad_(), slow.clone().requires_grad_()]
        value = K.symmetric_kl(*leaves, 1.5)
        value.backward()
        return [value.detach()] + [t.grad for t in leaves]

    results = on_thread_counts(run)
    assert all(torch.equal(a, b) for r in results for a, b in zip(r, results[0]))
    torch.testing.assert_close(results[0][0], K.symmetric_kl_reference(fast.double(), slow.double(), 1.5))


# ---------------------------------------------------------------------------------------------
# The heads' disagreement the fortress reads as its dance friction: a reading, the CPU's rows
# against the composition.

def _dance_cases():
    g = torch.Generator().manual_seed(13)
    fast, slow = torch.randn(4, 3, 10, generator=g) * 3, torch.randn(4, 3, 10, generator=g) * 3
    return {
        "plain": (fast, slow, 2.0),
        "block_heads": (torch.randn(8, 16, 16, generator=g), torch.randn(8, 16, 16, generator=g), 2.0),
        "rows_of_37": (torch.randn(5, 37, generator=g) * 6, torch.randn(5, 37, generator=g) * 6, 0.5),
        "one_row": (fast[0, 0], slow[0, 0], 1.0),
        "one_column": (fast[..., :1], slow[..., :1], 2.0),
        "equal": (fast, fast.clone(), 2.0),
        "nan": (_spoiled_copy(fast, ((1, 2, 3), float("nan"))), slow, 2.0),
        "inf": (fast, _spoiled_copy(slow, ((0, 0, 0), float("inf"))), 2.0),
        "minus_inf": (_spoiled_copy(fast, ((2, 1, 4), -float("inf"))), slow, 2.0),
        "double": (fast.double(), slow.double(), 2.0),
        "strided": (fast.transpose(0, 1), slow.transpose(0, 1), 2.0),
        "broadcast": (fast, slow[:1], 2.0),
        "no_rows": (torch.zeros(0, 5), torch.zeros(0, 5), 2.0),
        "no_classes": (torch.zeros(3, 0), torch.zeros(3, 0), 2.0),
    }


@pytest.mark.parametrize("name", list(_dance_cases()))
def test_dance_kl_matches_the_reference(name):
    fast, slow, temperature = _dance_cases()[name]
    got, expected = K.dance_kl(fast, slow, temperature), K.dance_kl_reference(fast, slow, temperature)
    assert got.shape == () and got.dtype == expected.dtype
    torch.testing.assert_close(got, expected, equal_nan=True, rtol=1e-5, atol=1e-7)
    if name == "equal":
        assert got.item() == 0.0


def test_dance_kl_is_the_same_on_any_thread_count():
    g = torch.Generator().manual_seed(0)
    fast, slow = torch.randn(8, 512, 300, generator=g), torch.randn(8, 512, 300, generator=g)  # beyond one thread
    results = on_thread_counts(lambda: K.dance_kl(fast, slow, 2.0))
    assert all(torch.equal(r, results[0]) for r in results)
    torch.testing.assert_close(results[0], K.dance_kl_reference(fast.double(), slow.double(), 2.0).float())


# ---------------------------------------------------------------------------------------------
# The float32 rows' exponential below its range: scores this far under the row's maximum give 0
# (or, at the edge, what the library's exponential gives), from the edge of float32's normal
# numbers down to -inf, in full and partial groups of eight lanes, forwards and backwards.

FAR_BELOW = [-87.0, -87.4, -88.0, -103.0, -150.0, -1e3, -1e7, -1e30, -3e38, -INF]


def _far_below_rows(value, seed=0):
    """Rows of 19 whose maximum is 0 exactly, with `value` in columns of both lane groups and the
    tail."""
    g = torch.Generator().manual_seed(seed)
    x = -torch.rand(6, 19, generator=g) * 4
    x[:, 0] = 0.0
    x[:, [1, 5, 8, 13, 16, 18]] = value
    x[2, 1:] = value  # a row of nothing but its maximum
    return x


def _token_cross_entropy_far_below(x):
    # One target far below (two losses of -3e38 would overflow their sum), others at the maximum,
    # elsewhere and ignored.
    targets = torch.tensor([1, 0, 0, 2, -100, 9])
    return K.token_cross_entropy, library_cross_entropy, (x, targets)


def _symmetric_kl_far_below(x):
    return K.symmetric_kl, K.symmetric_kl_reference, (x, x.flip(-1).contiguous(), 1.0)


def _dance_kl_far_below(x):
    return K.dance_kl, K.dance_kl_reference, (x, x.flip(-1).contiguous(), 1.0)


FAR_BELOW_OPS = {
    "token_cross_entropy": _token_cross_entropy_far_below,
    "symmetric_kl": _symmetric_kl_far_below,
    "dance_kl": _dance_kl_far_below,
}


@pytest.mark.parametrize("value", FAR_BELOW)
@pytest.mark.parametrize("name", FAR_BELOW_OPS)
def test_row_kernels_far_below_the_maximum(name, value):
    op, reference, args = FAR_BELOW_OPS[name](_far_below_rows(value))
    results = []
    for fn in (op, reference):
        leaves = [a.clone().requires_grad_() if torch.is_tensor(a) and a.is_floating_point() else a for a in args]
        out = fn(*leaves)
        if name == "dance_kl":  # a reading: no gradient
            results.append((out,))
            continue
        tensors = [a for a in leaves if torch.is_tensor(a) and a.requires_grad]
        results.append((out, *torch.autograd.grad(out, tensors)))
    for got, expected in zip(*results):
        assert got.dtype == expected.dtype and got.shape == expected.shape
        torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-6, equal_nan=True)


def test_dance_kl_on_meta_and_fake_tensors_and_without_a_gradient():
    from torch._subclasses.fake_tensor import FakeTensorMode

    fast, slow = torch.randn(2, 3, 4), torch.randn(2, 3, 4)
    out = K.dance_kl(fast.to("meta"), slow.to("meta"), 2.0)
    assert out.device.type == "meta" and out.shape == () and out.dtype == fast.dtype
    with FakeTensorMode() as mode:
        out = K.dance_kl(mode.from_tensor(fast), mode.from_tensor(slow), 2.0)
        assert out.shape == () and out.dtype == fast.dtype
    with pytest.raises(RuntimeError, match="not implemented"):
        K.dance_kl(fast.requires_grad_(), slow, 2.0).backward()


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("name", ["plain", "rows_of_37", "double", "strided"])  # opcheck compares without NaN
def test_dance_kl_opcheck(name):
    torch.library.opcheck(K.dance_kl, _dance_cases()[name],
                          test_utils=("test_schema", "test_faketensor", "test_aot_dispatch_static"))


# ---------------------------------------------------------------------------------------------
# The gate's tail: the composition's numbers forwards, its gradients backwards.

def _gate_cases():
    g = torch.Generator().manual_seed(5)
    float_gate = gate_inputs(g, B=8, T=16, d=16, dtype=torch.float32)
    return {
        "per_row": float_gate,
        "double": gate_inputs(g, dtype=torch.float64),
        "one_scale": gate_inputs(g, scale=(1, 1, 1), dtype=torch.float32),
        "zero_dim_scale": gate_inputs(g, scale=(), dtype=torch.float32),
        "transposed_paths": [float_gate[0].transpose(1, 2), float_gate[1], float_gate[2], float_gate[3].transpose(1, 2)],
        "double_coupling": [*float_gate[:2], float_gate[2].double(), float_gate[3]],
        "half": [t.half() for t in float_gate],
        "narrow_training_path": [float_gate[0][..., :1], *float_gate[1:]],
        "non_finite": [float_gate[0].index_fill(2, torch.tensor([1]), float("inf")), float_gate[1],
                       float_gate[2], float_gate[3].index_fill(1, torch.tensor([0]), float("nan"))],
    }


@pytest.mark.parametrize("name", list(_gate_cases()))
def test_gate_mix_is_the_composition(name):
    inputs = _gate_cases()[name]
    got, expected = K.gate_mix(*inputs), K.gate_mix_reference(*inputs)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    assert torch.equal(got.isnan(), expected.isnan()) and torch.equal(got.nan_to_num(), expected.nan_to_num())
    if got.dtype == torch.half:
        return
    fused = [t.detach().clone().requires_grad_() for t in inputs]
    composed = [t.detach().clone().requires_grad_() for t in inputs]
    weight = torch.randn(got.shape, generator=torch.Generator().manual_seed(1), dtype=got.dtype)
    (K.gate_mix(*fused) * weight).nan_to_num().sum().backward()
    (K.gate_mix_reference(*composed) * weight).nan_to_num().sum().backward()
    for a, b in zip(fused, composed):
        torch.testing.assert_close(a.grad, b.grad, equal_nan=True, rtol=1e-5, atol=1e-5)


def test_gate_mix_gradients_are_the_same_on_any_thread_count():
    g = torch.Generator().manual_seed(0)
    inputs = gate_inputs(g, B=4, T=300, d=1000, dtype=torch.float32)  # beyond one thread's share
    weight = torch.randn(4, 300, 1000, generator=g)

    def run():
        leaves = [t.clone().requires_grad_() for t in inputs]
        out = K.gate_mix(*leaves)
        out.backward(weight)
        return [out] + [t.grad for t in leaves]

    results = on_thread_counts(run)
    assert all(torch.equal(a, b) for r in results for a, b in zip(r, results[0]))
    leaves = [t.double().requires_grad_() for t in inputs]
    K.gate_mix_reference(*leaves).backward(weight.double())
    for got, t in zip(results[0][1:], leaves):
        torch.testing.assert_close(got, t.grad.float(), rtol=1e-5, atol=1e-4)


# ---------------------------------------------------------------------------------------------
# The fortress memory's pressure operators: zero-dimensional inputs, the memory's buffers as lists
# (the orders of kernels/pressure.h), arithmetic on host numbers on the CPU.

from silver_kestrel.architectures.heavy_core import fortress_engine as fe  # noqa: E402

STATS = ("surprisal_mean_ema", "surprisal_std_ema", "dance_friction_mean_ema", "dance_friction_std_ema",
         "last_avg_conflict", "last_surprisal", "last_dance_friction", "last_pressure_raw")
STATE = ("last_dance_friction_nonfinite", "dance_kl_ema_mean", "dance_kl_ema_var", "delta_dance_kl_ema_mean",
         "delta_dance_kl_ema_var", "adaptive_calm_ok", "bounded_calm_ok", "trainer_calm_ok", "last_dance_z",
         "last_drift_z", "cosmic_surprisal_z", "shakti_tension_z", "last_calm_band_thresh", "last_calm_drift_thresh",
         "friction_ema", "friction_ema_absdev", "last_friction_drop_z", "global_pressure", "pressure_prev",
         "prev_dance_friction", "last_spike_applied", "prev_pressure_raw", "last_dance_friction_centered",
         "last_delta_dance_friction", "last_delta_pressure_raw", "tension_high_streak", "calm_streak", "global_step")
NAN, INF = float("nan"), float("inf")


def pressure_buffers(dtype=torch.float32):
    """(stats, state) of a fresh memory of `dtype`, as the memory hands them to the operators."""
    mem = fe.FortressUnbrokenMemory(4, fe.FortressUnbrokenConfig())
    mem = mem.double() if dtype == torch.float64 else mem
    return [getattr(mem, n) for n in STATS], [getattr(mem, n) for n in STATE]


def copied(buffers):
    return [t.clone() for t in buffers]


# (raw settings, measure settings, settle settings) as the memory passes them.
RAW = (1e-08, 0.5, 0.3, 0.2)
MEASURE = (1e-08, 1.0, 1.0, 0.98, 1.5, 12)
SETTLE = (False, 0.02, 0.05, 3.0, 1, 0.2, 0.96)
PRESSURE_SETTINGS = {
    "default": (RAW, MEASURE, SETTLE),
    "spike": (RAW, MEASURE, (True, 0.01, 0.01, 3.0, 4, 0.2, 0.96)),
    # The warm-up boundary: the spike may fire from the step after spike_warmup_steps on.
    "spike_at_warm_up": (RAW, MEASURE, (True, 0.0, 0.0, 1.7, 2, 0.2, 0.96)),
    "calm": (RAW, (1e-08, 3.0, 3.0, 0.98, 0.2, 2), SETTLE),
    "tight_rate": ((1e-3, 0.5, 0.3, 0.2), (1e-3, 1.0, 1.0, 0.5, 1.5, 12), (False, 0.02, 0.05, 3.0, 1, 0.01, 0.5)),
    "zero_eps_and_weights": ((0.0, 0.0, 1.0, -2.0), (0.0, 0.0, 0.0, 1.0, 0.0, 0), SETTLE),
}
SPECIAL = [NAN, INF, -INF, 0.0, -0.0, 1e30, -1e30, 3e38]


def pressure_signals(seed, n, special):
    """(conflict, surprisal, friction, given raw pressure or None) per step: float32 values, some of them
    non-finite or huge; where a raw pressure is given it stands for an override of _compute_pressure."""
    rng = random.Random(seed)

    def value(lo, hi):
        v = rng.choice(SPECIAL) if rng.random() < special else rng.uniform(lo, hi)
        return torch.tensor(v, dtype=torch.float32).item()

    return [(value(0.0, 1.0), value(0.5, 3.0), value(-0.2, 0.6), value(-0.5, 1.5) if rng.random() < 0.3 else None)
            for _ in range(n)]


def pressure_update(ops, stats, state, inputs, settings, dtype):
    """One update of the memory by measure, raw pressure (or the given one) and settle; the operators'
    results."""
    measure, raw_pressure, settle = ops
    raw_settings, measure_settings, settle_settings = settings
    conflict, world, friction, given = (torch.tensor(v, dtype=dtype) if v is not None else None for v in inputs)
    delta, centered = measure(friction, world, stats, state, *measure_settings)
    results = [delta, centered]
    if torch.isfinite(friction):
        raw = given if given is not None else raw_pressure(conflict, world, friction, stats, *raw_settings)
        settle(raw, friction, delta, centered, stats, state, *settle_settings)
        results.append(raw)
    return results


KERNELS = (K.fortress_pressure_measure, K.fortress_raw_pressure, K.fortress_pressure_settle)
REFERENCES = (K.fortress_pressure_measure_reference, K.fortress_raw_pressure_reference,
              K.fortress_pressure_settle_reference)


def bits(t):
    t = t.detach().reshape(-1)
    if t.is_floating_point():
        return t.view(torch.int64 if t.element_size() == 8 else torch.int32).tolist()
    return t.tolist()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("settings", PRESSURE_SETTINGS)
@pytest.mark.parametrize("special", [0.0, 0.3])
def test_pressure_kernels_match_the_reference(settings, special, dtype):
    # The host kernels round every operation as the tensor kernels do: the same bits, step after
    # step, through non-finite and huge signals and raw pressures.
    kernel, reference = pressure_buffers(dtype), pressure_buffers(dtype)
    for step, inputs in enumerate(pressure_signals(2 * list(PRESSURE_SETTINGS).index(settings) + (special > 0), 60, special)):
        for stats, state in (kernel, reference):
            state[-1].add_(1)  # the memory's step counter
        got = pressure_update(KERNELS, *kernel, inputs, PRESSURE_SETTINGS[settings], dtype)
        expected = pressure_update(REFERENCES, *reference, inputs, PRESSURE_SETTINGS[settings], dtype)
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype and a.shape == b.shape == () and bits(a) == bits(b), (step, inputs)
        for name, a, b in zip(STATS + STATE, kernel[0] + kernel[1], reference[0] + reference[1]):
            assert a.dtype == b.dtype and bits(a) == bits(b), (step, inputs, name, a, b)


@pytest.mark.parametrize("alias", ["dance_kl_ema_mean", "surprisal_mean_ema", "last_dance_z", "last_surprisal",
                                   "prev_dance_friction", "last_pressure_raw", "last_spike_applied"])
@pytest.mark.parametrize("position", [0, 1, 2, 3])
def test_pressure_kernels_read_an_input_that_is_a_buffer_as_the_reference_does(alias, position):
    # An input that is one of the buffers the operators write changes under them: the host kernels
    # leave such a call to the reference.
    results = []
    for ops in (KERNELS, REFERENCES):
        stats, state = pressure_buffers()
        buffers = dict(zip(STATS + STATE, stats + state))
        for step in range(3):
            buffers[alias].fill_(0.4 + 0.1 * step)
            inputs = [torch.tensor(0.2), torch.tensor(1.2 + 0.1 * step), torch.tensor(0.1 * step), torch.tensor(0.3)]
            inputs[position] = buffers[alias]
            measure, raw_pressure, settle = ops
            delta, centered = measure(inputs[2], inputs[1], stats, state, *MEASURE)
            raw = raw_pressure(inputs[0], inputs[1], inputs[2], stats, *RAW)
            settle(inputs[3] if step == 1 else raw, inputs[2], delta, centered, stats, state, *SETTLE)
        results.append([t.clone() for t in stats + state])
    for name, a, b in zip(STATS + STATE, *results):
        assert bits(a) == bits(b), name


def test_pressure_kernels_in_mixed_dtypes_are_the_reference():
    # Buffers of other dtypes than the inputs (a float64 buffer in a float32 memory, float64 inputs):
    # the reference, its promotions and casts.
    results = []
    for ops in (KERNELS, REFERENCES):
        stats, state = pressure_buffers()
        state[STATE.index("last_dance_z")] = state[STATE.index("last_dance_z")].double()
        stats[STATS.index("surprisal_std_ema")] = stats[STATS.index("surprisal_std_ema")].double()
        for inputs in pressure_signals(5, 20, 0.2):
            results.append(pressure_update(ops, stats, state, inputs, PRESSURE_SETTINGS["default"], torch.float64))
        results.append(stats + state)
    half = len(results) // 2
    for a, b in zip(results[:half], results[half:]):
        for x, y in zip(a, b):
            assert x.dtype == y.dtype and bits(x) == bits(y)


def _raw_pressure_of(op, stats):
    """The raw pressure as a function of the conflict alone, each call on fresh copies of the
    statistics (the operator moves them)."""
    surprisal, friction = torch.tensor(2.0, dtype=torch.float64), torch.tensor(0.3, dtype=torch.float64)
    return lambda conflict: op(conflict, surprisal, friction, copied(stats), *RAW)


@pytest.mark.parametrize("conflict", [0.4, -3.0, INF, NAN])
def test_raw_pressure_gradient_is_the_references(conflict):
    stats, _ = pressure_buffers(torch.float64)
    stats[STATS.index("surprisal_std_ema")].fill_(0.7)
    grads = []
    for op in (K.fortress_raw_pressure, K.fortress_raw_pressure_reference):
        c = torch.tensor(conflict, dtype=torch.float64, requires_grad=True)
        out = _raw_pressure_of(op, stats)(c)
        (g,) = torch.autograd.grad(out, [c], create_graph=True)
        (gg,) = torch.autograd.grad(g, [c], allow_unused=True) if g.requires_grad else (torch.zeros(()),)
        grads.append((out, g, gg))
    for a, b in zip(*grads):
        torch.testing.assert_close(a, b, equal_nan=True)
    if math.isfinite(conflict):
        assert grads[0][1] > 0


def test_raw_pressure_gradcheck():
    stats, _ = pressure_buffers(torch.float64)
    c = torch.tensor(0.4, dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(_raw_pressure_of(K.fortress_raw_pressure, stats), [c])
    assert torch.autograd.gradgradcheck(_raw_pressure_of(K.fortress_raw_pressure, stats), [c])


def test_raw_pressure_takes_no_gradient_but_the_conflicts():
    stats, _ = pressure_buffers()
    signals = [torch.tensor(v, requires_grad=True) for v in (2.0, 0.3)]
    out = K.fortress_raw_pressure(torch.tensor(0.4), *signals, stats, *RAW)
    assert not out.requires_grad
    assert all(t.grad_fn is None and not t.requires_grad for t in stats)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["host_kernel", "reference"])
def test_pressure_operators_mark_the_buffers_they_write(dtype):
    # A buffer saved for backward and then written is refused by autograd on either path (float64
    # inputs into float32 buffers take the reference); what the measurement only reads stays usable.
    stats, state = pressure_buffers()
    w = torch.ones((), requires_grad=True)
    saved = {name: w * t for name, t in zip(STATS + STATE, stats + state)}
    K.fortress_pressure_measure(torch.tensor(0.1, dtype=dtype), torch.tensor(1.4, dtype=dtype), stats, state, *MEASURE)
    for name in ("surprisal_mean_ema", "surprisal_std_ema", "prev_dance_friction", "global_step"):
        saved[name].backward(retain_graph=True)
    pressure_update(KERNELS, stats, state, (0.2, 1.4, 0.1, None), PRESSURE_SETTINGS["default"], dtype)
    for name in STATS + STATE:
        if name in ("global_step", "trainer_calm_ok"):  # read; written only after a non-finite friction
            saved[name].backward(retain_graph=True)
            continue
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            saved[name].backward(retain_graph=True)


def test_pressure_operators_on_fake_and_meta_tensors():
    from torch._subclasses.fake_tensor import FakeTensorMode

    stats, state = pressure_buffers()
    stats[STATS.index("surprisal_std_ema")] = stats[STATS.index("surprisal_std_ema")].double()
    real = [torch.tensor(v) for v in (0.2, 1.4, 0.1)]
    expected_raw = K.fortress_raw_pressure(*real, copied(stats), *RAW)
    expected = K.fortress_pressure_measure(real[2], real[1], copied(stats), copied(state), *MEASURE)

    def check(convert):
        c, s, f = (convert(t) for t in real)
        st, sa = [convert(t) for t in stats], [convert(t) for t in state]
        raw = K.fortress_raw_pressure(c.requires_grad_(), s, f, st, *RAW)
        assert raw.shape == () and raw.dtype == expected_raw.dtype == torch.float64
        raw.backward()
        assert c.grad.shape == () and c.grad.dtype == torch.float32
        delta, centered = K.fortress_pressure_measure(f, s, st, sa, *MEASURE)
        for a, b in zip((delta, centered), expected):
            assert a.shape == b.shape and a.dtype == b.dtype
        K.fortress_pressure_settle(raw.detach(), f, delta, centered, st, sa, *SETTLE)

    with FakeTensorMode() as mode:
        check(mode.from_tensor)
    check(lambda t: t.to("meta"))


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("name", ["fortress_raw_pressure", "fortress_pressure_measure", "fortress_pressure_settle"])
def test_pressure_opcheck(name):
    stats, state = pressure_buffers()
    c, s, f = (torch.tensor(v, requires_grad=True) for v in (0.2, 1.4, 0.1))
    args = {"fortress_raw_pressure": (c, s, f, stats, *RAW),
            "fortress_pressure_measure": (f, s, stats, state, *MEASURE),
            "fortress_pressure_settle": (torch.tensor(0.6), f, torch.tensor(0.1), torch.tensor(0.05), stats, state,
                                         *SETTLE)}[name]
    torch.library.opcheck(getattr(K, name).default, args,
                          test_utils=("test_schema", "test_autograd_registration", "test_faketensor"))


def _pressure_call(name, change):
    """A call of operator `name` (kernel or reference) with change(arguments) applied."""
    def call(reference):
        stats, state = pressure_buffers()
        c, s, f = (torch.tensor(v) for v in (0.2, 1.4, 0.1))
        args = {"raw": [c, s, f, stats, *RAW],
                "measure": [f, s, stats, state, *MEASURE],
                "settle": [torch.tensor(0.6), f, torch.tensor(0.1), torch.tensor(0.05), stats, state, *SETTLE]}[name]
        change(args)
        op = {"raw": "fortress_raw_pressure", "measure": "fortress_pressure_measure",
              "settle": "fortress_pressure_settle"}[name] + ("_reference" if reference else "")
        before = [t.clone() for t in stats + state]
        try:
            getattr(K, op)(*args)
        finally:
            assert all(torch.equal(a, b) for a, b in zip(before, stats + state)), "a buffer changed"
    return call


def _set(index, value):
    def change(args):
        args[index] = value(args[index]) if callable(value) else value
    return change


REFUSED_PRESSURE = {
    "raw_vector_conflict": (_pressure_call("raw", _set(0, torch.tensor([0.2, 0.3]))),
                            r"fortress_raw_pressure: conflict, surprisal and friction must be zero-dimensional, "
                            r"got shapes \[2\], \[\] and \[\]"),
    "raw_dtypes": (_pressure_call("raw", _set(1, lambda t: t.double())),
                   "fortress_raw_pressure: conflict, surprisal and friction must share one floating dtype, "
                   "got Float, Double and Float"),
    "raw_integer": (_pressure_call("raw", lambda a: a.__setitem__(slice(0, 3), [t.long() for t in a[:3]])),
                    "must share one floating dtype, got Long, Long and Long"),
    "raw_devices": (_pressure_call("raw", _set(2, lambda t: t.to("meta"))),
                    "fortress_raw_pressure: conflict, surprisal and friction must be on one device, got cpu, cpu and meta"),
    "raw_short_stats": (_pressure_call("raw", _set(3, lambda s: s[:-1])),
                        "fortress_raw_pressure: stats must hold the raw pressure's 8 buffers, got 7"),
    "measure_short_state": (_pressure_call("measure", _set(3, lambda s: s[1:])),
                            "fortress_pressure_measure: state must hold the update's 28 buffers, got 27"),
    "measure_vector_surprisal": (_pressure_call("measure", _set(1, torch.tensor([1.4]))),
                                 r"fortress_pressure_measure: friction and surprisal must be zero-dimensional, "
                                 r"got shapes \[\] and \[1\]"),
    "settle_vector_delta": (_pressure_call("settle", _set(2, torch.tensor([[0.1]]))),
                            r"fortress_pressure_settle: friction, delta and centered must be zero-dimensional, "
                            r"got shapes \[\], \[1, 1\] and \[\]"),
    "settle_long_stats": (_pressure_call("settle", _set(4, lambda s: s + s[:1])),
                          "fortress_pressure_settle: stats must hold the raw pressure's 8 buffers, got 9"),
    # Empty signals are no zero-dimensional ones.
    "raw_empty_conflict": (_pressure_call("raw", _set(0, torch.zeros(0))),
                           r"fortress_raw_pressure: conflict, surprisal and friction must be zero-dimensional, "
                           r"got shapes \[0\], \[\] and \[\]"),
    "measure_empty_friction": (_pressure_call("measure", _set(0, torch.zeros(0))),
                               r"fortress_pressure_measure: friction and surprisal must be zero-dimensional, "
                               r"got shapes \[0\] and \[\]"),
    "settle_empty_centered": (_pressure_call("settle", _set(3, torch.zeros(2, 0))),
                              r"fortress_pressure_settle: friction, delta and centered must be zero-dimensional, "
                              r"got shapes \[\], \[\] and \[2, 0\]"),
    # The raw pressure (an override's, maybe) goes into zero-dimensional buffers whole.
    **{f"settle_raw_{name}": (_pressure_call("settle", _set(0, raw)),
                              rf"fortress_pressure_settle: raw must be zero-dimensional, got shape {shape}")
       for name, raw, shape in [("empty", torch.zeros(0), r"\[0\]"),
                                ("of_one_element", torch.tensor([0.6]), r"\[1\]")]},
}


@pytest.mark.parametrize("reference", [False, True], ids=["operator", "reference"])
@pytest.mark.parametrize("name", REFUSED_PRESSURE)
def test_pressure_operators_refuse_bad_arguments_before_any_change(name, reference):
    call, message = REFUSED_PRESSURE[name]
    with pytest.raises(RuntimeError, match=message):
        call(reference)


# ---------------------------------------------------------------------------------------------
# The fortress memory's surprisal statistics: the moments and counters as the memory holds them,
# arithmetic on host numbers on the CPU.

SURPRISAL_BUFFERS = ("z_mu_ema", "z_m2_ema", "stable_steps", "stable_streak")
_SIGMA32 = torch.sqrt(torch.tensor(0.0) + 1e-8).item()  # sqrt(0 + eps) in float32
# (alpha, eps, tau_mu, tau_sigma) as the memory passes them.
SURPRISAL_SETTINGS = {
    "default": (0.99, 1e-08, 1.2, 0.3),
    "loose": (0.9, 1e-08, 10.0, 0.5),
    "tight_sigma": (0.5, 1e-3, 10.0, 0.2),
    # A frozen mean of 1.5 against bounds that only their float32 rounding decides.
    "mean_at_the_bound": (1.0, 1e-08, 1.5 + 1e-12, 1.0),
    "sigma_at_the_bound": (1.0, 1e-08, 2.0, _SIGMA32 * (1 + 1e-12)),
    "zero_eps": (0.0, 0.0, 10.0, 1e-3),
}


def surprisal_buffers(dtype=torch.float32):
    mem = fe.FortressUnbrokenMemory(4, fe.FortressUnbrokenConfig())
    mem = mem.double() if dtype == torch.float64 else mem
    return [getattr(mem, n) for n in SURPRISAL_BUFFERS]


def surprisal_scores(seed, n, special):
    """float32 scores, calm (0.9 to 1.1) and wild (-1 to 3) by turns of 20, some of them non-finite or huge."""
    rng = random.Random(seed)

    def score(i):
        lo, hi = (0.9, 1.1) if i // 20 % 2 == 0 else (-1.0, 3.0)
        return rng.choice(SPECIAL) if rng.random() < special else rng.uniform(lo, hi)

    return [torch.tensor(score(i)).item() for i in range(n)]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("settings", SURPRISAL_SETTINGS)
@pytest.mark.parametrize("special", [0.0, 0.2])
def test_surprisal_stats_kernel_matches_the_reference(settings, special, dtype):
    # The same bits, call after call, through non-finite and huge scores and through both verdicts.
    kernel, reference = surprisal_buffers(dtype), surprisal_buffers(dtype)
    verdicts = set()
    for step, z in enumerate(surprisal_scores(list(SURPRISAL_SETTINGS).index(settings), 60, special)):
        score = torch.tensor(z, dtype=dtype)
        got = K.fortress_surprisal_stats(score, *kernel, *SURPRISAL_SETTINGS[settings])
        expected = K.fortress_surprisal_stats_reference(score, *reference, *SURPRISAL_SETTINGS[settings])
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype and a.shape == b.shape == () and bits(a) == bits(b), (step, z)
        for name, a, b in zip(SURPRISAL_BUFFERS, kernel, reference):
            assert a.dtype == b.dtype and bits(a) == bits(b), (step, z, name, a, b)
        verdicts.add(bool(got[1]))
    if settings in ("loose", "tight_sigma") and special == 0.0:
        assert verdicts == {False, True}


def _replace(index, convert):
    return lambda bufs: bufs.__setitem__(index, convert(bufs[index]))


# name: (change of the buffers or None, the score from the buffers)
SURPRISAL_LAYOUTS = {
    "float64_score": (None, lambda bufs: torch.tensor(0.7, dtype=torch.float64)),
    "integer_score": (None, lambda bufs: torch.tensor(2)),
    "offset_score": (None, lambda bufs: torch.tensor([0.1, 0.7])[1]),
    "score_is_the_mean": (None, lambda bufs: bufs[0]),
    "score_is_the_second_moment": (None, lambda bufs: bufs[1]),
    "float64_second_moment": (_replace(1, lambda t: t.double()), lambda bufs: torch.tensor(0.7)),
    "int32_counter": (_replace(3, lambda t: t.int()), lambda bufs: torch.tensor(0.7)),
    "one_counter_twice": (lambda bufs: bufs.__setitem__(3, bufs[2]), lambda bufs: torch.tensor(0.7)),
}


@pytest.mark.parametrize("case", SURPRISAL_LAYOUTS)
def test_surprisal_stats_kernel_matches_the_reference_in_other_layouts(case):
    # Other dtypes than the moments', a score that is one of the buffers, a counter given twice:
    # the reference's promotions, casts and order of reads and writes.
    change, score = SURPRISAL_LAYOUTS[case]
    results = []
    for op in (K.fortress_surprisal_stats, K.fortress_surprisal_stats_reference):
        bufs = surprisal_buffers()
        if change:
            change(bufs)
        out = []
        for _ in range(3):
            out += op(score(bufs), *bufs, *SURPRISAL_SETTINGS["loose"])
        results.append(out + [t.clone() for t in bufs])
    for a, b in zip(*results):
        assert a.dtype == b.dtype and bits(a) == bits(b)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["host_kernel", "reference"])
@pytest.mark.parametrize("stable", [False, True])
def test_surprisal_stats_marks_the_buffers_it_writes(dtype, stable):
    # A buffer saved for backward and then written is refused by autograd on either path (a float64
    # score into float32 moments takes the reference), whichever way the counters go.
    bufs = surprisal_buffers()
    w = torch.ones((), requires_grad=True)
    saved = [w * t for t in bufs]
    settings = SURPRISAL_SETTINGS["loose" if stable else "default"]
    _, is_stable = K.fortress_surprisal_stats(torch.tensor(1.0, dtype=dtype), *bufs, *settings)
    assert bool(is_stable) is stable
    for name, s in zip(SURPRISAL_BUFFERS, saved):
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            s.backward(retain_graph=True)


def test_surprisal_stats_on_fake_and_meta_tensors():
    from torch._subclasses.fake_tensor import FakeTensorMode

    bufs = surprisal_buffers()
    bufs[1] = bufs[1].double()
    expected = K.fortress_surprisal_stats(torch.tensor(0.7), *copied(bufs), *SURPRISAL_SETTINGS["default"])

    def check(convert):
        out = K.fortress_surprisal_stats(convert(torch.tensor(0.7)), *(convert(t) for t in bufs),
                                         *SURPRISAL_SETTINGS["default"])
        for a, b in zip(out, expected):
            assert a.shape == b.shape == () and a.dtype == b.dtype
        with pytest.raises(RuntimeError, match=r"output with shape \[\] doesn't match the broadcast shape \[2\]"):
            K.fortress_surprisal_stats(convert(torch.ones(2)), *(convert(t) for t in bufs),
                                       *SURPRISAL_SETTINGS["default"])

    with FakeTensorMode() as mode:
        check(mode.from_tensor)
    check(lambda t: t.to("meta"))


@pytest.mark.skipif(not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck arrived in torch 2.4")
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["host_kernel", "reference"])
def test_surprisal_stats_opcheck(dtype):
    z = torch.tensor(0.7, dtype=dtype, requires_grad=True)
    torch.library.opcheck(K.fortress_surprisal_stats.default, (z, *surprisal_buffers(), *SURPRISAL_SETTINGS["loose"]),
                          test_utils=("test_schema", "test_autograd_registration", "test_faketensor"))


@pytest.mark.parametrize("op", ["fortress_surprisal_stats", "fortress_surprisal_stats_reference"])
@pytest.mark.parametrize("score, message", [
    (torch.tensor([1.0]), r"output with shape \[\] doesn't match the broadcast shape \[1\]"),
    (torch.zeros(0), r"output with shape \[\] doesn't match the broadcast shape \[0\]"),
    (torch.tensor(1.0 + 1.0j), "result type ComplexFloat can't be cast to the desired output type Float"),
])
def test_surprisal_stats_refuses_a_score_before_any_change(op, score, message):
    bufs = surprisal_buffers()
    bufs[2].fill_(3), bufs[3].fill_(3)
    before = copied(bufs)
    with pytest.raises(RuntimeError, match=message):
        getattr(K, op)(score, *bufs, *SURPRISAL_SETTINGS["loose"])
    assert all(bits(a) == bits(b) for a, b in zip(before, bufs))


# The pressure operators' schemas are generated from the tables beside them; callers pass the
# buffers and settings by position, so the names, types and order stay as they were written.
PRESSURE_SCHEMAS = {
    "fortress_raw_pressure": "(Tensor conflict, Tensor surprisal, Tensor friction, Tensor(a!)[] stats, float eps, "
                             "float w_conflict, float w_surprisal, float w_sync) -> Tensor",
    "fortress_pressure_measure": "(Tensor friction, Tensor surprisal, Tensor[] stats, Tensor(a!)[] state, float eps, "
                                 "float band_std_mult, float drift_std_mult, float friction_ema_decay, "
                                 "float tension_high_z, int calm_window_steps) -> (Tensor, Tensor)",
    "fortress_pressure_settle": "(Tensor raw, Tensor friction, Tensor delta, Tensor centered, Tensor(a!)[] stats, "
                                "Tensor(b!)[] state, bool spike, float spike_tau, float spike_epsilon, "
                                "float spike_multiplier, int spike_warmup_steps, float max_pressure_delta, "
                                "float pressure_ema_decay) -> ()",
}


@pytest.mark.parametrize("name", PRESSURE_SCHEMAS)
@pytest.mark.parametrize("suffix", ["", "_reference"])
def test_pressure_schemas_keep_their_arguments(name, suffix):
    schema = str(getattr(K, name + suffix).default._schema)
    assert schema == f"kestrel::{name}{suffix}{PRESSURE_SCHEMAS[name]}"
