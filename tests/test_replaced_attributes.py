"""A parameter, buffer or child put back as a plain attribute (what functional calls and
reparametrisation tools do): the modules run with what the attribute lookup finds, in-place updates
go to that object, and gradients reach it."""
import copy
import dataclasses
import warnings

import pytest
import torch
import torch.nn.functional as F
from torch.nn.utils import parametrize

from silver_kestrel import kestrel_model as km
from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.heavy_core import split_engine as se
from silver_kestrel.architectures.lite_core import lite_core as lc
from block_support import make_config
from kestrel_support import fortresses, plant_engrams, small_config, token_ids

WIDTH = 8


def config():
    return make_config(WIDTH)


def block():
    return fe.WarEngineTevZOZU_V722_FU(config(), fe.FortressUnbrokenConfig())


def bounded():
    return fe.WarEngineTevZOZU_V722_FU_Bounded(config(), fe.FortressUnbrokenConfig())


def heavy():
    return hc.ZuravMorvaV8_2H(config(), fe.FortressUnbrokenConfig())


def lite():
    return lc.ZuravMorvaV8_2(config(), fe.FortressUnbrokenConfig())


def war_engine():
    return se.WarEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1))


def siege_engine():
    return se.InferenceEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1))


def first(out):
    return out[0] if isinstance(out, tuple) else out


def x_in(T=5):
    return torch.randn(2, T, WIDTH, generator=torch.Generator().manual_seed(1))


RUNS = {
    block: lambda m: m.forward_with_diagnostics(x_in())[0],
    bounded: lambda m: m.forward_with_diagnostics(x_in())[0],
    heavy: lambda m: m(x_in())[0],
    lite: lambda m: m(x_in())[0],
    war_engine: lambda m: first(m(x_in())),
    siege_engine: lambda m: m.step(x_in(1))[0],
}


def as_plain_tensor(owner, name):
    """del owner.<name>; owner.<name> = a plain tensor of the same value (a leaf taking a gradient
    where the parameter did); returns the tensor."""
    value = getattr(owner, name)
    given = value.detach().clone().requires_grad_(value.requires_grad)
    delattr(owner, name)
    setattr(owner, name, given)
    assert name in vars(owner) and name not in owner._parameters and name not in owner._buffers
    return given


def as_function(owner, name):
    """A linear child replaced by a plain function of a weight tensor; returns the weight."""
    child = getattr(owner, name)
    weight = child.weight.detach().clone().requires_grad_()
    bias = None if child.bias is None else child.bias.detach().clone()
    delattr(owner, name)
    setattr(owner, name, lambda x: F.linear(x, weight, bias))
    assert name in vars(owner) and name not in owner._modules
    return weight


class Same(torch.nn.Module):
    def forward(self, value):
        return value * 1.0


def parametrized(owner, name):
    """A parametrisation (a property on a swapped class) in the parameter's place; returns the
    original it reads."""
    parametrize.register_parametrization(owner, name, Same())
    assert name not in owner._parameters
    return owner.parametrizations[name].original


# (maker, the owner's path under the module, name, replacement)
CASES = {
    "block-surprisal_gain": (block, "", "surprisal_gain", as_plain_tensor),
    "block-surprisal_gain-parametrized": (block, "", "surprisal_gain", parametrized),
    "block-integrator-alpha_raw": (block, "integrator", "alpha_raw", as_plain_tensor),
    "block-state_variance_ema": (block, "", "state_variance_ema", as_plain_tensor),
    "block-infer_coupling": (block, "", "infer_coupling", as_plain_tensor),
    "block-integrator-sigma_prev": (block, "integrator", "sigma_prev", as_plain_tensor),
    "block-integrator-surprisal_ema": (block, "integrator", "surprisal_ema", as_plain_tensor),
    "block-fortress-global_pressure": (block, "fortress", "global_pressure", as_plain_tensor),
    "block-fortress-z_mu_ema": (block, "fortress", "z_mu_ema", as_plain_tensor),
    "block-output_proj": (block, "", "output_proj", as_function),
    "bounded-surprisal_gain": (bounded, "", "surprisal_gain", as_plain_tensor),
    "heavy-routing_sharpness": (heavy, "", "routing_sharpness", as_plain_tensor),
    "heavy-routing_threshold-parametrized": (heavy, "", "routing_threshold", parametrized),
    "heavy-radar-pos_indices": (heavy, "radar", "pos_indices", as_plain_tensor),
    "heavy-slow_path-surprisal_gain": (heavy, "slow_path", "surprisal_gain", as_plain_tensor),
    "heavy-fast_path-fortress-global_pressure": (heavy, "fast_path.fortress", "global_pressure", as_plain_tensor),
    "lite-routing_sharpness": (lite, "", "routing_sharpness", as_plain_tensor),
    "lite-fast_path-infer_coupling": (lite, "fast_path", "infer_coupling", as_plain_tensor),
    "war-surprisal_gain": (war_engine, "", "surprisal_gain", as_plain_tensor),
    "war-infer_coupling": (war_engine, "", "infer_coupling", as_plain_tensor),
    "war-state_variance_ema": (war_engine, "", "state_variance_ema", as_plain_tensor),
    "war-output_proj": (war_engine, "", "output_proj", as_function),
    "war-integrator-sigma_prev": (war_engine, "integrator", "sigma_prev", as_plain_tensor),
    "siege-integrator-alpha_raw": (siege_engine, "integrator", "alpha_raw", as_plain_tensor),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_module_runs_with_what_took_a_registered_name_s_place(case):
    make, path, name, replace = CASES[case]
    torch.manual_seed(0)
    reference = make()
    run = RUNS[make]
    run(reference)  # a second call, with carried state, statistics and hooks in place
    module = copy.deepcopy(reference)
    owner, reference_owner = module.get_submodule(path), reference.get_submodule(path)
    kept_before = getattr(reference_owner, name)
    given = replace(owner, name)

    expected, out = run(reference), run(module)
    assert torch.equal(out, expected)
    # What the module updates in place, it updates in the object it was given.
    kept_after = getattr(reference_owner, name)
    if torch.is_tensor(kept_after) and replace is as_plain_tensor:
        assert torch.equal(getattr(owner, name), kept_after)
        assert (getattr(owner, name) is given) == (kept_after is kept_before)
    if given.requires_grad:
        expected.sum().backward()
        out.sum().backward()
        wanted = kept_after.weight.grad if replace is as_function else kept_before.grad
        assert given.grad is not None and torch.equal(given.grad, wanted)


def test_nothing_under_a_name_is_refused_with_the_lookup_s_own_error():
    module = block()
    del module.surprisal_gain
    with pytest.raises(AttributeError, match="has no attribute 'surprisal_gain'"):
        module.forward_with_diagnostics(x_in())
    module.surprisal_gain = None  # a plain attribute holding None
    with pytest.raises(TypeError, match="'surprisal_gain' is None, not a tensor"):
        module.forward_with_diagnostics(x_in())


# ---------------------------------------------------------------------------------------------
# A whole model made functional
#
# The model holds the tensors it is given only while the call runs; with engrams, backward runs
# each call's projection hook after that, on the tensors the call was given.

MODEL_VARIANTS = ["heavy", "lite", "fu", "fu-64", "fu-64-bounded"]


def functorch_call(model):
    functorch = pytest.importorskip("functorch")
    make_functional = getattr(functorch, "make_functional_with_buffers", None)
    if make_functional is None:
        pytest.skip("this functorch has no make_functional_with_buffers")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecated in torch 2
        func, params, buffers = make_functional(model)
    # Plain tensors, as the transforms pass them: every parameter and buffer becomes a plain
    # attribute of the module while it runs.
    params = tuple(p.detach().clone().requires_grad_(p.requires_grad) for p in params)
    # functorch runs a copy of the model.
    return params, buffers, lambda ids: func(params, buffers, input_ids=ids, labels=ids)["loss"], func.stateless_model


def torch_func_call(model, copied=False):
    if not hasattr(torch, "func"):
        pytest.skip("torch.func is new in torch 2.0")
    params = {n: p.detach().clone().requires_grad_(p.requires_grad) for n, p in model.named_parameters()}
    buffers = {n: b.clone() if copied else b for n, b in model.named_buffers()}
    return tuple(params.values()), tuple(buffers.values()), lambda ids: torch.func.functional_call(
        model, {**params, **buffers}, (), {"input_ids": ids, "labels": ids})["loss"], model


def torch_func_call_on_copies(model):
    return torch_func_call(model, copied=True)


def engram_records(model):
    return [[dataclasses.astuple(e[3]) for e in f.engram_stack] for f in fortresses(model)]


@pytest.mark.parametrize("engrams", [0, 2])
@pytest.mark.parametrize("tool", [functorch_call, torch_func_call, torch_func_call_on_copies],
                         ids=["functorch", "torch.func", "torch.func on copied buffers"])
@pytest.mark.parametrize("variant", MODEL_VARIANTS)
def test_a_functional_model_gives_the_loss_and_gradients_of_the_model(variant, tool, engrams):
    torch.manual_seed(0)
    model = plant_engrams(km.KestrelCausalLM(small_config(variant, n_layers=2)), engrams)
    reference = copy.deepcopy(model)
    buffer_names = [n for n, _ in model.named_buffers()]
    params, buffers, call, running = tool(model)
    ids = token_ids()
    before = dict(reference.named_buffers())
    expected = reference(input_ids=ids, labels=ids)["loss"]
    expected.backward()
    loss = call(ids)
    trained = [p for p in params if p.requires_grad]  # the radar's filter network is frozen
    grads = torch.autograd.grad(loss, trained, allow_unused=True)
    assert torch.equal(loss, expected)
    wanted = [p.grad for p in reference.parameters() if p.requires_grad]
    assert len(grads) == len(wanted)
    for got, want in zip(grads, wanted):
        assert (got is None) == (want is None)
        if got is not None:
            assert torch.equal(got, want)
    # The hooks kept the engrams' records as the model's own backward did.
    assert engram_records(running) == engram_records(reference)
    # What the model updates in place (statistics, pressure, counters) it updated in the buffers
    # the call was given.
    given = dict(zip(buffer_names, buffers))
    updated = [n for n, b in reference.named_buffers() if b is before[n]]
    assert updated
    for name in updated:
        assert torch.equal(given[name], before[name]), name
