"""State carried from call to call, through the language model and the engines: a new batch size
starts new sequences, a non-finite batch or caller state leaves nothing behind that later batches
inherit, a call under inference mode keeps nothing that training could not use, and a call under
autocast keeps everything in the module's own dtype."""
import copy
import re
import warnings

import pytest
import torch

from silver_kestrel.architectures.heavy_core import split_engine as se
from block_support import add_engram, make_block
from kestrel_support import VOCAB, fortresses, km, small_config, token_ids

VARIANTS = ["heavy", "fu", "lite", "fu-64", "fu-64-bounded"]
Integrator = se.ListeningIntegratorV2


def language_model(variant, seed=0):
    torch.manual_seed(seed)
    return km.KestrelCausalLM(small_config(variant, n_layers=2))


def integrators(model):
    return [m for m in model.modules() if isinstance(m, Integrator)]


def train_step(model, B=8, T=6, seed=1):
    ids = token_ids(B, T, seed)
    optimiser = torch.optim.SGD(model.parameters(), lr=1e-2)
    out = model(ids, labels=ids)
    out["loss"].backward()
    optimiser.step()
    optimiser.zero_grad()


def reset_copy(model):
    """The model with every carried state replaced by the one-row zero start."""
    twin = copy.deepcopy(model)
    for integrator in integrators(twin):
        integrator.reset_sequence(decay_factor=0.0)
    return twin


# ---------------------------------------------------------------------------------------------
# A new batch size


@pytest.mark.parametrize("variant", VARIANTS)
def test_language_model_changes_batch_size(variant, capsys):
    model = language_model(variant)
    train_step(model, B=8)
    assert {tuple(i.sigma_prev.shape) for i in integrators(model)} == {(8, 8)}
    for B in (3, 1):
        ids = token_ids(B, 5, seed=10 + B)
        expected = reset_copy(model)(ids)["logits"]
        logits = model(ids)["logits"]
        assert logits.shape == (B, 5, VOCAB) and torch.isfinite(logits).all()
        # A batch of another size than the carried state starts as after reset_sequence(0.0).
        torch.testing.assert_close(logits, expected, rtol=0, atol=0)
        assert {tuple(i.sigma_prev.shape) for i in integrators(model)} == {(B, 8)}
    # A carried state of one row still broadcasts to any batch.
    ids = token_ids(8, 5, seed=30)
    expanded = copy.deepcopy(model)
    for integrator in integrators(expanded):
        integrator.set_state(integrator.sigma_prev.expand(8, -1).clone())
    torch.testing.assert_close(model(ids)["logits"], expanded(ids)["logits"], rtol=0, atol=0)
    assert not torch.equal(model(ids)["logits"], reset_copy(model)(ids)["logits"])
    capsys.readouterr()


def test_integrator_starts_afresh_for_another_batch_size():
    config = se.TevUnifiedConfig(d_model=4, d_state=3, n_layers=1)
    torch.manual_seed(0)
    integrator, fresh = Integrator(config), Integrator(config)
    fresh.load_state_dict(integrator.state_dict())
    g = torch.Generator().manual_seed(2)
    integrator(torch.randn(8, 4, 3, generator=g), torch.rand(8, 4, 3, generator=g))
    delta, gate = torch.randn(3, 4, 3, generator=g), torch.rand(3, 4, 3, generator=g)
    assert torch.equal(integrator(delta, gate), fresh(delta, gate))
    # The same batch size continues the carried state.
    assert torch.equal(copy.deepcopy(integrator).forward_with_diagnostics(delta, gate, {})[0],
                       integrator.forward_with_diagnostics(delta, gate, {"sigma_prev": integrator.sigma_prev})[0])
    # A state given by the caller is the caller's: a wrong batch size is refused, nothing changes.
    before = integrator.sigma_prev.clone()
    with pytest.raises(RuntimeError, match="start must be"):
        integrator.forward_with_diagnostics(delta[:2], gate[:2], {"sigma_prev": torch.zeros(3, 3)})
    assert torch.equal(integrator.sigma_prev, before)


def test_split_engines_start_afresh_for_another_batch_size():
    config = se.TevUnifiedConfig(d_model=4, d_state=6, n_layers=1)
    torch.manual_seed(0)
    war = se.WarEngineTevZOZU_V32(config)
    war(torch.randn(8, 3, 4))
    x = torch.randn(3, 3, 4)
    twin = copy.deepcopy(war)
    twin.integrator.reset_sequence(decay_factor=0.0)
    torch.testing.assert_close(war(x), twin(x), rtol=0, atol=0)
    torch.testing.assert_close(war.forward_with_diagnostics(x[:1])[0], twin.forward_with_diagnostics(x[:1])[0],
                               rtol=0, atol=0)

    siege = se.create_inference_model_v32(war)
    siege(torch.randn(8, 3, 4))
    assert siege.get_state().shape == (8, 6)
    assert siege(x).shape == (3, 3, 4)
    token = torch.randn(2, 1, 4)
    fresh = copy.deepcopy(siege)
    fresh.reset_sequence()
    assert torch.equal(siege.step(token), fresh.step(token))
    assert siege.get_state().shape == (2, 6)


# ---------------------------------------------------------------------------------------------
# A non-finite batch


def all_buffers(model):
    state = {k: v.clone() for k, v in model.state_dict().items()}
    for name, module in model.named_modules():
        if isinstance(module, Integrator):
            state[name + ".sigma_prev"] = module.sigma_prev.clone()
    return state


def poisoned_call(model, where):
    """One call whose embeddings hold a NaN: in every position ('whole') or in one ('one')."""
    weight = model.embed_tokens.weight
    saved = weight.detach().clone()
    with torch.no_grad():
        weight[3, 0] = float("nan")
    ids = torch.full((2, 6), 3) if where == "whole" else token_ids(2, 6, seed=4).clamp(max=2).index_fill(1, torch.tensor([4]), 3)
    assert not torch.isfinite(model(ids)["logits"]).all()
    with torch.no_grad():
        weight.copy_(saved)


# What a wholly non-finite call still changes: it counts as a step, breaks the stability and calm
# streaks, and records that its disagreement was not finite.
COUNTED = ("global_step", "stable_steps", "stable_streak", "calm_streak")


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_nan_batch_is_skipped_by_every_statistic(variant, capsys):
    model = language_model(variant)
    clean = token_ids(2, 6, seed=5)
    for seed in (1, 2):
        model(token_ids(2, 6, seed=seed))
    twin = copy.deepcopy(model)
    poisoned_call(model, "whole")
    logits = model(clean)["logits"]
    assert torch.isfinite(logits).all()
    # Logits equal, exactly, those of the model that never saw the NaN batch.
    torch.testing.assert_close(logits, twin(clean)["logits"], rtol=0, atol=0)
    mine, theirs = all_buffers(model), all_buffers(twin)
    for key in mine:
        if key.endswith(COUNTED):
            continue
        torch.testing.assert_close(mine[key], theirs[key], rtol=0, atol=0, equal_nan=False, msg=key)
    steps = {k: (mine[k].item(), theirs[k].item()) for k in mine if k.endswith("global_step")}
    # Each block call counts a step, the NaN call's included (three calls for the twin).
    assert steps and all(a == b + b // 3 for a, b in steps.values())
    capsys.readouterr()


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_nan_in_one_position_does_not_poison_later_batches(variant, capsys):
    model = language_model(variant)
    model(token_ids(2, 6, seed=1))
    poisoned_call(model, "one")
    for seed in (5, 6):
        assert torch.isfinite(model(token_ids(2, 6, seed=seed))["logits"]).all()
    bad = [k for k, v in all_buffers(model).items() if v.is_floating_point() and not torch.isfinite(v).all()]
    assert bad == []
    capsys.readouterr()


def test_non_finite_chunk_leaves_the_engines_state():
    config = se.TevUnifiedConfig(d_model=4, d_state=6, n_layers=1)
    torch.manual_seed(0)
    war = se.WarEngineTevZOZU_V32(config)
    war(torch.randn(2, 3, 4))
    twin = copy.deepcopy(war)
    bad = torch.randn(2, 3, 4)
    bad[1, 2, 0] = float("inf")
    war(bad)
    # The finite row carries on; the broken row keeps the state it started from.
    assert torch.isfinite(war.integrator.sigma_prev).all()
    assert torch.equal(war.integrator.sigma_prev[1], twin.integrator.sigma_prev[1])
    assert not torch.equal(war.integrator.sigma_prev[0], twin.integrator.sigma_prev[0])
    assert torch.equal(war.state_variance_ema, twin.state_variance_ema)
    x = torch.randn(2, 3, 4)
    assert torch.isfinite(war(x)).all()


# ---------------------------------------------------------------------------------------------
# A carried state fed back through the gate


@pytest.mark.parametrize("variant", ["heavy", "fu", "lite"])
def test_one_batch_repeated_trains_without_the_carried_state_running_away(variant, capsys):
    # Each call's gate reads the state change against the state the last call carried on. Before
    # a carried row was held to the length of its inputs, this run's carried states reached about
    # 2e3 (fu), 1e8 (lite) and 7e10 (heavy, whose loss turned non-finite at step 202); fu's loss
    # stayed near 4.5 and lite's climbed to 1e5.
    torch.manual_seed(0)
    model = km.create_kestrel_model(vocab_size=256, d_model=16, d_state=16, n_layers=2, cross_attn_mode="linear",
                                    morva_variant=variant)
    optimiser = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-3)
    ids = torch.randint(0, 256, (8, 16), generator=torch.Generator().manual_seed(1))
    for step in range(250):
        optimiser.zero_grad(set_to_none=True)
        loss = model(ids, labels=ids)["loss"]
        loss.backward()
        optimiser.step()
        assert torch.isfinite(loss), step
    assert loss.item() < 2.0  # it learnt the batch (uniform guess: 5.55)
    assert all(torch.isfinite(p).all() for p in model.parameters())
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# A call under inference mode


def kept_tensors(model):
    """Every tensor a model keeps from call to call: buffers (the carried states among them),
    parameters, engram bases and each fortress's joint basis and coefficients."""
    kept = [("buffer " + n, t) for n, t in model.named_buffers()]
    kept += [("parameter " + n, p) for n, p in model.named_parameters()]
    for name, module in model.named_modules():
        for i, entry in enumerate(getattr(module, "engram_stack", [])):
            kept.append((f"{name} engram {i}", entry[0]))
        for attr in ("E_joint", "alpha_vector"):
            value = getattr(module, attr, None)
            if isinstance(value, torch.Tensor):
                kept.append((f"{name}.{attr}", value))
    return kept


def with_engrams(model):
    for module in model.modules():
        if hasattr(module, "engram_stack"):
            add_engram(module)
    return model


def layered_model():
    torch.manual_seed(0)
    return km.KestrelCausalLMLayered(small_config("fu-64", n_layers=2))


@pytest.mark.parametrize("build", [lambda v=v: language_model(v) for v in VARIANTS] + [layered_model],
                         ids=VARIANTS + ["layered"])
def test_training_goes_on_after_an_evaluation_under_inference_mode(build, capsys):
    model = with_engrams(build())
    ids = token_ids(8, 6)
    model(ids, labels=ids)["loss"].backward()
    with torch.inference_mode():
        evaluated = model(ids, labels=ids)
    assert torch.isfinite(evaluated["loss"])
    # The evaluation ran as under no_grad: the statistics moved, nothing kept is an inference tensor.
    assert [name for name, t in kept_tensors(model) if t.is_inference()] == []
    model(ids, labels=ids)["loss"].backward()
    capsys.readouterr()


def test_a_promotion_under_inference_mode_keeps_ordinary_tensors():
    fortress = make_block(width=8).fortress
    with torch.inference_mode():
        basis = torch.linalg.qr(torch.randn(8, 4))[0]
        fortress._promote_candidate({"E_new": basis, "remaining_rank": 2, "quality": 0.9}, "cosmic_surprisal")
        fortress._update_joint_basis()
    assert len(fortress.engram_stack) == 1
    assert [name for name, t in kept_tensors(fortress) if t.is_inference()] == []


def test_the_split_engines_train_after_inference_mode():
    config = se.TevUnifiedConfig(d_model=4, d_state=6, n_layers=1)
    torch.manual_seed(0)
    war = se.WarEngineTevZOZU_V32(config)
    x = torch.randn(2, 3, 4)
    with torch.inference_mode():
        war(x)
        war.forward_with_diagnostics(x)
    assert not war.integrator.sigma_prev.is_inference()
    war(x).sum().backward()
    siege = se.create_inference_model_v32(war)
    with torch.inference_mode():
        siege(x)
        siege.step(x[:, :1])
    assert not siege.get_state().is_inference()


# ---------------------------------------------------------------------------------------------
# A start state given by the caller


def caller_state_cases():
    """(name, stateful module, its call with a state dict): a block, the three cores, the V32 engine."""
    config = se.TevUnifiedConfig(d_model=8, d_state=8, n_layers=1)
    torch.manual_seed(0)
    cases = [("block", make_block(width=8), lambda m, x, s: m.forward_with_diagnostics(x, s)[0]),
             ("V32 engine", se.WarEngineTevZOZU_V32(config), lambda m, x, s: m.forward_with_diagnostics(x, s)[0])]
    for variant in ("heavy", "lite", "fu"):
        cases.append((variant + " core", language_model(variant).core, lambda m, x, s: m(x, s)[0]))
    return cases


@pytest.mark.parametrize("case", range(5), ids=[c[0] for c in caller_state_cases()])
def test_a_non_finite_caller_state_is_not_carried_on(case, capsys):
    _, module, call = caller_state_cases()[case]
    x = torch.randn(2, 5, 8, generator=torch.Generator().manual_seed(3))
    call(module, x, None)
    call(module, x, {"sigma_prev": torch.full((2, 8), float("nan"))})
    # That call's output may be NaN; what it leaves behind may not.
    assert all(torch.isfinite(m.sigma_prev).all() for m in module.modules() if isinstance(m, Integrator))
    assert torch.isfinite(call(module, x, None)).all()
    capsys.readouterr()


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16])
@pytest.mark.parametrize("case", range(5), ids=[c[0] for c in caller_state_cases()])
def test_a_caller_state_of_another_precision_is_taken_in_the_modules_dtype(case, dtype, capsys):
    _, module, call = caller_state_cases()[case]
    x = torch.randn(2, 5, 8, generator=torch.Generator().manual_seed(3))
    start = torch.randn(2, 8, generator=torch.Generator().manual_seed(4)).to(dtype)
    twin = copy.deepcopy(module)
    y = call(module, x, {"sigma_prev": start})
    torch.testing.assert_close(y, call(twin, x, {"sigma_prev": start.float()}), rtol=0, atol=0)
    assert y.dtype == torch.float32
    assert all(m.sigma_prev.dtype == torch.float32 for m in module.modules() if isinstance(m, Integrator))
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# A call under autocast


def cpu_autocast(dtype):
    """CPU autocast in `dtype`; a dtype this torch's CPU autocast does not take skips the test."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the warning that comes before the refusal
            with torch.autocast("cpu", dtype=dtype):
                pass
    except RuntimeError as error:
        pytest.skip(f"CPU autocast does not take {dtype}: {error}")
    return torch.autocast("cpu", dtype=dtype)


def lm_case(build):
    ids = token_ids(4, 6)
    return (lambda: with_engrams(build()), lambda m: m(ids, labels=ids)["loss"].backward(),
            lambda m: m(ids, labels=ids)["loss"])


def war_engine():
    torch.manual_seed(0)
    return se.WarEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=8, d_state=8, n_layers=1))


def siege_engine():
    return se.create_inference_model_v32(war_engine())


ENGINE_X = torch.randn(2, 5, 8, generator=torch.Generator().manual_seed(5))

# name -> (build, a training step, a call whose result must be finite): the language models with
# engrams (their joint bases are rebuilt in the step) and the split engines.
AUTOCAST_CASES = {
    **{v: lm_case(lambda v=v: language_model(v)) for v in VARIANTS},
    "layered": lm_case(layered_model),
    "V32 war engine": (war_engine,
                       lambda m: (m(ENGINE_X).float().sum() + m.forward_with_diagnostics(ENGINE_X, None, True)[0]
                                  .float().sum()).backward(),
                       lambda m: m.forward_with_diagnostics(ENGINE_X, None, True)[0]),
    "V32 siege engine": (siege_engine, lambda m: (m(ENGINE_X), m.step(ENGINE_X[:, :1])),
                         lambda m: torch.cat([m(ENGINE_X)[:, -1], m.step(ENGINE_X[:, :1])])),
}


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bfloat16", "float16"])
@pytest.mark.parametrize("case", list(AUTOCAST_CASES))
def test_a_step_under_autocast_keeps_every_tensor_in_the_modules_dtype(case, dtype, capsys):
    build, step, evaluate = AUTOCAST_CASES[case]
    model = build()
    before = {name: t.dtype for name, t in kept_tensors(model)}
    with cpu_autocast(dtype):
        step(model)
    # Carried states, statistics, engram bases and joint bases: as before, or, made in the step,
    # in the model's float32.
    changed = {name: t.dtype for name, t in kept_tensors(model) if t.dtype != before.get(name, torch.float32)}
    assert changed == {}
    assert {i.sigma_prev.dtype for i in integrators(model)} == {torch.float32}
    # The evaluation in float32 that follows training under autocast.
    with torch.no_grad():
        assert torch.isfinite(evaluate(model)).all()
    capsys.readouterr()


def left_in_bfloat16(model):
    """The model as a step under autocast used to leave it: every carried state in bfloat16."""
    for integrator in integrators(model):
        integrator.sigma_prev = integrator.sigma_prev.bfloat16()
    return model


# The siege engine takes a carried state of any floating dtype in float32: it has nothing to refuse.
@pytest.mark.parametrize("case", [name for name in AUTOCAST_CASES if name != "V32 siege engine"])
def test_a_float32_call_refuses_a_carried_state_of_another_dtype_and_changes_nothing(case, capsys):
    build, step, evaluate = AUTOCAST_CASES[case]
    model = build()
    step(model)
    left_in_bfloat16(model)
    before = all_buffers(model)
    refusal = r"carried state sigma_prev is BFloat16 .* outside autocast"
    with torch.no_grad(), pytest.raises(RuntimeError, match=refusal):
        evaluate(model)
    after = all_buffers(model)
    assert list(after) == list(before)
    assert [k for k in before if not torch.equal(after[k], before[k])] == []  # global_step among them
    # Under autocast such a state still serves; converted with the model, it serves in float32.
    with torch.no_grad(), torch.autocast("cpu", dtype=torch.bfloat16):
        evaluate(model)
    model.float()
    with torch.no_grad():
        assert torch.isfinite(evaluate(model)).all()
    capsys.readouterr()


@pytest.mark.parametrize("variant", VARIANTS + ["layered"])
def test_training_under_autocast_tracks_float32(variant, capsys):
    model = layered_model() if variant == "layered" else language_model(variant)
    twin = copy.deepcopy(model)
    gaps = []
    for seed in range(20):
        ids = token_ids(4, 8, seed)
        losses = []
        for m, enabled in ((model, False), (twin, True)):
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=enabled):
                loss = m(ids, labels=ids)["loss"]
            loss.backward()
            with torch.no_grad():
                for p in m.parameters():
                    if p.grad is not None:
                        p -= 1e-2 * p.grad
                        p.grad = None
            losses.append(loss.item())
        gaps.append(abs(losses[0] - losses[1]))
    assert max(gaps) < 0.05
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# Empty-device initialisation: built on the meta device, given memory by to_empty, then loaded
# from a state dict. A meta tensor holds no values, so nothing is carried over from one: the
# carried states start from zero and the engram lists from empty, as in a new model, and the state
# dict restores the rest.


def siege_engine_alone():
    torch.manual_seed(0)
    return se.InferenceEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=8, d_state=8, n_layers=1))


def lm_calls(model):
    return [model(token_ids(4, 6, seed))["logits"] for seed in (3, 4)]


def war_engine_calls(model):
    return [model.forward_with_diagnostics(ENGINE_X, None, True)[0] for _ in range(2)]


def siege_engine_calls(model):
    return [model(ENGINE_X), model.step(ENGINE_X[:, :1])]


# name -> (build, calls whose outputs depend on the carried state)
EMPTY_DEVICE_CASES = {
    **{v: (lambda v=v: language_model(v), lm_calls) for v in VARIANTS},
    "layered": (layered_model, lm_calls),
    "V32 war engine": (war_engine, war_engine_calls),
    "V32 siege engine": (siege_engine_alone, siege_engine_calls),
}


def built_on_meta(build, how):
    if how == "device context":
        if not hasattr(torch.device("meta"), "__enter__"):
            pytest.skip("torch.device is a context manager from torch 2.0 on")
        with torch.device("meta"):
            return build()
    return build().to("meta")


def given_memory(model, how):
    if how == "wrapped":
        # A parent converts its children through their _apply, not their to_empty.
        torch.nn.ModuleDict({"model": model}).to_empty(device="cpu")
    else:
        model.to_empty(device="cpu")
    return model


def trained_state_dict(case):
    build, calls = EMPTY_DEVICE_CASES[case]
    model = build()
    with torch.no_grad():
        for p in model.parameters():
            p.add_(0.01 * torch.randn_like(p))
    calls(model)  # moves the statistics the state dict holds
    return model.state_dict()


@pytest.mark.parametrize("how", ["to meta", "wrapped", "device context"])
@pytest.mark.parametrize("case", list(EMPTY_DEVICE_CASES))
def test_a_model_given_memory_by_to_empty_starts_as_a_new_one(case, how, capsys):
    build, calls = EMPTY_DEVICE_CASES[case]
    state = trained_state_dict(case)
    reference = build()
    reference.load_state_dict(state)
    model = given_memory(built_on_meta(build, how), how)
    assert {t.device.type for t in list(model.parameters()) + list(model.buffers())} == {"cpu"}
    for integrator in integrators(model):
        torch.testing.assert_close(integrator.sigma_prev, torch.zeros(1, 8), rtol=0, atol=0)
    model.load_state_dict(state)
    for got, expected in zip(calls(model), calls(reference)):
        torch.testing.assert_close(got, expected, rtol=0, atol=0)
    torch.testing.assert_close(dict(model.state_dict()), dict(reference.state_dict()), rtol=0, atol=0)
    capsys.readouterr()


@pytest.mark.parametrize("variant", VARIANTS + ["layered"])
def test_engrams_taken_to_the_meta_device_are_not_kept_by_to_empty(variant, capsys):
    build = layered_model if variant == "layered" else lambda: language_model(variant)
    model = with_engrams(build())
    train_step(model)
    state = model.state_dict()
    model.to("meta")
    # On the meta device the engrams and joint bases stay, as shapes without values.
    for fortress in fortresses(model):
        assert [entry[0].device.type for entry in fortress.engram_stack] == ["meta"]
        assert fortress.E_joint.is_meta and fortress.alpha_vector.is_meta
    model.to_empty(device="cpu")
    for fortress in fortresses(model):
        assert fortress.engram_stack == [] and fortress.E_joint is None and fortress.alpha_vector is None
        assert fortress.joint_basis_dirty
    model.load_state_dict(state)
    reference = build()
    reference.load_state_dict(state)
    for got, expected in zip(lm_calls(model), lm_calls(reference)):
        torch.testing.assert_close(got, expected, rtol=0, atol=0)
    # The counters that described the dropped engrams are settled against the empty list.
    torch.testing.assert_close(dict(model.state_dict()), dict(reference.state_dict()), rtol=0, atol=0)
    capsys.readouterr()


# The output head shares the embedding's weight. torch's conversions make a new parameter per
# module wherever they cannot convert in place (off or onto the meta device, or with
# torch.__future__.set_overwrite_module_params_on_conversion(True)); the language models hold one
# shared matrix again afterwards, unless the host gave the head a weight of its own.
TIED_CASES = {**{v: (lambda v=v: language_model(v)) for v in VARIANTS}, "layered": layered_model}
CONVERSIONS = ["to meta", "wrapped", "overwrite on conversion", "device context"]


def built_for(build, how):
    return built_on_meta(build, how) if how == "device context" else build()


def converted(model, how):
    """The model through the conversion `how` (to_empty ones leave the values uninitialised)."""
    if how == "overwrite on conversion":
        overwrite = torch.__future__.get_overwrite_module_params_on_conversion()
        torch.__future__.set_overwrite_module_params_on_conversion(True)
        try:
            model.double()
        finally:
            torch.__future__.set_overwrite_module_params_on_conversion(overwrite)
    elif how == "wrapped":
        torch.nn.ModuleDict({"model": model}).to("meta").to_empty(device="cpu")
    else:
        if how == "to meta":
            model.to("meta")
        model.to_empty(device="cpu")
    return model


def adamw_run(model, steps=4):
    torch.manual_seed(7)  # a promotion draws random numbers
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-2)
    losses = []
    for step in range(steps):
        ids = token_ids(4, 6, seed=20 + step)
        loss = model(ids, labels=ids)["loss"]
        loss.backward()
        optimiser.step()
        optimiser.zero_grad()
        losses.append(loss.item())
    return losses


@pytest.mark.parametrize("how", CONVERSIONS)
@pytest.mark.parametrize("case", list(TIED_CASES))
def test_the_head_stays_tied_to_the_embedding_through_a_conversion(case, how, capsys):
    build = TIED_CASES[case]
    state = trained_state_dict(case)
    reference = build()
    if how == "overwrite on conversion":
        reference.double()
    reference.load_state_dict(state)
    model = converted(built_for(build, how), how)
    assert model.lm_head.weight is model.embed_tokens.weight
    assert len(list(model.parameters())) == len(list(reference.parameters()))
    model.load_state_dict(state)
    assert adamw_run(model) == adamw_run(reference)
    assert model.lm_head.weight is model.embed_tokens.weight
    torch.testing.assert_close(dict(model.named_parameters()), dict(reference.named_parameters()), rtol=0, atol=0)
    torch.testing.assert_close(dict(model.state_dict()), dict(reference.state_dict()), rtol=0, atol=0)
    capsys.readouterr()


@pytest.mark.parametrize("how", CONVERSIONS)
@pytest.mark.parametrize("case", ["fu", "layered"])
def test_a_head_given_its_own_weight_stays_untied_through_a_conversion(case, how, capsys):
    build = TIED_CASES[case]
    untied = build()
    untied.lm_head.weight = torch.nn.Parameter(torch.randn_like(untied.embed_tokens.weight))
    state = untied.state_dict()
    model = built_for(build, how)
    model.lm_head.weight = torch.nn.Parameter(torch.empty_like(model.embed_tokens.weight))
    model = converted(model, how)
    assert model.lm_head.weight is not model.embed_tokens.weight
    assert len(list(model.parameters())) == len(list(untied.parameters()))
    model.load_state_dict(state)
    torch.testing.assert_close(model.lm_head.weight.float(), state["lm_head.weight"], rtol=0, atol=0)
    torch.testing.assert_close(model.embed_tokens.weight.float(), state["embed_tokens.weight"], rtol=0, atol=0)
    capsys.readouterr()


def test_conversions_between_real_devices_and_dtypes_keep_the_carried_state(capsys):
    model = with_engrams(language_model("lite"))
    train_step(model)
    carried = [i.sigma_prev.clone() for i in integrators(model)]
    bases = [f.engram_stack[0][0].clone() for f in fortresses(model)]
    model.double().to("cpu").float()
    for integrator, before in zip(integrators(model), carried):
        assert integrator.sigma_prev.shape == (8, 8)
        torch.testing.assert_close(integrator.sigma_prev, before, rtol=0, atol=0)
    for fortress, before in zip(fortresses(model), bases):
        torch.testing.assert_close(fortress.engram_stack[0][0], before, rtol=0, atol=0)
    capsys.readouterr()


# ---------------------------------------------------------------------------------------------
# A traced call: the traced graph writes every carried state into the tensor the model holds, as
# a call hands it on, once a call of the traced batch size has given the states the batch's rows;
# a trace that could not (a state of other rows, a function that would take the states as
# constants) is refused before anything changes.


class Logits(torch.nn.Module):
    """What a deployment traces: a language model's logits."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, ids):
        return self.model(ids)["logits"]


def quiet_trace(module, example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracer's notes on the values read to the host
        return torch.jit.trace(module, example, check_trace=False)


def plain_values(model):
    """Every number a model keeps as a plain attribute (the heavy core's shock counters among them)
    and the length of every list it keeps (engram lists, boundary history)."""
    kept = {}
    for name, module in model.named_modules():
        for key, value in vars(module).items():
            if isinstance(value, (bool, int, float)):
                kept[name, key] = value
            elif isinstance(value, list):
                kept[name, key] = len(value)
    return kept


def assert_trace_follows(model, calls):
    """Traced after one call at the batch size, the model's logits follow an eager copy taken
    then for `calls` calls, and the traced graph writes the carried states the model holds."""
    wrapper = Logits(model)
    ids = token_ids(4, 6)
    wrapper(ids)  # every carried state takes the batch's rows
    twin = copy.deepcopy(wrapper)
    held = [i.sigma_prev for i in integrators(model)]
    traced = quiet_trace(wrapper, ids)
    twin(ids)  # the call the trace made
    for seed in range(10, 10 + calls):
        ids = token_ids(4, 6, seed)
        torch.testing.assert_close(traced(ids), twin(ids), rtol=0, atol=1e-6)
        for integrator, copied, tensor in zip(integrators(model), integrators(twin), held):
            assert integrator.sigma_prev is tensor  # the traced graph writes the tensor the model holds
            torch.testing.assert_close(integrator.sigma_prev, copied.sigma_prev, rtol=0, atol=1e-6)


@pytest.mark.parametrize("grad", [False, True], ids=["frozen", "with grad"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_a_traced_model_carries_its_state_from_call_to_call(variant, grad, capsys):
    assert_trace_follows(language_model(variant).eval().requires_grad_(grad), calls=5)
    capsys.readouterr()


# A trace fixes what the heavy and lite cores decide on the host and route by (the heavy core's shock
# control, the surprisal both feed their slow fortress), so their traced logits drift from the
# model's as its statistics move: tracing them warns, every trace, where a user sees it; fu and the
# stacks follow the model exactly and do not warn.


def traced_as_a_user_sees_it(module, example):
    """torch.jit.trace under a user's warning filters (Python's default action and torch's own
    filter, which drops tracer warnings placed in torch's modules): the trace and the tracer
    warnings shown."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()
        torch.jit.TracerWarning.ignore_lib_warnings()
        traced = torch.jit.trace(module, example, check_trace=False)
    return traced, [w for w in caught if issubclass(w.category, torch.jit.TracerWarning)]


# variant -> what its warning names: the core, its own host decisions, the fortresses', the drift
TRACE_FIXES = {
    "heavy": [r"^ZuravMorvaV8_2H traced: the trace fixes", r"shock control \(the counters shock_cooldown and "
              r"active_shock_freeze", "friction_drop_z", "surprisal_score fed to the slow fortress's pressure",
              "accumulates covariance or promotes an engram", r"outputs drift from the model's"],
    "lite": [r"^ZuravMorvaV8_2 traced: the trace fixes", "surprisal_score fed to the slow fortress's pressure",
             "accumulates covariance or promotes an engram", r"outputs drift from the model's"],
}


@pytest.mark.parametrize("variant, shared", [(v, False) for v in VARIANTS] + [("heavy", True)],
                         ids=VARIANTS + ["heavy, shared block"])
def test_tracing_warns_exactly_where_the_traced_model_drifts(variant, shared, capsys):
    torch.manual_seed(0)
    wrapper = Logits(km.KestrelCausalLM(small_config(variant, n_layers=2, shared_backbone=shared)).eval())
    ids = token_ids(4, 6)
    wrapper(ids)
    twin = copy.deepcopy(wrapper)
    for _ in range(2):  # each trace warns, not the process's first alone
        traced, caught = traced_as_a_user_sees_it(wrapper, ids)
        fixes = [str(w.message) for w in caught if "the trace fixes" in str(w.message)]
        if variant not in TRACE_FIXES:
            assert fixes == []
        else:
            assert len(fixes) == 1, fixes
            for phrase in TRACE_FIXES[variant]:
                assert re.search(phrase, fixes[0]), (phrase, fixes[0])
        twin(ids)  # the call the trace made
    # The second trace goes on from the first's carried states; the twin made both tracing calls.
    drift = max((traced(token_ids(4, 6, seed)) - twin(token_ids(4, 6, seed))).abs().max().item()
                for seed in range(10, 50))
    if variant in TRACE_FIXES:
        assert drift > 1e-5  # untrained, at width 8: 6e-5 to 3e-4 within 40 calls
    else:
        assert drift <= 1e-6  # exactly equal here; the tolerance of the carrying tests
    capsys.readouterr()


def reset(model):
    model(token_ids(4, 6))
    for integrator in integrators(model):
        integrator.reset_sequence(decay_factor=0.0)
    return Logits(model)


def in_a_function(model):
    model.requires_grad_(False)  # a function's trace takes the parameters as constants too
    model(token_ids(4, 6))
    return lambda ids: model(ids)["logits"]


# how -> (what is traced, given the model; the refusal)
REFUSED_TRACES = {
    "new model": (Logits, r"in the batch's shape, 4 rows, where it has shape \[1, 8\]: make one call with a "
                          r"batch of 4 before tracing"),
    "after a reset": (reset, r"in the batch's shape, 4 rows, where it has shape \[1, 8\]: make one call with a "
                             r"batch of 4 before tracing"),
    "a function calling the model": (in_a_function, r"where the trace would take it as a constant: trace the "
                                                    r"module that holds it"),
}


@pytest.mark.parametrize("how", list(REFUSED_TRACES))
@pytest.mark.parametrize("variant", VARIANTS + ["layered"])
def test_a_trace_that_could_not_carry_the_state_is_refused_and_changes_nothing(variant, how, capsys):
    model = (layered_model() if variant == "layered" else language_model(variant)).eval()
    make, refusal = REFUSED_TRACES[how]
    traced = make(model)
    held = [i.sigma_prev for i in integrators(model)]
    before, plain = all_buffers(model), plain_values(model)
    with pytest.raises(RuntimeError, match=refusal):
        torch.jit.trace(traced, token_ids(4, 6, seed=2), check_trace=False)
    assert [i.sigma_prev for i in integrators(model)] == held
    torch.testing.assert_close(all_buffers(model), before, rtol=0, atol=0)
    assert plain_values(model) == plain
    capsys.readouterr()


# A traced model with grad: gradients flow through the traced graph as through the eager model;
# a call that would project its gradient out of the engrams' subspaces (a hook on the call's state,
# which a traced graph does not hold) is refused while tracing, before anything changes.


def gradients(model):
    return {name: None if p.grad is None else p.grad.clone() for name, p in model.named_parameters()}


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_traced_model_with_grad_gives_the_eager_gradients(variant, capsys):
    model = language_model(variant).eval()
    wrapper = Logits(model)
    ids = token_ids(4, 6)
    wrapper(ids)  # every carried state takes the batch's rows
    twin = copy.deepcopy(wrapper)
    traced = quiet_trace(wrapper, ids)
    twin(ids)  # the call the trace made
    weights = torch.randn(4, 6, VOCAB, generator=torch.Generator().manual_seed(5))
    for seed in range(20, 23):
        ids = token_ids(4, 6, seed)
        model.zero_grad(set_to_none=True)
        twin.zero_grad(set_to_none=True)
        (traced(ids) * weights).sum().backward()
        (twin(ids) * weights).sum().backward()
        got, expected = gradients(model), gradients(twin.model)
        assert {n for n, g in got.items() if g is None} == {n for n, g in expected.items() if g is None}
        assert any(n.startswith("core.") and g is not None for n, g in expected.items())
        for name, grad in expected.items():
            if grad is not None:
                torch.testing.assert_close(got[name], grad, rtol=1e-5, atol=1e-6, msg=name)
    capsys.readouterr()


def engram_lists(model):
    return [[(basis.clone(), k, quality, meta) for basis, k, quality, meta in f.engram_stack]
            for f in fortresses(model)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_tracing_a_call_that_projects_its_gradient_is_refused_and_changes_nothing(variant, capsys):
    model = with_engrams(language_model(variant)).eval()
    wrapper = Logits(model)
    wrapper(token_ids(4, 6))
    held = [i.sigma_prev for i in integrators(model)]
    before, plain, engrams = all_buffers(model), plain_values(model), engram_lists(model)
    with pytest.raises(RuntimeError, match=r"projection hooks of the fortress's engrams are not part of a traced "
                                           r"graph; trace under torch.no_grad\(\)"):
        torch.jit.trace(wrapper, token_ids(4, 6, seed=2), check_trace=False)
    assert [i.sigma_prev for i in integrators(model)] == held
    torch.testing.assert_close(all_buffers(model), before, rtol=0, atol=0)
    assert plain_values(model) == plain
    for now, then in zip(engram_lists(model), engrams):
        assert len(now) == len(then)
        for (basis, k, quality, meta), (basis0, k0, quality0, meta0) in zip(now, then):
            torch.testing.assert_close(basis, basis0, rtol=0, atol=0)
            assert (k, quality, meta) == (k0, quality0, meta0)
    capsys.readouterr()


@pytest.mark.parametrize("how", ["no_grad", "frozen"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_a_model_with_engrams_traced_without_a_gradient_carries_its_state(variant, how, capsys):
    model = with_engrams(language_model(variant)).eval()
    if how == "frozen":
        model.requires_grad_(False)  # grad mode stays on: no state requires grad, no hook
    with torch.set_grad_enabled(how != "no_grad"):
        assert_trace_follows(model, calls=3)
    capsys.readouterr()


class BlockCall(torch.nn.Module):
    def __init__(self, block):
        super().__init__()
        self.block = block

    def forward(self, x, start=None):
        return self.block.forward_with_diagnostics(x, None if start is None else {"sigma_prev": start})[0]


def only(*names):
    def setup(block):
        block.requires_grad_(False)
        for name in names:
            getattr(block, name).requires_grad_(True)  # a child or a parameter
    return setup


# case -> (what requires grad, given the block; the input requires grad; a start state requiring grad
# is given)
GRAD_SOURCES = {
    "every parameter": (lambda block: None, False, False),
    "frozen": (only(), False, False),
    "frozen, the input": (only(), True, False),
    "frozen, a given start state": (only(), False, True),
    "the output layer only": (only("output_proj"), False, False),
    "the input layer only": (only("input_proj"), False, False),
    "the integrator only": (only("integrator"), False, False),
    "the gate's layer only": (only("gate_train"), False, False),
    "the gain only": (only("surprisal_gain"), False, False),
}


@pytest.mark.parametrize("case", list(GRAD_SOURCES))
def test_a_traced_block_call_is_refused_exactly_when_its_call_would_project_its_gradient(case, capsys):
    """The refusal while tracing is the eager call's own decision to install the projection hook."""
    setup, input_grad, given = GRAD_SOURCES[case]
    block = make_block()
    add_engram(block.fortress)
    setup(block)
    call = BlockCall(block)
    inputs = lambda: (torch.randn(2, 3, 4, requires_grad=input_grad),) + (  # noqa: E731
        (torch.zeros(2, 4, requires_grad=True),) if given else ())
    call(*inputs())
    hooked = getattr(block, "_sigma_hook_handle") is not None
    before, plain = all_buffers(block), plain_values(block)
    try:
        quiet_trace(call, inputs())
        refused = False
    except RuntimeError as error:
        assert "projection hooks of the fortress's engrams are not part of a traced graph" in str(error)
        refused = True
        torch.testing.assert_close(all_buffers(block), before, rtol=0, atol=0)
        assert plain_values(block) == plain
    assert refused == hooked
    assert hooked == (case not in ("frozen", "the output layer only"))
    capsys.readouterr()


class IntegratorCalls(torch.nn.Module):
    """A traced module of an integrator's calls: a snapshot of the state, the call named by `case`,
    then a pass over the sequence."""

    def __init__(self, integrator, case):
        super().__init__()
        self.integrator, self.case = integrator, case

    def forward(self, delta, gate):
        integrator = self.integrator
        snapshot = integrator.get_state()
        if self.case == "reset":
            integrator.reset_sequence(decay_factor=0.0)
        elif self.case == "decayed reset":
            integrator.reset_sequence(decay_factor=0.5)
        elif self.case == "set_state":
            integrator.set_state(snapshot * 0.25 + 1.0)
        elif self.case == "step":
            integrator.step(gate[:, :1] * delta[:, :1], integrator.sigma_prev)
        elif self.case == "given start":
            return integrator.forward_with_diagnostics(delta, gate, {"sigma_prev": snapshot - 1.0})[0], snapshot
        return integrator(delta, gate), snapshot


@pytest.mark.parametrize("case", ["pass", "reset", "decayed reset", "set_state", "step", "given start"])
def test_a_traced_integrator_carries_its_state_through_every_call(case):
    torch.manual_seed(0)
    config = se.TevUnifiedConfig(d_model=4, d_state=4, n_layers=1)
    g = torch.Generator().manual_seed(3)
    sequence = lambda: (torch.randn(3, 5, 4, generator=g), torch.rand(3, 5, 4, generator=g))  # noqa: E731
    calls = IntegratorCalls(se.ListeningIntegratorV32(config), case)
    calls.integrator(*sequence())
    twin = copy.deepcopy(calls)
    example = sequence()
    traced = quiet_trace(calls, example)
    twin(*example)
    for _ in range(3):
        args = sequence()
        for out, expected in zip(traced(*args), twin(*args)):
            torch.testing.assert_close(out, expected, rtol=0, atol=1e-6)
        torch.testing.assert_close(calls.integrator.sigma_prev, twin.integrator.sigma_prev, rtol=0, atol=1e-6)
