"""A model copied or loaded under torch.inference_mode() holds inference tensors. Under inference
mode it serves calls as the same model made outside serves them under no_grad; outside inference
mode a call is refused before anything changes, with a message that says why and what to do. The
same holds whatever object of the package the call enters by. A conversion of such a model (.to()
and its kind), inside inference mode or outside, gives it ordinary tensors."""
import copy
import io
import re
import threading

import pytest
import torch

from silver_kestrel.architectures.heavy_core import split_engine as se
from block_support import add_engram, make_block, promoting_block
from heavy_core_support import make_core
from kestrel_support import VOCAB, fortresses, km, token_ids

VARIANTS = ["heavy", "lite", "fu", "fu-64", "fu-64-bounded"]


def save_and_load(model):
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=False)  # a whole module, not just weights


# name -> how a model is made from another (the conversion converts a copy made beforehand).
WAYS = {
    "deepcopy": copy.deepcopy,
    "save and load": save_and_load,
    "to float64": lambda model: model.to(torch.float64),
}
# The ways that give a language model inference tensors. A conversion (.to() and its kind) of the
# package's modules runs outside inference mode, as every call of the package does, and gives
# ordinary tensors.
INFERENCE_WAYS = ["deepcopy", "save and load"]


def made(model, way, under_inference):
    """The model made the given way, under inference mode or outside it."""
    source = copy.deepcopy(model) if way == "to float64" else model
    with torch.inference_mode(under_inference):
        return WAYS[way](source)


@pytest.fixture(scope="module", params=VARIANTS)
def trained(request):
    """A language model with an engram in every fortress, trained one step (so the carried states,
    the statistics and the joint bases all hold something)."""
    torch.manual_seed(0)
    model = km.create_kestrel_model(vocab_size=VOCAB, d_model=8, d_state=8, n_layers=2,
                                    morva_variant=request.param)
    for fortress in fortresses(model):
        add_engram(fortress)
    ids = token_ids(4, 6, seed=3)
    model(ids, labels=ids)["loss"].backward()
    torch.optim.SGD(model.parameters(), lr=1e-2).step()
    return model


def carried(model):
    """What a call may change: the state dict, each carried state and each engram count."""
    return ({k: v.clone() for k, v in model.state_dict().items()},
            [m.sigma_prev.clone() for m in model.modules() if "sigma_prev" in m._buffers],
            [len(f.engram_stack) for f in fortresses(model)])


def assert_same(a, b):
    (dict_a, states_a, counts_a), (dict_b, states_b, counts_b) = a, b
    assert list(dict_a) == list(dict_b)
    for key in dict_a:
        assert torch.equal(dict_a[key], dict_b[key]), key
    assert len(states_a) == len(states_b) and all(torch.equal(x, y) for x, y in zip(states_a, states_b))
    assert counts_a == counts_b


def serve(model, calls, inference):
    """Logits and the fortresses' step counters after each of `calls` calls."""
    served = []
    for i in range(calls):
        ids = token_ids(2, 5, seed=10 + i)
        with torch.inference_mode() if inference else torch.no_grad():
            logits = model(ids, labels=ids)["logits"]
        served.append((logits.clone(), [int(f.global_step) for f in fortresses(model)]))
    return served


def assert_served_alike(copy_, reference, calls=3):
    expected = serve(reference, calls, inference=False)
    for (logits, steps), (expected_logits, expected_steps) in zip(serve(copy_, calls, inference=True), expected):
        torch.testing.assert_close(logits, expected_logits, rtol=0, atol=0)
        assert steps == expected_steps
    assert_same(carried(copy_), carried(reference))


@pytest.mark.parametrize("way", INFERENCE_WAYS)
def test_a_model_made_under_inference_mode_serves_under_it(trained, way, capsys):
    served = made(trained, way, under_inference=True)
    assert any(t.is_inference() for t in served.state_dict().values())
    assert_served_alike(served, made(trained, way, under_inference=False))
    capsys.readouterr()


def assert_refused_unchanged(call, entry):
    """`call()` outside inference mode, under no_grad and with grad, is refused by a message naming
    the entry's class and one of its tensors made under inference mode, and changes nothing."""
    named = dict(entry.named_parameters())
    named.update(entry.named_buffers())
    before = carried(entry)
    for grad in (False, True):
        with torch.set_grad_enabled(grad), pytest.raises(RuntimeError) as refused:
            call()
        message = str(refused.value)
        assert message.startswith(f"{type(entry).__name__} holds tensors made under torch.inference_mode()")
        assert "call it under torch.inference_mode(), or copy, load or convert" in message
        name = re.search(r"such as '([^']+)'", message).group(1)
        assert named[name].is_inference()
        assert_same(carried(entry), before)


@pytest.mark.parametrize("way", INFERENCE_WAYS)
def test_outside_inference_mode_such_a_model_is_refused_before_any_write(trained, way, capsys):
    served = made(trained, way, under_inference=True)
    ids = token_ids(2, 5, seed=10)
    assert_refused_unchanged(lambda: served(ids, labels=ids), served)
    # Refused, it still serves under inference mode.
    assert_served_alike(served, made(trained, way, under_inference=False), calls=1)
    capsys.readouterr()


def test_a_language_model_converted_under_inference_mode_holds_ordinary_tensors(trained, capsys):
    served = made(trained, "to float64", under_inference=True)
    assert not any(t.is_inference() for t in served.state_dict().values())
    assert not any(m.sigma_prev.is_inference() for m in served.modules() if "sigma_prev" in m._buffers)
    assert served.lm_head.weight is served.embed_tokens.weight
    # It serves under inference mode and under no_grad alike, and trains.
    assert_served_alike(served, made(trained, "to float64", under_inference=False))
    ids = token_ids(2, 5, seed=10)
    served(ids, labels=ids)["loss"].backward()
    assert all(p.grad is not None for p in served.core.parameters() if p.requires_grad)
    capsys.readouterr()


def test_the_module_machinery_still_takes_such_a_model(trained, capsys):
    # Switching modes, printing, converting and copying do not update it: they run outside
    # inference mode too, and a copy made there holds ordinary tensors and trains.
    with torch.inference_mode():
        served = copy.deepcopy(trained)
    served.eval()
    served.train()
    repr(served)
    save_and_load(served)
    served.float()
    plain = copy.deepcopy(served)
    assert not any(t.is_inference() for t in plain.state_dict().values())
    ids = token_ids(2, 5, seed=10)
    plain(ids, labels=ids)["loss"].backward()
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# Other entries: a block, a core, an integrator, a split engine, a fortress memory's method


def block():
    made_block = make_block(width=8)
    add_engram(made_block.fortress)
    return made_block


X = torch.randn(2, 5, 8, generator=torch.Generator().manual_seed(4))
ENGINE_CONFIG = dict(d_model=8, d_state=8, n_layers=1)

# name -> (build, a call on an input like X)
ENTRIES = {
    "block": (block, lambda m, x=X: m.forward_with_diagnostics(x, return_diagnostics=True)[0]),
    "promoting block": (promoting_block,
                        lambda m, x=X: m.forward_with_diagnostics(x[..., :4],
                                                                  {"current_training_loss": torch.tensor(2.0)},
                                                                  True)[0]),
    "core": (make_core, lambda m, x=X: m(x)[0]),
    "integrator": (lambda: se.ListeningIntegratorV2(se.TevUnifiedConfig(**ENGINE_CONFIG)),
                   lambda m, x=X: m(x, torch.sigmoid(x))),
    "split engine": (lambda: se.WarEngineTevZOZU_V32(se.TevUnifiedConfig(**ENGINE_CONFIG)), lambda m, x=X: m(x)),
    "fortress": (lambda: block().fortress,
                 lambda m, x=X: (m.forward_step(), m.update_surprisal_stats(torch.tensor(1.5)))[1][0]),
}


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_every_entry_follows_the_same_rule(entry, capsys):
    build, call = ENTRIES[entry]
    torch.manual_seed(0)
    original = build()
    reference = copy.deepcopy(original)
    with torch.inference_mode():
        served = copy.deepcopy(original)
    for _ in range(2):
        with torch.no_grad():
            expected = call(reference)
        with torch.inference_mode():
            result = call(served)
        torch.testing.assert_close(result, expected, rtol=0, atol=0)
    assert_same(carried(served), carried(reference))
    assert_refused_unchanged(lambda: call(served), served)
    capsys.readouterr()


def test_threads_serve_such_a_model_beside_an_ordinary_one(capsys):
    # Each thread's calls follow their own model: the copy's calls keep inference mode on while the
    # ordinary model's calls, running at the same time, turn it off and keep ordinary tensors.
    torch.manual_seed(0)
    model = km.create_kestrel_model(vocab_size=VOCAB, d_model=32, d_state=32, n_layers=2, morva_variant="fu")
    with torch.inference_mode():
        served = copy.deepcopy(model)
    ordinary, reference = copy.deepcopy(model), copy.deepcopy(model)
    ids = token_ids(4, 256)
    calls = 12
    with torch.no_grad():
        expected = [reference(ids)["logits"] for _ in range(calls)]
    results = {}

    def serve_(name, m):
        try:
            with torch.inference_mode():
                results[name] = [m(ids)["logits"] for _ in range(calls)]
        except Exception as e:  # noqa: BLE001 (shown in the assertion below)
            results[name] = e

    threads = [threading.Thread(target=serve_, args=a) for a in (("served", served), ("ordinary", ordinary))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name in ("served", "ordinary"):
        assert isinstance(results[name], list), results[name]
        for logits, expected_logits in zip(results[name], expected):
            torch.testing.assert_close(logits, expected_logits, rtol=0, atol=0)
    assert not any(t.is_inference() for t in ordinary.state_dict().values())
    assert not any(m.sigma_prev.is_inference() for m in ordinary.modules() if "sigma_prev" in m._buffers)
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# Conversions of such a model


def unusable(module):
    """The names of the module's tensors that torch can use neither inside inference mode nor
    outside it: no inference tensor, yet without a version counter."""
    names = []
    for name, t in [*module.named_parameters(), *module.named_buffers()]:
        if not t.is_inference():
            try:
                t._version
            except RuntimeError:
                names.append(name)
    return names


CONVERSIONS = {
    "double": lambda m: m.double(),
    "to float64": lambda m: m.to(torch.float64),
    "double then float": lambda m: m.double().float(),
}


def converted(source, make, conversion, inside):
    """`make(source)` under inference mode, then the conversion inside or outside it."""
    with torch.inference_mode():
        made_ = make(source)
    with torch.inference_mode(inside):
        return CONVERSIONS[conversion](made_)


def assert_ordinary(module):
    assert unusable(module) == []
    assert [n for n, t in [*module.named_parameters(), *module.named_buffers()] if t.is_inference()] == []


def train_step(model, loss):
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-2)
    loss.backward()
    optimiser.step()


@pytest.mark.parametrize("inside", [True, False], ids=["converted inside", "converted outside"])
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
@pytest.mark.parametrize("way", INFERENCE_WAYS)
def test_a_conversion_of_such_a_model_gives_ordinary_tensors(trained, way, conversion, inside, capsys):
    # torch converts a parameter in place; done outside inference mode to an inference tensor, that
    # left a tensor with no version counter, which every later call tripped over.
    served = converted(trained, WAYS[way], conversion, inside)
    reference = CONVERSIONS[conversion](copy.deepcopy(trained))
    assert_ordinary(served)
    assert served.lm_head.weight is served.embed_tokens.weight
    assert_served_alike(served, reference, calls=2)
    # It trains as the model converted outside does.
    ids = token_ids(2, 5, seed=20)
    for model in (served, reference):
        train_step(model, model(ids, labels=ids)["loss"])
    for (name, p), q in zip(served.named_parameters(), reference.parameters()):
        torch.testing.assert_close(p, q, rtol=0, atol=0, msg=name)
    capsys.readouterr()


def split_integrator():
    return se.ListeningIntegratorV32(se.TevUnifiedConfig(**ENGINE_CONFIG))


def core_of(variant):
    def build():
        return km.create_kestrel_model(vocab_size=VOCAB, d_model=8, d_state=8, n_layers=2,
                                       morva_variant=variant).core
    return build


CONVERTED_ENTRIES = {
    **{name: ENTRIES[name] for name in ("block", "core", "integrator", "split engine", "fortress")},
    "split integrator": (split_integrator, ENTRIES["integrator"][1]),
    **{f"{variant} core": (core_of(variant), ENTRIES["core"][1]) for variant in ("lite", "fu", "fu-64")},
}


@pytest.mark.parametrize("inside", [True, False], ids=["converted inside", "converted outside"])
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
@pytest.mark.parametrize("entry", list(CONVERTED_ENTRIES))
def test_every_entry_converts_such_a_copy_into_one_torch_can_use(entry, conversion, inside, capsys):
    build, call = CONVERTED_ENTRIES[entry]
    torch.manual_seed(0)
    original = build()
    served = converted(original, copy.deepcopy, conversion, inside)
    reference = CONVERSIONS[conversion](copy.deepcopy(original))
    assert_ordinary(served)
    x = X.to(next(t.dtype for t in [*reference.parameters(), *reference.buffers()] if t.is_floating_point()))
    for _ in range(2):
        with torch.no_grad():
            expected = call(reference, x)
        with torch.inference_mode():
            result = call(served, x)
        torch.testing.assert_close(result, expected, rtol=0, atol=0)
    assert_same(carried(served), carried(reference))
    # Calls with grad and an optimiser step run, as on the module converted outside.
    for model in (served, reference):
        out = call(model, x)
        if isinstance(out, torch.Tensor) and out.requires_grad:
            train_step(model, out.pow(2).mean())
    assert_same(carried(served), carried(reference))
    capsys.readouterr()

