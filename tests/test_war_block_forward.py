import collections
import copy
import dataclasses
import gc
import io
import math
import weakref

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from block_support import Block, add_engram, force_stable, make_block, make_config, spy

FORTRESS_CALLS = ["forward_step", "update_surprisal_stats", "_update_global_pressure", "accumulate_covariance",
                  "maybe_promote_to_deep_engram", "update_post_union_impact", "create_joint_basis_projection_hook",
                  "lifecycle_management", "compute_engram_usage_metrics"]


def inputs(B=2, T=3, S=4, seed=1):
    return torch.randn(B, T, S, generator=torch.Generator().manual_seed(seed))


def reference_forward(block, x, state=None):
    """The block's forward written out with the public pieces it is made of."""
    f = block.fortress
    f.forward_step()
    B, T, _ = x.shape
    delta = block.input_proj(x)
    sigma_prev = state["sigma_prev"] if state is not None and "sigma_prev" in state else block.integrator.sigma_prev
    if sigma_prev.shape[0] == 1 and B > 1:
        sigma_prev = sigma_prev.expand(B, -1)
    state_delta = delta - sigma_prev.unsqueeze(1).expand(-1, T, -1)
    variance = torch.var(state_delta, dim=-1, keepdim=True).mean().detach()
    block.state_variance_ema.lerp_(variance.to(block.state_variance_ema.dtype), 0.1)
    surprisal = block.integrator.compute_surprisal(delta, sigma_prev)
    _, _, stable = f.update_surprisal_stats(surprisal)
    if block.fortress_config.enable_vgt:
        given = state or {}
        if isinstance(given.get("dance_friction"), torch.Tensor):
            friction = given["dance_friction"].detach()
        elif isinstance(given.get("fast_logits"), torch.Tensor) and isinstance(given.get("slow_logits"), torch.Tensor):
            friction = torch.mean(torch.abs(given["fast_logits"] - given["slow_logits"])).detach()
        else:
            friction = surprisal.detach() - 1.0
        conflicts = [meta.conflict_ema for _, _, _, meta in f.engram_stack]
        avg = sum(conflicts) / len(conflicts) if conflicts else 0.0
        dtype = f.global_pressure.dtype
        f._update_global_pressure(torch.tensor(avg, device=x.device, dtype=dtype),
                                  surprisal.detach().to(x.device, dtype), friction.to(x.device, dtype))
    gate = block.compute_gate(x, state_delta, surprisal)
    sigma, _ = block.integrator.forward_with_diagnostics(delta, gate, state, compute_diagnostics=False)
    trainer_ok = bool(stable) and bool(f.adaptive_calm_ok.item())
    if trainer_ok:
        f.accumulate_covariance(sigma)
    f.maybe_promote_to_deep_engram(stable=bool(stable), trainer_ok=trainer_ok)
    if state is not None and isinstance(state.get("current_training_loss"), torch.Tensor):
        f.update_post_union_impact(state["current_training_loss"])
    f.lifecycle_management()
    return block.output_proj(sigma)


def full_state(block):
    state = {k: v.clone() for k, v in block.state_dict().items()}
    state["integrator.sigma_prev"] = block.integrator.sigma_prev.clone()
    return state


def assert_same_state(a, b):
    assert list(a) == list(b)
    for k in a:
        torch.testing.assert_close(a[k], b[k], rtol=1e-6, atol=1e-7, msg=k)


def states(B, S):
    g = torch.Generator().manual_seed(7)
    fast, slow = torch.randn(B, 5, 6, generator=g), torch.randn(B, 5, 6, generator=g)
    return {
        "none": lambda: None,
        "empty": lambda: {},
        "sigma_prev_row": lambda: {"sigma_prev": torch.randn(1, S, generator=g)},
        "sigma_prev_batch": lambda: {"sigma_prev": torch.randn(B, S, generator=g)},
        "friction": lambda: {"dance_friction": torch.tensor(0.3), "fast_logits": fast, "slow_logits": slow},
        "logits": lambda: {"dance_friction": 0.3, "fast_logits": fast, "slow_logits": slow},
        "fast_only": lambda: {"fast_logits": fast},
        "loss": lambda: {"current_training_loss": torch.tensor(2.5)},
    }


# ---------------------------------------------------------------------------------------------
# The whole call against its reference


@pytest.mark.parametrize("case", list(states(3, 4)))
@pytest.mark.parametrize("enable_vgt", [True, False])
def test_forward_matches_reference(case, enable_vgt):
    block = make_block(enable_vgt=enable_vgt)
    add_engram(block.fortress, conflict_ema=0.4)
    add_engram(block.fortress, conflict_ema=0.1)
    reference = copy.deepcopy(block)
    make_state = states(3, 4)[case]
    for step in range(4):
        x = inputs(B=3, seed=step)
        state = make_state()
        y, diagnostics = block.forward_with_diagnostics(x, state)
        expected = reference_forward(reference, x, copy.deepcopy(state))
        assert diagnostics == {}
        torch.testing.assert_close(y, expected)
        assert_same_state(full_state(block), full_state(reference))
    assert block.fortress.global_step.item() == 4
    assert not block.state_variance_ema.requires_grad


def test_state_variance_average():
    block = make_block()
    x = inputs()
    expected = 0.1
    for _ in range(3):
        delta = block.input_proj(x)
        state_delta = delta - block.integrator.sigma_prev.expand(2, -1).unsqueeze(1)
        expected = expected * 0.9 + torch.var(state_delta, dim=-1, keepdim=True).mean().item() * 0.1
        block.forward_with_diagnostics(x)
    assert block.state_variance_ema.item() == pytest.approx(expected, rel=1e-6)


def test_evaluation_mode_advances_the_same_statistics():
    trained, evaluated = make_block(), make_block()
    evaluated.eval()
    for step in range(3):
        x = inputs(seed=step)
        trained.forward_with_diagnostics(x)
        evaluated.forward_with_diagnostics(x)
    assert_same_state(full_state(trained), full_state(evaluated))


def test_output_and_gradients():
    block = make_block()
    x = inputs().requires_grad_()
    y, diagnostics = block.forward_with_diagnostics(x, None, False)
    assert y.shape == (2, 3, 4) and diagnostics == {} and type(diagnostics) is dict
    y.sum().backward()
    assert x.grad is not None
    assert all(p.grad is not None for name, p in block.named_parameters()), \
        [name for name, p in block.named_parameters() if p.grad is None]
    assert not any(b.requires_grad for b in block.buffers())


def test_state_dictionary_is_only_read():
    block = make_block()
    state = states(2, 4)["friction"]()
    state.update(sigma_prev=torch.zeros(1, 4), current_training_loss=torch.tensor(1.0))
    before = dict(state)
    block.forward_with_diagnostics(inputs(), state, True)
    assert list(state) == list(before) and all(state[k] is before[k] for k in before)


# ---------------------------------------------------------------------------------------------
# What the fortress is asked to do


def test_call_order_and_arguments():
    block = make_block()
    add_engram(block.fortress)
    force_stable(block.fortress)
    original = block.fortress._update_global_pressure

    def calm_pressure(*args, **kwargs):  # the update decides the calm flag; make it calm
        original(*args, **kwargs)
        block.fortress.adaptive_calm_ok.fill_(1.0)

    block.fortress._update_global_pressure = calm_pressure
    calls = spy(block.fortress, *FORTRESS_CALLS)
    integrator_calls = spy(block.integrator, "compute_surprisal", "forward_with_diagnostics")
    loss = torch.tensor(3.0)
    state = {"current_training_loss": loss}
    x = inputs().requires_grad_()
    block.forward_with_diagnostics(x, state, return_diagnostics=1)

    assert [c[0] for c in calls] == FORTRESS_CALLS
    by_name = {name: (args, kwargs) for name, args, kwargs in calls}
    conflict, surprisal, friction = by_name["_update_global_pressure"][0]
    assert by_name["_update_global_pressure"][1] == {}
    assert conflict.shape == surprisal.shape == friction.shape == ()
    assert not surprisal.requires_grad and friction.item() == pytest.approx(surprisal.item() - 1.0)
    assert by_name["maybe_promote_to_deep_engram"] == ((), {"stable": True, "trainer_ok": True})
    assert by_name["update_post_union_impact"][0][0] is loss
    sigma = by_name["accumulate_covariance"][0][0]
    assert sigma.shape == (2, 3, 4) and sigma.requires_grad
    assert by_name["compute_engram_usage_metrics"][0][0] is sigma

    (_, (delta, prev), _), (_, fwd_args, fwd_kwargs) = integrator_calls
    assert delta.shape == (2, 3, 4) and prev.shape == (2, 4)
    assert fwd_args[0] is delta and fwd_args[2] is state and fwd_kwargs == {"compute_diagnostics": True}


@pytest.mark.parametrize("stable, calm, accumulates", [
    (True, 1.0, True), (True, 0.0, False), (False, 1.0, False), (True, float("nan"), True),
])
def test_covariance_only_on_stable_calm_calls(stable, calm, accumulates):
    block = make_block(enable_vgt=False)  # nothing rewrites the calm flag then
    block.fortress.adaptive_calm_ok.fill_(calm)
    force_stable(block.fortress, stable)
    calls = spy(block.fortress, "accumulate_covariance", "maybe_promote_to_deep_engram")
    block.forward_with_diagnostics(inputs())
    names = [c[0] for c in calls]
    assert ("accumulate_covariance" in names) == accumulates
    assert calls[-1][2] == {"stable": stable, "trainer_ok": accumulates}


def test_without_pressure_coupling_no_pressure_update_and_no_covariance():
    block = make_block(enable_vgt=False)
    calls = spy(block.fortress, "_update_global_pressure", "accumulate_covariance")
    force_stable(block.fortress)
    for step in range(3):
        block.forward_with_diagnostics(inputs(seed=step), {"dance_friction": "not read", "fast_logits": None})
    assert calls == [] and block.fortress.global_pressure.item() == 0.0


def friction_passed(block, state):
    calls = spy(block.fortress, "_update_global_pressure")
    block.forward_with_diagnostics(inputs(), state)
    (_, (conflict, surprisal, friction), _), = calls
    return conflict, surprisal, friction


def test_disagreement_signal_choice():
    g = torch.Generator().manual_seed(3)
    fast, slow = torch.randn(2, 5, generator=g), torch.randn(2, 5, generator=g)
    given = torch.tensor(0.25, requires_grad=True)
    _, _, friction = friction_passed(make_block(), {"dance_friction": given, "fast_logits": fast, "slow_logits": slow})
    assert friction.item() == 0.25 and not friction.requires_grad
    for state in ({"dance_friction": 0.25, "fast_logits": fast, "slow_logits": slow},
                  {"fast_logits": fast.requires_grad_(), "slow_logits": slow}):
        _, _, friction = friction_passed(make_block(), state)
        assert friction.shape == () and not friction.requires_grad
        assert friction.item() == pytest.approx((fast - slow).abs().mean().item())
    for state in (None, {"fast_logits": fast}, {"fast_logits": fast, "slow_logits": "text"}):
        _, surprisal, friction = friction_passed(make_block(), state)
        assert friction.item() == pytest.approx(surprisal.item() - 1.0)


def test_pressure_inputs_follow_the_pressure_dtype():
    block = make_block()
    block.fortress.double()
    conflict, surprisal, friction = friction_passed(block, {"dance_friction": torch.tensor(0.5)})
    assert conflict.dtype == surprisal.dtype == friction.dtype == torch.float64


@pytest.mark.parametrize("conflicts, expected", [([], 0.0), ([0.2, 0.4], 0.3), ([0.1, 0.2, 0.6], 0.3)])
def test_average_conflict(conflicts, expected):
    block = make_block()
    for c in conflicts:
        add_engram(block.fortress, conflict_ema=c)
    conflict, _, _ = friction_passed(block, None)
    assert conflict.item() == pytest.approx(expected)


@pytest.mark.parametrize("loss, called", [(torch.tensor(2.0), True), (2.0, False), (None, False)])
def test_post_union_window_gets_only_a_tensor_loss(loss, called):
    block = make_block()
    calls = spy(block.fortress, "update_post_union_impact")
    block.forward_with_diagnostics(inputs(), {} if loss is None else {"current_training_loss": loss})
    assert [c[1] for c in calls] == ([(loss,)] if called else [])


def test_lifecycle_management_runs_on_every_call():
    block = make_block()
    calls = spy(block.fortress, "lifecycle_management")
    with torch.no_grad():
        for step in range(3):
            block.forward_with_diagnostics(inputs(seed=step))
    assert len(calls) == 3


# ---------------------------------------------------------------------------------------------
# The gradient-projection hook


class FakeHandle:
    def __init__(self, error=None):
        self.removed, self.error = 0, error

    def remove(self):
        self.removed += 1
        if self.error:
            raise self.error


def counting_hooks(fortress):
    fired = []

    def create():
        def hook(grad):
            fired.append(grad.shape)
            return grad
        return hook

    fortress.create_joint_basis_projection_hook = create
    return fired


def test_every_call_awaiting_backward_keeps_its_hook():
    block = make_block()
    add_engram(block.fortress)
    fired = counting_hooks(block.fortress)
    x = inputs().requires_grad_()
    y1, _ = block.forward_with_diagnostics(x)
    first = block._sigma_hook_handle
    y2, _ = block.forward_with_diagnostics(inputs(T=5))
    assert block._sigma_hook_handle is not first and block._sigma_hook_handle is not None
    (y1.sum() + y2.sum()).backward()
    assert sorted(fired) == [torch.Size([2, 3, 4]), torch.Size([2, 5, 4])]  # both calls' states


@pytest.mark.parametrize("keep_graphs", [False, True])
def test_every_call_keeps_its_hook_while_its_graph_lives(keep_graphs):
    block = make_block()
    add_engram(block.fortress)
    fired = counting_hooks(block.fortress)
    attributes = list(vars(block))
    kept = []
    for step in range(100):
        y, _ = block.forward_with_diagnostics(inputs(seed=step))
        if keep_graphs:
            kept.append(y)  # a hundred graphs await one backward
        else:
            y.sum().backward()
    assert list(vars(block)) == attributes  # the block keeps nothing per call
    assert block._sigma_hook_handle is not None
    if not keep_graphs:
        assert len(fired) == 100
        return
    assert fired == []
    # Without engrams the block lets its handle go, and no hook of a living graph goes with it:
    # each projects with the engram list of backward time.
    block.fortress.engram_stack.clear()
    block.forward_with_diagnostics(inputs())
    assert block._sigma_hook_handle is None
    sum(v.sum() for v in kept).backward()
    assert len(fired) == 100


def test_a_hook_lives_as_long_as_its_graph():
    block = make_block()
    add_engram(block.fortress)
    made = []

    def create():
        def hook(grad):
            return grad
        made.append(weakref.ref(hook))
        return hook

    block.fortress.create_joint_basis_projection_hook = create
    kept, _ = block.forward_with_diagnostics(inputs(seed=0))
    dropped, _ = block.forward_with_diagnostics(inputs(seed=1))
    del dropped
    gc.collect()
    assert made[0]() is not None and made[1]() is None  # a dropped graph took its hook along
    kept.sum().backward()
    assert made[0]() is not None  # backward ran; the graph is still held
    del kept
    gc.collect()
    assert made[0]() is None
    # A copy or a save of a block whose graph lives leaves the handle behind: its hook belongs to
    # the graph, which neither has (and the real hook, bound to the memory, does not pickle).
    del block.fortress.create_joint_basis_projection_hook
    y, _ = block.forward_with_diagnostics(inputs(seed=2))
    handle = block._sigma_hook_handle
    copied = copy.deepcopy(block)
    buffer = io.BytesIO()
    torch.save(block, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)
    assert copied._sigma_hook_handle is None and loaded._sigma_hook_handle is None
    assert block._sigma_hook_handle is handle
    copied.forward_with_diagnostics(inputs(seed=3))[0].sum().backward()
    y.sum().backward()


def test_hook_needs_engrams_and_a_gradient():
    block = make_block()
    x = inputs().requires_grad_()
    old = FakeHandle()
    block._sigma_hook_handle = old
    block.forward_with_diagnostics(x)  # no engrams: the handle is let go, its hook left to its graph
    assert block._sigma_hook_handle is None and old.removed == 0

    add_engram(block.fortress)
    kept = FakeHandle()
    block._sigma_hook_handle = kept
    with torch.no_grad():
        block.forward_with_diagnostics(x)  # no gradient: nothing installed, the handle stays
    assert block._sigma_hook_handle is kept and kept.removed == 0

    block.set_trainable(False)
    block.forward_with_diagnostics(inputs())  # nothing requires a gradient
    assert block._sigma_hook_handle is kept


@pytest.mark.parametrize("error", [ValueError("gone"), RuntimeError("stale"), KeyboardInterrupt()])
def test_a_new_hook_removes_no_earlier_one(error):
    # Whatever handle the block holds, a new call replaces it without removing its hook.
    block = make_block()
    add_engram(block.fortress)
    earlier = FakeHandle(error)
    block._sigma_hook_handle = earlier
    block.forward_with_diagnostics(inputs())
    assert isinstance(block._sigma_hook_handle, torch.utils.hooks.RemovableHandle) and earlier.removed == 0


def test_hook_sees_the_engrams_of_backward_time():
    block = make_block()
    add_engram(block.fortress)
    stacks = []

    def create():
        def hook(grad):
            stacks.append(len(block.fortress.engram_stack))
            return grad
        return hook

    block.fortress.create_joint_basis_projection_hook = create
    block.fortress.lifecycle_management = lambda: block.fortress.engram_stack.clear()
    y, _ = block.forward_with_diagnostics(inputs().requires_grad_())
    y.sum().backward()
    assert stacks == [0]


# ---------------------------------------------------------------------------------------------
# A non-finite batch and the engram records


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan")])
@pytest.mark.parametrize("broken", ["input", "input everywhere", "gradient", "gradient everywhere"])
def test_a_non_finite_batch_leaves_the_engram_records(value, broken):
    # The forward of a broken batch reads the records only; the gradient that reaches the hook
    # holds an inf or a NaN (a broken input gives a NaN one through the loss, a broken upstream
    # gradient an inf one in its row), and the hook measures nothing. The age follows the step
    # counter, which counts every call.
    block = make_block()
    add_engram(block.fortress, k=2, usage_ema=0.5, conflict_ema=0.7, conflict_steps_high=3)

    def step(x, upstream=None):
        y, _ = block.forward_with_diagnostics(x)
        (y * (y if upstream is None else upstream)).sum().backward()

    step(inputs(seed=2))
    twin = copy.deepcopy(block)
    x, upstream = inputs(seed=3), inputs(seed=5)
    spoilt = x if broken.startswith("input") else upstream
    if broken.endswith("everywhere"):
        spoilt.fill_(value)
    else:
        spoilt[1, 1, 2] = value
    step(x, None if broken.startswith("input") else upstream)
    mine, theirs = (dataclasses.asdict(b.fortress.engram_stack[0][3]) for b in (block, twin))
    assert mine.pop("steps_since_consolidation") == theirs.pop("steps_since_consolidation") + 1
    assert mine == theirs
    step(inputs(seed=4))
    after = dataclasses.asdict(block.fortress.engram_stack[0][3])
    assert after != {**mine, "steps_since_consolidation": after["steps_since_consolidation"]}  # measured again
    assert all(math.isfinite(v) for v in after.values() if isinstance(v, float))


# ---------------------------------------------------------------------------------------------
# Refusals: nothing changes


def refused_cases():
    return {
        "state_subclass": (lambda: (inputs(), type("D", (dict,), {})()), {}, TypeError,
                           r"Argument 'state' has incorrect type \(expected dict, got D\)"),
        "state_list": (lambda: (inputs(), []), {}, TypeError, "'state'"),
        "x_two_dims": (lambda: (torch.zeros(3, 4),), {}, ValueError, r"not enough values to unpack \(expected 3"),
        "x_not_tensor": (lambda: ([[1.0]],), {}, TypeError, "'x'"),
        "x_width": (lambda: (torch.zeros(2, 3, 5),), {}, RuntimeError, "shapes cannot be multiplied"),
        # Another dtype than the layers': a product over an empty slice of x lets these through.
        "x_double": (lambda: (inputs().double(),), {}, RuntimeError, "(?i)double"),
        "x_half": (lambda: (inputs().half(),), {}, RuntimeError, "(?i)half"),
        "x_integer": (lambda: (inputs().long(),), {}, RuntimeError, "(?i)long"),
        "sigma_prev_batch": (lambda: (inputs(B=3), {"sigma_prev": torch.zeros(2, 4)}), {}, RuntimeError,
                             "must match"),
        "sigma_prev_text": (lambda: (inputs(), {"sigma_prev": "zeros"}), {}, TypeError, "'sigma_prev'"),
        "friction_elements": (lambda: (inputs(), {"dance_friction": torch.zeros(3)}), {}, RuntimeError,
                              "doesn't match the broadcast shape"),
        "logit_shapes": (lambda: (inputs(), {"fast_logits": torch.zeros(2, 3), "slow_logits": torch.zeros(2, 4)}),
                         {}, RuntimeError, "must match"),
        "diagnostics_flag": (lambda: (inputs(),), {"return_diagnostics": torch.ones(2)}, RuntimeError, "ambiguous"),
    }


@pytest.mark.parametrize("case", list(refused_cases()))
def test_refused_before_any_change(case):
    make_args, kwargs, error, match = refused_cases()[case]
    block = make_block()
    add_engram(block.fortress)
    before = full_state(block)
    calls = spy(block.fortress, *FORTRESS_CALLS)
    with pytest.raises(error, match=match):
        block.forward_with_diagnostics(*make_args(), **kwargs)
    assert calls == []
    assert_same_state(full_state(block), before)


def test_unequal_widths_are_refused_before_any_change():
    block = fe.WarEngineTevZOZU_V722_FU(make_config(6, state=4), fe.FortressUnbrokenConfig())
    before = full_state(block)
    with pytest.raises(RuntimeError, match="d_model == d_state"):
        block.forward_with_diagnostics(torch.zeros(2, 3, 6))
    assert_same_state(full_state(block), before)


def test_argument_forms():
    block = make_block()
    x = inputs()
    y, diagnostics = block.forward_with_diagnostics(x=x, state=None, return_diagnostics=False)
    assert y.shape == x.shape and diagnostics == {}
    with pytest.raises(TypeError, match="forward_with_diagnostics"):
        block.forward_with_diagnostics()
    with pytest.raises(TypeError, match="forward_with_diagnostics"):
        block.forward_with_diagnostics(x, None, False, None)


@pytest.mark.parametrize("result, match", [
    (lambda sigma: (sigma,), "not enough values to unpack"),
    (lambda sigma: (sigma, {}, None), "too many values to unpack"),
])
def test_integrator_result_must_be_a_pair(result, match):
    block = make_block()
    original = block.integrator.forward_with_diagnostics
    block.integrator.forward_with_diagnostics = lambda *a, **k: result(original(*a, **k)[0])
    with pytest.raises(ValueError, match=match):
        block.forward_with_diagnostics(inputs())


def test_moves_with_the_module_dtype():
    block = make_block().double()
    y, diagnostics = block.forward_with_diagnostics(inputs().double(), None, True)
    assert y.dtype == torch.float64 and isinstance(diagnostics["vgt_pressure"], float)
    assert block.state_variance_ema.dtype == block.fortress.global_pressure.dtype == torch.float64


# ---------------------------------------------------------------------------------------------
# The check the cores run before their blocks


@pytest.mark.parametrize("case", list(refused_cases()))
def test_the_check_refuses_as_the_call_does(case):
    make_args, kwargs, error, match = refused_cases()[case]
    if "return_diagnostics" in kwargs:
        return  # the check has no diagnostics flag
    block = make_block()
    with pytest.raises(error, match=match) as refused:
        block.forward_with_diagnostics(*make_args())
    before = full_state(block)
    args = make_args()
    with pytest.raises(error) as checked:
        block._check_forward(args[0], args[1] if len(args) > 1 else None, True)
    assert str(checked.value) == str(refused.value)
    assert_same_state(full_state(block), before)


@pytest.mark.parametrize("state", [None, {"fast_logits": torch.randn(2, 3, 7), "slow_logits": torch.randn(2, 3, 7)}])
@pytest.mark.parametrize("projection", ["linear", "adapter"])
def test_the_check_computes_no_product(state, projection):
    # Only the shapes of the input projection and of the logits difference matter to the check. It
    # takes the shape of a plain linear layer's product over a zero-length slice of x, a product
    # whose result holds no element, and runs no other layer: what is counted is every product,
    # difference or mean whose result holds elements.
    block = make_block()
    if projection == "adapter":
        block.input_proj = Adapter(block.input_proj)
    computed = collections.Counter()

    class Mode(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            out = func(*args, **(kwargs or {}))
            if isinstance(out, torch.Tensor) and not out.is_meta and out.numel() > 0:
                computed[func.overloadpacket.__name__] += 1
            return out

    with Mode():
        block._check_forward(inputs(), state, True)
    touched = {k for k in computed if k in ("mm", "addmm", "bmm", "matmul", "sub", "abs", "mean")}
    assert touched == set(), computed


class Adapter(torch.nn.Module):
    """A low-rank adapter around a linear layer, as fine-tuning tools wrap one."""

    def __init__(self, base, rank=2):
        super().__init__()
        self.base = base
        self.down = torch.nn.Linear(base.in_features, rank, bias=False)
        self.up = torch.nn.Linear(rank, base.out_features, bias=False)
        torch.nn.init.zeros_(self.up.weight)

    def forward(self, t):
        return self.base(t) + self.up(self.down(t))


class Doubled(torch.nn.Module):
    def forward(self, weight):
        return 2 * weight


def parametrised(*args, **kwargs):
    layer = torch.nn.Linear(*args, **kwargs)
    torch.nn.utils.parametrize.register_parametrization(layer, "weight", Doubled())
    return layer


def normed(norm, *args, dtype=torch.float32, **kwargs):
    """A linear layer whose weight a forward pre-hook computes (weight_norm, spectral_norm), called
    once, then converted to `dtype`: the weight it holds stays as that call left it."""
    layer = getattr(torch.nn.utils, norm)(torch.nn.Linear(*args, **kwargs))
    layer(torch.zeros(1, args[0]))
    return layer.to(dtype)


class Recorded(torch.nn.Linear):
    """A linear layer with a forward of its own."""

    def forward(self, t):
        return super().forward(t)


# What the input projection is: a plain linear layer the check reads without running it, and
# layers the check cannot know without running them; with widths the block can take or not.
PROJECTIONS = {
    "linear": lambda: torch.nn.Linear(4, 4, bias=False),
    "linear_bias": lambda: torch.nn.Linear(4, 4),
    "linear_state_width": lambda: torch.nn.Linear(4, 5, bias=False),
    "linear_input_width": lambda: torch.nn.Linear(3, 4, bias=False),
    "linear_dtype": lambda: torch.nn.Linear(4, 4, dtype=torch.float64),
    "own_forward": lambda: Recorded(4, 4, bias=False),
    "own_forward_state_width": lambda: Recorded(4, 5, bias=False),
    "adapter": lambda: Adapter(torch.nn.Linear(4, 4, bias=False)),
    "parametrised": lambda: parametrised(4, 4, bias=False),
    "parametrised_state_width": lambda: parametrised(4, 5, bias=False),
    "adapter_state_width": lambda: Adapter(torch.nn.Linear(4, 5, bias=False)),
    "weight_norm": lambda: normed("weight_norm", 4, 4),
    "spectral_norm": lambda: normed("spectral_norm", 4, 4),
    "weight_norm_state_width": lambda: normed("weight_norm", 4, 5),
    "weight_norm_dtype": lambda: normed("weight_norm", 4, 4, dtype=torch.float64),
}


@pytest.mark.parametrize("kind", list(PROJECTIONS))
def test_the_check_runs_no_layer_and_a_refusal_comes_before_any_write(kind):
    # The check reads a plain linear layer's weight and bias without running it and refuses what
    # the block's run would refuse, with its message; of any other layer it knows nothing without
    # running it, so it runs nothing and the block's own run refuses, projecting before its first
    # write. Either way the layer runs once per block run and never in the check.
    block = make_block()
    block.input_proj = PROJECTIONS[kind]()
    calls = collections.Counter()
    for name, module in block.input_proj.named_modules():
        module.register_forward_hook(lambda module, args, out, name=name: calls.update([name]))
    every_layer_once = {name: 1 for name, module in block.input_proj.named_modules()
                        if type(module) is not torch.nn.ModuleDict}  # a parametrisation's holder
    refused = kind.endswith("width") or kind.endswith("dtype")
    checked = None
    try:
        block._check_forward(inputs(), None, False)
    except RuntimeError as error:
        checked = str(error)
    assert calls == {}
    before = full_state(block)
    if not refused:
        assert checked is None
        block.forward_with_diagnostics(inputs())
        assert calls == every_layer_once
        return
    with pytest.raises(RuntimeError) as info:
        block.forward_with_diagnostics(inputs())
    assert_same_state(full_state(block), before)
    assert checked == (str(info.value) if kind.startswith("linear") else None)
    in_the_layer = kind.endswith(("input_width", "dtype"))
    assert calls == ({} if in_the_layer else every_layer_once)
    # A refusal of the layer's own names it.
    assert str(info.value).startswith("WarEngineTevZOZU_V722_FU's input layer input_proj (") == in_the_layer


@pytest.mark.parametrize("how", ["in_place", "replaced_list", "emptied_list"])
def test_the_block_sees_the_engram_list_the_lifecycle_step_leaves(how):
    # The lifecycle step may change the list in place or, replaced on the instance, give the
    # fortress another list: the hooks' decision is taken before it, the diagnostics after it.
    block = make_block()
    add_engram(block.fortress, k=1)
    add_engram(block.fortress, k=2, current_lambda=3.0)
    f = block.fortress
    kept = f.engram_stack[1]
    if how == "in_place":
        f.lifecycle_management = lambda: f.engram_stack.__delitem__(0)
    elif how == "replaced_list":
        f.lifecycle_management = lambda: setattr(f, "engram_stack", [kept])
    else:
        f.lifecycle_management = lambda: setattr(f, "engram_stack", [])
    x = inputs()
    x.requires_grad_(True)
    y, diagnostics = block.forward_with_diagnostics(x, None, True)
    expected = [] if how == "emptied_list" else [kept]
    assert diagnostics["sacred_engrams"] == len(expected)
    assert [k for k in diagnostics if k.startswith("engram_") and k.endswith("_k")] == \
        [f"engram_{i}_k" for i in range(len(expected))]
    if expected:
        assert diagnostics["engram_0_k"] == 2 and diagnostics["engram_0_lambda"] == 3.0
    assert block._sigma_hook_handle is not None  # engrams were held when the hook was decided


# ---------------------------------------------------------------------------------------------
# Linear layers are run as modules: hooks, replacements and patches take part

LAYERS = ["input_proj", "gate_train", "gate_infer", "output_proj", "integrator.predictor"]


def layer(block, name):
    return block.get_submodule(name)


def scale_output(calls, name):
    def hook(module, args, out):
        calls.append(name)
        return out * 2

    return hook


@pytest.mark.parametrize("name", LAYERS)
@pytest.mark.parametrize("how", ["forward_hook", "pre_hook", "instance_forward", "subclass", "global_hook"])
def test_layers_keep_their_module_call(name, how):
    torch.manual_seed(0)
    block, plain = make_block(), make_block()
    x = inputs()
    state = {"sigma_prev": torch.randn(2, 4, generator=torch.Generator().manual_seed(5))}
    expected, _ = plain.forward_with_diagnostics(x, state, False)
    calls = []
    target = layer(block, name)
    handle = None
    if how == "forward_hook":
        target.register_forward_hook(scale_output(calls, name))
    elif how == "pre_hook":
        target.register_forward_pre_hook(lambda m, args: calls.append(name) or (args[0] * 2,))
    elif how == "instance_forward":
        original = target.forward
        target.forward = lambda t: calls.append(name) or original(t) * 2
    elif how == "subclass":
        class Doubled(torch.nn.Linear):
            def forward(self, t):
                calls.append(name)
                return super().forward(t) * 2

        replacement = Doubled(target.in_features, target.out_features, bias=target.bias is not None)
        replacement.load_state_dict(target.state_dict())
        parent, _, leaf = name.rpartition(".")
        setattr(block.get_submodule(parent) if parent else block, leaf, replacement)
    else:
        handle = torch.nn.modules.module.register_module_forward_hook(
            lambda m, args, out: (calls.append(name), out * 2)[1] if m is target else None)
    try:
        y, _ = block.forward_with_diagnostics(x, state, False)
    finally:
        if handle is not None:
            handle.remove()
    assert calls and set(calls) == {name}
    assert not torch.allclose(y, expected)


def shadowed_block(how, replacement):
    """A block whose `input_proj` is `replacement` by a lookup that is not the module registry."""
    if how == "instance-dict":
        block = make_block()
        object.__setattr__(block, "input_proj", replacement)
        return block
    if how == "class-property":
        namespace = {"input_proj": property(lambda self: replacement)}
    elif how == "subclass-getattr":
        def __getattr__(self, name):
            return replacement if name == "input_proj" else Block.__getattr__(self, name)
        namespace = {"__getattr__": __getattr__}
    else:
        def __getattribute__(self, name):
            return replacement if name == "input_proj" else object.__getattribute__(self, name)
        namespace = {"__getattribute__": __getattribute__}
    cls = type("Shadowed", (Block,), namespace)
    torch.manual_seed(0)
    return cls(make_config(4), fe.FortressUnbrokenConfig())


@pytest.mark.parametrize("how", ["instance-dict", "class-property", "subclass-getattr", "subclass-getattribute"])
def test_submodules_are_looked_up_as_the_interpreter_looks_them_up(how):
    # The block reads its submodules from the registries only where attribute lookup would end in
    # nn.Module.__getattr__; a name held by the instance dictionary or the class, or a class with
    # its own lookup, gives what the interpreter gives.
    replacement = torch.nn.Linear(4, 4, bias=False)
    with torch.no_grad():
        replacement.weight.copy_(torch.eye(4) * -2)
    block = shadowed_block(how, replacement)
    assert block.input_proj is replacement
    expected_block = make_block()
    expected_block.input_proj = replacement
    x = inputs()
    y, _ = block.forward_with_diagnostics(x)
    expected, _ = expected_block.forward_with_diagnostics(x)
    assert torch.equal(y, expected)


@pytest.mark.parametrize("width, dtype", [(2, torch.float32), (5, torch.float32), (13, torch.float64),
                                          (24, torch.float32)])
def test_state_variance_is_the_mean_row_variance(width, dtype):
    block = make_block(width).to(dtype)
    x = inputs(B=3, T=4, S=width).to(dtype) * 3 + 1
    delta = block.input_proj(x)
    variance = torch.var(delta - block.integrator.sigma_prev.unsqueeze(1), dim=-1, keepdim=True).mean().item()
    block.forward_with_diagnostics(x)
    assert block.state_variance_ema.item() == pytest.approx(0.1 * 0.9 + variance * 0.1, rel=1e-6)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("start, scale", [(0.1, 1.0), (0.3330001, 4.0), (1e30, 0.25), (0.2, float("inf"))])
def test_state_variance_average_rounds_as_the_tensor_operations(start, scale, dtype):
    # The running average steps a tenth of the way to the variance, as torch.lerp gives it on
    # zero-dimensional tensors, bit for bit, in the same tensor, and a non-finite variance leaves it. Rows
    # 0..4 (times a power of two) have a variance every method takes exactly.
    block = make_block(5).to(dtype)
    with torch.no_grad():
        block.input_proj.weight.copy_(torch.eye(5))
    block.state_variance_ema.fill_(start)
    average = block.state_variance_ema
    x = (torch.arange(5.0) + torch.arange(6.0).view(2, 3, 1)).to(dtype) * scale
    with torch.no_grad():
        variance = torch.var(x, dim=-1).mean()
        expected = average.lerp(variance, 0.1) if torch.isfinite(variance) else average.clone()
    block.forward_with_diagnostics(x)
    assert block.state_variance_ema is average
    assert torch.equal(average, expected)


def test_a_state_variance_beyond_float_range_leaves_the_average_alone():
    # A diverged state whose variance no longer fits in float32 counts as non-finite, as the
    # variance taken in float32 would be; the call goes on and the running average keeps its value.
    block = make_block(8)
    x = inputs(B=2, T=3, S=8) * 1e20
    before = block.state_variance_ema.clone()
    block.forward_with_diagnostics(x)
    assert torch.equal(block.state_variance_ema, before)


def test_a_loud_chunk_repeated_keeps_the_carried_state_bounded():
    # The gate reads the state change against the carried state, unsquashed, so the state fed
    # the next call's gate: with this chunk repeated it had grown from 27 to 887 in 40 calls and
    # went on growing. A carried row is no longer than the longest projected input row.
    block = make_block(8)
    x = 20 * inputs(B=2, T=16, S=8)
    with torch.no_grad():
        longest = block.input_proj(x).norm(dim=-1).amax(1)
        for _ in range(40):
            y, _ = block.forward_with_diagnostics(x)
    assert (block.integrator.sigma_prev.norm(dim=-1) <= longest * (1 + 1e-6)).all()
    assert torch.isfinite(y).all()


class VerdictMemory(fe.FortressUnbrokenMemory):
    """Reports every call stable and records the decisions it is asked for."""

    def update_surprisal_stats(self, surprisal_score):
        mu, var, _ = super().update_surprisal_stats(surprisal_score)
        return mu, var, torch.tensor(True)

    def _update_global_pressure(self, avg_conflict, surprisal, dance_friction, fast_logits=None, slow_logits=None):
        self.pressure_inputs = (avg_conflict, surprisal, dance_friction, fast_logits, slow_logits)
        return super()._update_global_pressure(avg_conflict, surprisal, dance_friction)

    def maybe_promote_to_deep_engram(self, stable, trainer_ok):
        self.decisions = getattr(self, "decisions", []) + [(stable, trainer_ok)]
        return False, "no_candidate", False


def test_the_statistics_pressure_and_decision_are_called_through_a_subclass_or_under_their_own_ranges():
    block = make_block()
    x = inputs()
    with torch.profiler.profile() as prof:
        _, diagnostics = block.forward_with_diagnostics(x, return_diagnostics=True)
    names = {e.name.split(".")[-1] for e in prof.events()}
    assert {"update_surprisal_stats", "_update_global_pressure", "maybe_promote_to_deep_engram"} <= names
    assert diagnostics["fortress_stable"] == 0.0

    block.fortress = VerdictMemory(4, block.fortress_config)
    _, diagnostics = block.forward_with_diagnostics(x, return_diagnostics=True)
    assert diagnostics["fortress_stable"] == 1.0
    calm = bool(block.fortress.adaptive_calm_ok.item())
    assert block.fortress.decisions == [(True, calm)]
    assert all(type(flag) is bool for flag in block.fortress.decisions[0])
    conflict, surprisal, friction, fast, slow = block.fortress.pressure_inputs
    assert fast is None and slow is None and conflict.item() == 0.0
    assert torch.equal(friction, surprisal - 1) and block.fortress.last_surprisal.item() == surprisal.item()


def test_bfloat16_with_an_engram_keeps_its_averages_in_float32(capsys):
    block = make_block(width=8).to(torch.bfloat16)
    add_engram(block.fortress)
    x = inputs(S=8).to(torch.bfloat16).requires_grad_()
    for _ in range(2):
        y, diagnostics = block.forward_with_diagnostics(x, None, True)
        y.sum().backward()
    assert y.dtype == x.grad.dtype == torch.bfloat16 and diagnostics["sacred_engrams"] == 1
    assert {t.dtype for t in block.fortress.buffers() if t.is_floating_point()} == {torch.float32}
    assert block.integrator.surprisal_ema.dtype == torch.float32
    # Carried state and parameters follow the module.
    assert block.integrator.sigma_prev.dtype == block.input_proj.weight.dtype == torch.bfloat16
    capsys.readouterr()


def test_half_precision_surprisal_average_follows_its_scores():
    # Held in bfloat16, an average with decay 0.99 stops about 0.39 away from a constant score.
    mem = make_block(width=8).fortress.to(torch.bfloat16)
    for _ in range(300):
        mem.update_surprisal_stats(torch.tensor(1.0, dtype=torch.bfloat16))
    assert abs(mem.z_mu_ema.item() - (1 + 0.5 * 0.99 ** 300)) < 2e-3  # float32 rounding
    assert mem.stable_steps.item() > 0
