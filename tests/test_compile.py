"""torch.compile on the language model: the package's methods are C++ calls that the compiler runs
between its graphs, so a compiled model trains as the eager one does."""
import copy

import pytest
import torch

from kestrel_support import VOCAB, km, small_config, token_ids

pytestmark = pytest.mark.skipif(not hasattr(torch, "compile"), reason="this torch has no torch.compile")

VARIANTS = ["heavy", "lite", "fu", "fu-64", "fu-64-bounded"]


@pytest.fixture(autouse=True)
def fresh_compiler():
    """Each test compiles from nothing: no code cache or recompile count carried over."""
    torch.compiler.reset()
    yield
    torch.compiler.reset()


def language_model(variant, seed=0):
    torch.manual_seed(seed)
    return km.KestrelCausalLM(small_config(variant, n_layers=1))


def train_beside(model, run, steps=3):
    """Trains `model` through `run` and an untouched copy of it eagerly, step by step; returns the
    pairs of (loss, gradients) of each step."""
    twin = copy.deepcopy(model)
    optimisers = [torch.optim.SGD(m.parameters(), lr=0.05) for m in (model, twin)]
    steps_seen = []
    for step in range(steps):
        ids = token_ids(B=2, T=6, seed=step + 1)
        seen = []
        for call, m in ((run, model), (twin, twin)):
            torch.manual_seed(100 + step)
            loss = call(ids, labels=ids)["loss"]
            loss.backward()
            seen.append((loss.detach(), {n: p.grad.clone() for n, p in m.named_parameters() if p.grad is not None}))
        steps_seen.append(seen)
        for o in optimisers:
            o.step()
            o.zero_grad()
    return steps_seen


def assert_same_training(steps_seen, **tolerance):
    for (loss, grads), (eager_loss, eager_grads) in steps_seen:
        assert torch.isfinite(eager_loss)
        torch.testing.assert_close(loss, eager_loss, **tolerance)
        assert grads.keys() == eager_grads.keys() and grads
        for name in grads:
            torch.testing.assert_close(grads[name], eager_grads[name], **tolerance, msg=name)


# The compiler's own backend re-fuses the arithmetic of what it captures: its sums may round
# differently in the last bits.
BACKENDS = [("eager", {"rtol": 0, "atol": 0}), ("inductor", {"rtol": 1e-4, "atol": 1e-6})]


@pytest.mark.parametrize("backend, tolerance", BACKENDS, ids=[b for b, _ in BACKENDS])
@pytest.mark.parametrize("variant", VARIANTS)
def test_compiled_model_trains_as_eager(variant, backend, tolerance):
    model = language_model(variant)
    compiled = torch.compile(model, backend=backend)
    assert_same_training(train_beside(model, compiled), **tolerance)


class Wrapper(torch.nn.Module):
    """A user's Python module around the language model."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, ids, labels=None):
        out = self.model(ids, labels=labels)
        return {"loss": out["loss"] * 1.0}


# What a user may hand the compiler besides the model: a bound method, a Python module that calls
# the model, a Python function that calls one of the model's methods.
ENTRIES = {
    "bound forward": lambda model: model.forward,
    "module around the model": Wrapper,
    "function calling forward": lambda model: (lambda ids, labels=None: model.forward(ids, labels)),
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_compiled_entries_around_the_model(entry):
    model = language_model("fu")
    compiled = torch.compile(ENTRIES[entry](model), backend="eager")
    assert_same_training(train_beside(model, compiled, steps=2), rtol=0, atol=0)
