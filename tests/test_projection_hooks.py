"""Every call's projection hook runs when backward reaches that call's state, for as long as the
call's graph lives: whatever is frozen, wrapped, packed or recomputed, however many calls come
before backward. Each case counts the hooks that ran and compares the gradients with a reference
run: the same run with the other calls under no_grad (projection is linear in the gradient, so a
call weighted by zero adds nothing), or with every state tensor held alive."""
import copy
import dataclasses
import logging

import pytest
import torch

from silver_kestrel import kestrel_model as km
from kestrel_support import fortresses, plant_engrams, small_config, token_ids

WIDTH = 16
VARIANTS = ["heavy", "lite", "fu", "fu-64", "fu-64-bounded"]


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.CRITICAL)  # the hooks log their attenuation warnings
    yield
    logging.disable(logging.NOTSET)


def blocks(model):
    return [m for m in model.modules() if hasattr(m, "fortress") and hasattr(m, "output_proj")]


def make_model(variant, engrams=2, n_layers=2):
    """A small model whose every fortress holds `engrams` engrams on mutually orthogonal random
    planes of the state."""
    torch.manual_seed(0)
    return plant_engrams(km.KestrelCausalLM(small_config(variant, n_layers=n_layers, width=WIDTH)), engrams)


def count_hooks(model):
    """Wraps each fortress's hook maker on the instance: `made` lists the hooks made, `ran` the
    index of each hook run, in running order."""
    made, ran = [], []
    for fortress in fortresses(model):
        def create(original=fortress.create_joint_basis_projection_hook):
            hook, index = original(), len(made)
            made.append(index)

            def counted(grad):
                ran.append(index)
                return hook(grad)
            return counted

        fortress.create_joint_basis_projection_hook = create
    return made, ran


def loss_of(model, seed):
    return model(token_ids(seed=seed), labels=token_ids(seed=seed))["loss"]


def gradients(model):
    return {n: p.grad.clone() for n, p in model.named_parameters() if p.grad is not None}


def records(model):
    """Every field of every engram's record, per fortress."""
    return [[dataclasses.astuple(e[3]) for e in f.engram_stack] for f in fortresses(model)]


def largest_difference(a, b):
    assert a.keys() == b.keys()
    return max((a[n] - b[n]).abs().max().item() for n in a)


def calls_then_backward(model, calls, reference, prepare=lambda m: None, context=None):
    """`calls` model calls, then one backward of the first call's loss. The other calls are
    weighted by zero, or, for the reference, run under no_grad. Returns the gradients and the
    hooks made and run."""
    prepare(model)
    made, ran = count_hooks(model)
    with context() if context else torch.enable_grad():
        first = loss_of(model, 0)
        total = first
        for seed in range(1, calls):
            if reference:
                with torch.no_grad():
                    loss_of(model, seed)
            else:
                total = total + 0 * loss_of(model, seed)
        total.backward()
    return gradients(model), made, ran


def frozen_output_proj(model):
    for block in blocks(model):
        block.output_proj.weight.requires_grad_(False)


class KeepClone(torch.autograd.graph.saved_tensors_hooks):
    """Saves a copy of every tensor backward needs (what offloading does), never the tensor."""

    def __init__(self):
        super().__init__(lambda t: t.clone(), lambda t: t)


# Each row: the trigger's preparation, the context the calls run in, and the number of calls.
TRIGGERS = {
    "frozen output_proj": (frozen_output_proj, None, 2),
    "saved tensors kept as copies": (lambda m: None, KeepClone, 2),
    "bfloat16 autocast": (lambda m: None, lambda: torch.autocast("cpu", dtype=torch.bfloat16), 2),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("trigger", list(TRIGGERS))
def test_every_earlier_call_is_projected(variant, trigger):
    prepare, context, calls = TRIGGERS[trigger]
    got, made, ran = calls_then_backward(make_model(variant), calls, False, prepare, context)
    expected, made_ref, ran_ref = calls_then_backward(make_model(variant), calls, True, prepare, context)
    assert sorted(ran) == made and len(made) == calls * len(made_ref)  # every hook made ran, once
    assert sorted(ran_ref) == made_ref
    assert largest_difference(got, expected) == 0


@pytest.mark.parametrize("variant, calls", [("fu", 70), ("heavy", 40), ("fu-64-bounded", 70)])
def test_many_calls_before_one_backward(variant, calls):
    model = make_model(variant)
    kept = {id(b): list(vars(b)) for b in blocks(model)}
    got, made, ran = calls_then_backward(model, calls, False)
    expected, made_ref, _ = calls_then_backward(make_model(variant), calls, True)
    assert sorted(ran) == made and len(made) == calls * len(made_ref)
    assert largest_difference(got, expected) == 0
    assert {id(b): list(vars(b)) for b in blocks(model)} == kept  # nothing kept per call


class LowRank(torch.nn.Module):
    """A low-rank adapter around a frozen linear layer."""

    def __init__(self, base, rank=2):
        super().__init__()
        self.base = base
        g = torch.Generator().manual_seed(3)
        self.A = torch.nn.Parameter(0.1 * torch.randn(rank, base.in_features, generator=g))
        self.B = torch.nn.Parameter(0.1 * torch.randn(base.out_features, rank, generator=g))

    def forward(self, x):
        return self.base(x) + x @ self.A.t() @ self.B.t()


def test_adapter_on_a_frozen_heavy_model():
    # The heavy core's shared block runs twice per call (fast and slow); only the adapters train.
    # Reference: the same steps with every state tensor held alive by a hook on output_proj.
    def run(hold):
        model = make_model("heavy")
        model.requires_grad_(False)
        held = []
        for block in blocks(model):
            block.input_proj = LowRank(block.input_proj)
            if hold:
                block.output_proj.register_forward_pre_hook(lambda m, args: held.append(args[0]))
        made, ran = count_hooks(model)
        optimizer = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-2)
        grads, per_step = [], []
        for step in range(5):
            before = len(ran)
            optimizer.zero_grad()
            loss_of(model, step).backward()
            grads.append(gradients(model))
            optimizer.step()
            per_step.append(len(ran) - before)
        return grads, per_step, made, ran

    grads, per_step, made, ran = run(hold=False)
    expected, per_step_ref, _, _ = run(hold=True)
    assert per_step == per_step_ref == [2] * 5 and sorted(ran) == made
    assert max(largest_difference(g, e) for g, e in zip(grads, expected)) == 0


@pytest.mark.parametrize("variant", ["fu-64", "fu-64-bounded"])
def test_backbone_gradient_checkpointing(variant):
    # The checkpoint's recompute runs every block again and makes a hook on a graph that backward
    # never walks; each hook of the first run must run, once.
    def run(checkpointing):
        model = make_model(variant, engrams=4)
        model.core.gradient_checkpointing = checkpointing
        made, ran = count_hooks(model)
        optimizer = torch.optim.AdamW(model.parameters(), lr=1e-2)
        grads, first_runs = [], []
        for step in range(3):
            optimizer.zero_grad()
            loss = loss_of(model, step)
            first_runs.append(list(made[len(made) - len(blocks(model)):]))
            loss.backward()
            grads.append(gradients(model))
            optimizer.step()
        return grads, first_runs, ran, records(model)

    grads, first_runs, ran, kept = run(True)
    expected, first_runs_ref, ran_ref, kept_ref = run(False)
    assert sorted(ran) == sorted(i for run in first_runs for i in run) and len(ran) == len(ran_ref) == 3 * 2
    assert max(largest_difference(g, e) for g, e in zip(grads, expected)) == 0
    assert kept == kept_ref


# Fortress settings under which the engrams' records reach the next call at once: the global
# pressure follows the engrams' mean conflict without a rate limit, and the conflict averages move
# visibly with each hook. A bounded backbone's fortresses also promote within a few calls (every
# call stable and a trigger, a few samples of evidence); the plain backbone's hold no more than
# the engrams planted in them.
PENDING = dict(max_pressure_delta=10.0, conflict_ema_decay=0.5, tau_mu=100.0, tau_sigma=100.0,
               cosmic_surprisal_z_threshold=-10.0, shakti_tension_z_threshold=-10.0, tau_stable_steps=4,
               cov_samples_min=4, calm_window_steps=0)
# The usage diagnostics, which only a call asked for diagnostics measures (a checkpointed one is not).
USAGE_DIAGNOSTICS = ("max_engram_usage", "active_engram_count")


@pytest.mark.parametrize("variant", ["fu-64", "fu-64-bounded"])
def test_checkpointing_with_many_calls_pending(variant):
    # Backward recomputes each call after the hooks of every later call have updated the engrams'
    # records (their conflict feeds the pressure) and after later calls have promoted engrams: each
    # recompute must start from the engram list and records its first run read, and leave them as
    # the later calls and hooks have left them.
    calls = 8

    def run(checkpointing):
        model = make_model(variant)
        for fortress in fortresses(model):
            for name, value in PENDING.items():
                setattr(fortress, "_" + name, value)
        model.core.gradient_checkpointing = checkpointing
        made, ran = count_hooks(model)
        total = sum(loss_of(model, seed) for seed in range(calls))
        first_runs, handles = list(made), [b._sigma_hook_handle for b in blocks(model)]
        engrams = [len(f.engram_stack) for f in fortresses(model)]
        total.backward()
        # Each hook of a first run ran, once; the handle is still the newest call's, not that of a
        # recompute's hook.
        hooks = (sorted(ran) == first_runs, len(ran) / len(blocks(model)),
                 all(b._sigma_hook_handle is h for b, h in zip(blocks(model), handles)))
        state = {k: v for k, v in model.state_dict().items() if not k.endswith(USAGE_DIAGNOSTICS)}
        return gradients(model), records(model), state, engrams, hooks

    got, kept, state, engrams, hooks = run(True)
    expected, kept_ref, state_ref, engrams_ref, hooks_ref = run(False)
    assert engrams == engrams_ref and min(engrams) >= 2
    assert largest_difference(got, expected) == 0
    assert kept == kept_ref
    assert largest_difference(state, state_ref) == 0
    assert hooks == hooks_ref == (True, calls, True)


@pytest.mark.skipif(not hasattr(torch, "compile"), reason="this torch has no torch.compile")
@pytest.mark.parametrize("variant", ["heavy", "fu-64-bounded"])
def test_a_compiled_model_projects_every_call(variant):
    # The compiler runs the package's C++ calls between its graphs: each call still puts its hook on
    # its own state, and backward runs every one.
    def run(reference):
        torch.compiler.reset()
        model = make_model(variant)
        compiled = torch.compile(model, backend="eager")
        made, ran = count_hooks(model)
        first = compiled(token_ids(seed=0), labels=token_ids(seed=0))["loss"]
        if reference:
            with torch.no_grad():
                compiled(token_ids(seed=1), labels=token_ids(seed=1))
            first.backward()
        else:
            (first + 0 * compiled(token_ids(seed=1), labels=token_ids(seed=1))["loss"]).backward()
        return gradients(model), made, ran

    got, made, ran = run(False)
    expected, made_ref, ran_ref = run(True)
    assert sorted(ran) == made and len(made) == 2 * len(made_ref) and sorted(ran_ref) == made_ref
    assert largest_difference(got, expected) == 0
