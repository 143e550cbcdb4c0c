"""A checkpoint placed by hand around a block or a core re-runs the block from the state its first
run advanced; it is refused, never left to give the gradients of another computation."""
import pickle
import weakref

import pytest
import torch
from torch.utils.checkpoint import checkpoint

from silver_kestrel.architectures.fortress_core import fortress_core as fc
from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.lite_core import lite_core as lc

WIDTH = 8


def config():
    return fe.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1)


def block_fn(block):
    return lambda x: block.forward_with_diagnostics(x)[0]


def core_fn(core):
    return lambda x: core(x)[0]


MODELS = {
    "block": lambda: block_fn(fe.WarEngineTevZOZU_V722_FU(config(), fe.FortressUnbrokenConfig())),
    "fu": lambda: core_fn(fc.FortressFUCore(config(), None)),
    "lite": lambda: core_fn(lc.ZuravMorvaV8_2(config(), fe.FortressUnbrokenConfig())),
    "heavy": lambda: core_fn(hc.ZuravMorvaV8_2H(config(), fe.FortressUnbrokenConfig())),
    "heavy_shared": lambda: core_fn(hc.ZuravMorvaV8_2H(config(), fe.FortressUnbrokenConfig(), shared_backbone=True)),
}


def model(name, seed=0):
    torch.manual_seed(seed)
    return MODELS[name]()


def inputs(B=2, T=5, seed=1):
    return torch.randn(B, T, WIDTH, generator=torch.Generator().manual_seed(seed)).requires_grad_()


@pytest.mark.parametrize("use_reentrant", [False, True])
@pytest.mark.parametrize("name", list(MODELS))
def test_a_hand_placed_checkpoint_is_refused_at_backward(name, use_reentrant):
    fn = model(name)
    fn(inputs(seed=2)).sum().backward()  # an ordinary step first: the state is under way
    y = checkpoint(fn, inputs(), use_reentrant=use_reentrant)
    with pytest.raises(RuntimeError, match="torch.utils.checkpoint ran this block again.*gradient_checkpointing"):
        y.sum().backward()


def backward_twice(fn, x):
    y = fn(x)
    y.sum().backward(retain_graph=True)
    y.sum().backward()


def accumulate(fn, x):
    (fn(x).sum() + fn(x.detach().requires_grad_()).sum()).backward()


def autograd_grad(fn, x):
    torch.autograd.grad(fn(x).sum(), x)


def second_order(fn, x):
    (g,) = torch.autograd.grad(fn(x).square().sum(), x, create_graph=True)
    g.square().sum().backward()


def saved_on_cpu(fn, x):
    with torch.autograd.graph.save_on_cpu():
        y = fn(x)
    y.sum().backward()


def residual_in_place(fn, x):
    y = fn(x)
    y += x
    y.sum().backward()


@pytest.mark.parametrize("step", [backward_twice, accumulate, autograd_grad, second_order, saved_on_cpu,
                                  residual_in_place])
@pytest.mark.parametrize("name", ["block", "heavy_shared"])
def test_ordinary_backward_passes_the_guard(name, step):
    # A graph kept for two backward passes, two calls' gradients accumulated, torch.autograd.grad,
    # second order, saved-tensor hooks (the guard's step then comes back as a copy), an output
    # updated in place: none is refused, and the block stands where the same calls without a
    # graph leave it.
    fn, reference = model(name), model(name)
    x = inputs()
    step(fn, x)
    with torch.no_grad():
        # The reference makes the same calls without a graph, so both stand at the same state.
        for _ in range(2 if step is accumulate else 1):
            reference(x)
    torch.testing.assert_close(fn(x), reference(x), rtol=0, atol=0)


def call(block, x, grad):
    with torch.set_grad_enabled(grad):
        return block.forward_with_diagnostics(x)[0]


def alias(x):
    return x.detach().requires_grad_()


def bumped_alias(x):
    with torch.no_grad():
        x.mul_(1.0)
    return alias(x)


@pytest.mark.parametrize("graphless, between, second, refused", [
    # A graphless call on an input requiring grad, then a call with a graph on a fresh alias of
    # it, as the next call: what a reentrant checkpoint does, and the only sequence refused.
    (True, [], alias, True),
    (True, [False], alias, True),  # graphless calls on inputs without grad in between are counted
    (True, [], lambda x: x, False),  # the input itself
    (True, [], lambda x: x.clone().detach().requires_grad_(), False),  # another storage
    (True, [], bumped_alias, False),  # written since
    (True, [True], alias, False),  # a call with a graph in between
    (False, [], alias, False),  # the first call had a graph
])
def test_only_a_reentrant_rerun_is_refused(graphless, between, second, refused):
    torch.manual_seed(0)
    block = fe.WarEngineTevZOZU_V722_FU(config(), fe.FortressUnbrokenConfig())
    x = inputs()
    call(block, x, grad=not graphless)
    pickle.loads(pickle.dumps(block))  # what the block keeps of the call still pickles
    for grad in between:
        call(block, inputs(seed=3).detach(), grad=grad)
    second_input = second(x)
    step = int(block.fortress.global_step)
    if refused:
        with pytest.raises(RuntimeError, match="torch.utils.checkpoint ran this block again"):
            call(block, second_input, grad=True)
        assert int(block.fortress.global_step) == step  # refused before anything is written
    else:
        call(block, second_input, grad=True).sum().backward()
        assert int(block.fortress.global_step) == step + 1


def test_a_new_input_on_a_freed_inputs_storage_is_no_rerun():
    # Two leaves on one buffer: the same data pointer, shape and version, each a tensor of its own.
    # While the first lives, a call with a graph on the second is what a reentrant checkpoint's
    # second run looks like and is refused; once the first is gone, the second is a new input
    # (a reused buffer, or the allocator handing a freed input's storage back) and runs.
    torch.manual_seed(0)
    block = fe.WarEngineTevZOZU_V722_FU(config(), fe.FortressUnbrokenConfig())
    buffer = inputs()
    first, second = buffer.detach().requires_grad_(), buffer.detach().requires_grad_()
    call(block, first, grad=False)
    step = int(block.fortress.global_step)
    with pytest.raises(RuntimeError, match="torch.utils.checkpoint ran this block again"):
        call(block, second, grad=True)
    assert int(block.fortress.global_step) == step
    gone = weakref.ref(first)
    del first
    assert gone() is None
    call(block, second, grad=True).sum().backward()
    assert int(block.fortress.global_step) == step + 1
    assert second.grad is not None

