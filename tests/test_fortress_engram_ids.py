"""Engram identifiers never repeat, whatever replaced the counters: the engram list decides, and
the counters that describe it agree with it again by the next call."""
import logging

import pytest
import torch

from silver_kestrel import kestrel_model as km
from block_support import OpCounter, make_block
from fortress_support import memory
from kestrel_support import fortresses, small_config, token_ids

WIDTH = 16
COUNTERS = ["next_engram_id", "sacred_engrams"]
# Settings under which a small model's fortresses promote within a few steps: every call counts
# as stable and as a trigger, and a few samples of evidence are enough.
PROMOTING = dict(tau_mu=100.0, tau_sigma=100.0, cosmic_surprisal_z_threshold=-10.0,
                 shakti_tension_z_threshold=-10.0, tau_stable_steps=4, cov_samples_min=4, calm_window_steps=0)


def candidate(seed, k=2):
    torch.manual_seed(seed)
    return {"E_new": torch.linalg.qr(torch.randn(WIDTH, 4))[0], "remaining_rank": k, "quality": 0.8}


def ids(mem):
    return [entry[3].engram_id for entry in mem.engram_stack]


def counters(mem):
    return [getattr(mem, name).item() for name in COUNTERS]


def assert_settled(mem):
    """The list's identifiers are distinct and the counters describe the list."""
    held = ids(mem)
    assert len(set(held)) == len(held), held
    assert mem.next_engram_id.item() > max(held, default=-1)
    assert mem.sacred_engrams.item() == len(held)


def with_two_engrams():
    mem = memory(WIDTH)
    for seed in (1, 2):
        assert mem._promote_candidate(candidate(seed), "test") is True
    assert ids(mem) == [0, 1] and counters(mem) == [2, 2]
    return mem


def load_new(mem):
    mem.load_state_dict(memory(WIDTH).state_dict())


def peer_broadcast(mem):
    # What a peer holding one engram sends: its counters copied over this memory's.
    for name, value in zip(COUNTERS, [1, 1]):
        getattr(mem, name).copy_(torch.tensor(value))


def larger_counts(mem):
    mem.next_engram_id.fill_(9)
    mem.sacred_engrams.fill_(5)


REPLACED = {"state dict of a new memory": (load_new, [0, 0]),
            "a peer's broadcast": (peer_broadcast, [1, 1]),
            "larger counts": (larger_counts, [9, 5])}


def promote(mem):
    assert mem._promote_candidate(candidate(3), "test") is True


def demotion_check(mem):
    mem.global_step.fill_(64)
    mem.lifecycle_management()


CALLS = {"step": lambda mem: mem.forward_step(), "union": promote, "demotion check": demotion_check}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("replace", list(REPLACED))
def test_the_next_call_settles_the_counters(replace, call):
    mem = with_two_engrams()
    replacer, replaced = REPLACED[replace]
    replacer(mem)
    assert counters(mem) == replaced  # nothing happens between calls
    CALLS[call](mem)
    assert_settled(mem)
    next_id = max(replaced[0], 2)  # past the list's identifiers, never lowered
    if call == "union":
        assert ids(mem) == [0, 1, next_id] and mem.next_engram_id.item() == next_id + 1
    else:
        assert ids(mem) == [0, 1] and mem.next_engram_id.item() == next_id


def test_a_block_call_settles_its_fortress_before_an_overridden_step():
    block = make_block(WIDTH)
    f = block.fortress
    for seed in (1, 2):
        f._promote_candidate(candidate(seed), "test")
    load_new(f)
    f.forward_step = lambda: f.global_step.add_(1)  # a replaced step that does not settle
    block.forward_with_diagnostics(torch.randn(2, 3, WIDTH))
    assert counters(f) == [2, 2] and f.global_step.item() == 1


def test_a_refused_union_writes_nothing():
    mem = with_two_engrams()
    load_new(mem)
    with pytest.raises(RuntimeError, match="rows"):
        mem._promote_candidate({"E_new": torch.zeros(3, 3), "remaining_rank": 2, "quality": 0.8}, "test")
    assert counters(mem) == [0, 0] and ids(mem) == [0, 1]


def test_demoted_identifiers_are_not_handed_out_again():
    mem = with_two_engrams()
    meta = mem.engram_stack[1][3]
    meta.usage_ema, meta.quality_ema, meta.conflict_ema = 0.0, 0.0, 1.0
    demotion_check(mem)
    assert ids(mem) == [0] and counters(mem) == [2, 1]
    promote(mem)
    assert ids(mem) == [0, 2]


@pytest.mark.parametrize("device, dispatched", [("cpu", {"add_": 1, "fill_": 2}),
                                                ("meta", {"add_": 1, "clamp_min_": 1, "fill_": 1})])
def test_settling_waits_for_no_device(device, dispatched):
    # On the host the counters are read where they lie and each one that disagrees is filled; on a
    # device they are written by tensor operations and never read back.
    mem = with_two_engrams()
    load_new(mem)
    mem.to(device)
    with OpCounter() as ops:
        mem.forward_step()
    assert dict(ops.counts) == dispatched
    if device == "cpu":
        assert counters(mem) == [2, 2]


def promoting_model(variant, seed=0):
    torch.manual_seed(seed)
    model = km.KestrelCausalLM(small_config(variant, n_layers=1))
    for f in fortresses(model):
        for name, value in PROMOTING.items():
            setattr(f, "_" + name, value)
    return model


def train(model, optimizer, steps, seed):
    for step in range(steps):
        ids_ = token_ids(seed=seed + step)
        loss = model(ids_, labels=ids_)["loss"]
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()


@pytest.mark.parametrize("variant", ["fu", "lite", "heavy"])
def test_rolled_back_model_keeps_its_identifiers_distinct(variant, caplog):
    caplog.set_level(logging.CRITICAL)
    model = promoting_model(variant)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
    for step in range(40):
        train(model, optimizer, 1, seed=step)
        if all(f.engram_stack for f in fortresses(model)):
            break
    held = [ids(f) for f in fortresses(model)]
    assert all(held), held
    # Back to a new model's state dict, engram lists kept, and on.
    model.load_state_dict(promoting_model(variant, seed=1).state_dict())
    train(model, optimizer, 40, seed=100)
    after = [ids(f) for f in fortresses(model)]
    assert after != held, "no promotion after the roll-back"
    for f in fortresses(model):
        assert_settled(f)
