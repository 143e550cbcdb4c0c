"""A refused call changes nothing: every input and setting is checked before the first write, in
the war engine block, the fortress memory's per-call methods, the split engines, the integrators
and the cores, whose later block, radar, pressure update or shock control must not refuse a call
after their first block has run; an empty batch is refused so at every entry point that takes a
batch, the language models and backbones included."""
import pytest
import torch

from silver_kestrel import kestrel_model as km
from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.heavy_core import split_engine as se
from silver_kestrel.architectures.fortress_core import fortress_core as fc
from silver_kestrel.architectures.lite_core import lite_core as lc
from block_support import add_engram, make_block, make_config


def snapshot(module):
    """The whole state dict, every carried state, every engram list and hook handle."""
    state = {k: v.clone() for k, v in module.state_dict().items()}
    for name, m in module.named_modules():
        if isinstance(m, se.ListeningIntegratorV2):
            state[name + ".sigma_prev"] = m.sigma_prev.clone()
        if hasattr(m, "engram_stack"):
            state[name + ".engram_stack"] = [(e[1], e[3].engram_id) for e in m.engram_stack]
            state[name + ".joint_basis_dirty"] = m.joint_basis_dirty
        if hasattr(m, "_sigma_hook_handle"):
            state[name + "._sigma_hook_handle"] = id(m._sigma_hook_handle)
        for counter in ("shock_cooldown", "active_shock_freeze", "boundary_history"):
            if hasattr(m, counter):
                state[name + "." + counter] = list(getattr(m, counter)) if counter == "boundary_history" \
                    else getattr(m, counter)
    return state


def without_hooks(state):
    """A snapshot without the hook handles, which differ between two modules however alike."""
    return {k: v for k, v in state.items() if "_sigma_hook" not in k}


def assert_unchanged(after, before):
    assert list(after) == list(before)
    for key, value in before.items():
        if isinstance(value, torch.Tensor):
            assert torch.equal(after[key], value), key
        else:
            assert after[key] == value, key


def x(B=2, T=3, S=4):
    return torch.randn(B, T, S, generator=torch.Generator().manual_seed(3))


def setting(target, name, value):
    return lambda block: setattr(target(block), name, value)


fortress = lambda block: block.fortress  # noqa: E731
itself = lambda block: block  # noqa: E731


def block_call(block):
    return block.forward_with_diagnostics(x(), None, True)


# (prepare, call, error, match): `prepare` spoils the block, `call` is refused.
BLOCK_CASES = {
    "length_0": (None, lambda b: b.forward_with_diagnostics(torch.zeros(2, 0, 4)), IndexError, "length 0"),
    "float_setting_text": (setting(fortress, "_w_sync_pressure", "x"), block_call, TypeError, "_w_sync_pressure"),
    "float_setting_none": (setting(fortress, "_eps", None), block_call, TypeError, "_eps"),
    "int_setting_text": (setting(fortress, "_cov_samples_min", "64"), block_call, TypeError, "_cov_samples_min"),
    "bool_setting_tensor": (setting(fortress, "_enable_outlier_rejection", torch.ones(2)), block_call,
                            RuntimeError, "ambiguous"),
    "collapse_floor_text": (setting(fortress, "_collapse_quality_floor", "x"), block_call, TypeError,
                            "_collapse_quality_floor"),
    "k_max_text": (setting(fortress, "_k_max", "x"), block_call, TypeError, "_k_max"),
    "alpha_ema_text": (setting(fortress, "_alpha_ema", "x"), block_call, TypeError, "_alpha_ema"),
    "demotion_interval_0": (setting(fortress, "_demotion_check_interval", 0), block_call, ZeroDivisionError, ""),
    "demotion_threshold_text": (lambda b: setattr(b.fortress.config, "demotion_quality_threshold", "x"),
                                block_call, TypeError, "<"),
    "max_engrams_text": (lambda b: setattr(b.fortress.config, "max_engrams", "8"), block_call, TypeError, ">="),
    "g_min_text": (setting(itself, "_g_min", "x"), block_call, TypeError, "_g_min"),
    "surprisal_decay_text": (lambda b: setattr(b.integrator, "surprisal_decay", "x"), block_call, TypeError,
                             "surprisal_decay"),
    "d_state_text": (lambda b: setattr(b.config, "d_state", "x"), block_call, TypeError, "d_state"),
    # A previous state the surprisal's predictor and the gate could not take in the call's dtype.
    "carried_state_dtype": (lambda b: setattr(b.integrator, "sigma_prev", b.integrator.sigma_prev.bfloat16()),
                            block_call, RuntimeError, r"carried state sigma_prev is BFloat16 .* outside autocast"),
    "caller_state_integer": (None, lambda b: b.forward_with_diagnostics(x(), {"sigma_prev": torch.zeros(2, 4).long()}),
                             RuntimeError, r"state\['sigma_prev'\] must be a floating point tensor, got Long"),
    # The fortress's own methods, called directly.
    "pressure_weight": (setting(fortress, "_w_sync_pressure", "x"),
                        lambda b: b.fortress._update_global_pressure(torch.tensor(0.0), torch.tensor(1.0),
                                                                     torch.tensor(0.2)),
                        TypeError, "_w_sync_pressure"),
    "surprisal_eps": (setting(fortress, "_eps", "x"), lambda b: b.fortress.update_surprisal_stats(torch.tensor(1.0)),
                      TypeError, "_eps"),
    "surprisal_tau_sigma": (setting(fortress, "_tau_sigma", "x"),
                            lambda b: b.fortress.update_surprisal_stats(torch.tensor(0.5)), TypeError, "_tau_sigma"),
    "promotion_floor": (setting(fortress, "_collapse_quality_floor", "x"),
                        lambda b: b.fortress.maybe_promote_to_deep_engram(stable=True, trainer_ok=True),
                        TypeError, "_collapse_quality_floor"),
}


@pytest.mark.parametrize("case", list(BLOCK_CASES))
def test_block_and_fortress_refusals_change_nothing(case):
    prepare, call, error, match = BLOCK_CASES[case]
    block = make_block()
    add_engram(block.fortress)
    block.forward_with_diagnostics(x().requires_grad_(), None, True)
    if prepare:
        prepare(block)
    before = snapshot(block)
    with pytest.raises(error, match=match):
        call(block)
    assert_unchanged(snapshot(block), before)


def engine_config():
    return se.TevUnifiedConfig(d_model=4, d_state=6, n_layers=1)


ENGINE_CASES = {
    "war_length_0": (lambda: se.WarEngineTevZOZU_V32(engine_config()), None,
                     lambda e: e(torch.zeros(2, 0, 4)), IndexError, "length 0"),
    "war_diagnostics_length_0": (lambda: se.WarEngineTevZOZU_V32(engine_config()), None,
                                 lambda e: e.forward_with_diagnostics(torch.zeros(2, 0, 4)), IndexError, "length 0"),
    "war_surprisal_decay": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                            lambda e: setattr(e.integrator, "surprisal_decay", "x"),
                            lambda e: e(torch.randn(2, 3, 4)), TypeError, "surprisal_decay"),
    "war_d_state": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                    lambda e: setattr(e.config, "d_state", "x"),
                    lambda e: e(torch.randn(2, 3, 4)), TypeError, "d_state"),
    # A layer or parameter the surprisal or the gate takes, missing: refused as the call reads it.
    "war_without_gate_train": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                               lambda e: delattr(e, "gate_train"),
                               lambda e: e(torch.randn(2, 3, 4)), AttributeError, "gate_train"),
    "war_without_surprisal_gain": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                                   lambda e: delattr(e, "surprisal_gain"),
                                   lambda e: e.forward_with_diagnostics(torch.randn(2, 3, 4)), AttributeError,
                                   "surprisal_gain"),
    "war_without_predictor": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                              lambda e: delattr(e.integrator, "predictor"),
                              lambda e: e(torch.randn(2, 3, 4)), AttributeError, "predictor"),
    "war_state_batch": (lambda: se.WarEngineTevZOZU_V32(engine_config()), None,
                        lambda e: e.forward_with_diagnostics(torch.randn(3, 3, 4), {"sigma_prev": torch.zeros(2, 6)}),
                        RuntimeError, "must match"),
    "war_carried_state_dtype": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                                lambda e: setattr(e.integrator, "sigma_prev", e.integrator.sigma_prev.double()),
                                lambda e: e(torch.randn(2, 3, 4)), RuntimeError, "carried state sigma_prev is Double"),
    "war_state_integer": (lambda: se.WarEngineTevZOZU_V32(engine_config()), None,
                          lambda e: e.forward_with_diagnostics(torch.randn(2, 3, 4),
                                                               {"sigma_prev": torch.zeros(2, 6).int()}),
                          RuntimeError, "must be a floating point tensor, got Int"),
    "siege_step_batch": (lambda: se.InferenceEngineTevZOZU_V32(engine_config()), None,
                         lambda e: e.step(torch.randn(3, 1, 4), torch.zeros(2, 6)), ValueError,
                         r"state must have shape \[3, 6\] or \[1, 6\]"),
    "integrator_length_0": (lambda: se.ListeningIntegratorV32(engine_config()), None,
                            lambda e: e.compute_surprisal(torch.zeros(2, 0, 6), torch.zeros(2, 6)),
                            IndexError, "out of range"),
    "integrator_decay": (lambda: se.ListeningIntegratorV32(engine_config()),
                         lambda e: setattr(e, "surprisal_decay", "x"),
                         lambda e: e.compute_surprisal(torch.zeros(2, 1, 6), torch.zeros(2, 6)),
                         TypeError, "surprisal_decay"),
    "integrator_start_batch": (lambda: se.ListeningIntegratorV2(engine_config()), None,
                               lambda e: e.forward_with_diagnostics(torch.zeros(3, 2, 6), torch.zeros(3, 2, 6),
                                                                    {"sigma_prev": torch.zeros(2, 6)}),
                               RuntimeError, "start must be"),
    "integrator_reset_decay": (lambda: se.ListeningIntegratorV2(engine_config()), None,
                               lambda e: e.reset_sequence("x"), TypeError, "decay_factor"),
}


@pytest.mark.parametrize("case", list(ENGINE_CASES))
def test_engine_and_integrator_refusals_change_nothing(case):
    make, prepare, call, error, match = ENGINE_CASES[case]
    torch.manual_seed(0)
    engine = make()
    if isinstance(engine, se.ListeningIntegratorV2) and not hasattr(engine, "surprisal_ema"):
        engine(torch.randn(2, 3, 6), torch.rand(2, 3, 6))
    elif hasattr(engine, "input_proj"):
        engine(torch.randn(2, 3, 4))
    if prepare:
        prepare(engine)
    before = snapshot(engine)
    with pytest.raises(error, match=match):
        call(engine)
    assert_unchanged(snapshot(engine), before)


# A one-step call takes one step: the siege engine's token [B, 1, d_model], the integrator's
# gate_delta [B, 1, S] and a state [B, S] or [1, S] beside it. Any other shape is refused before
# anything changes, with the shape it must have, and the carried state (of a batch of 2 here) goes
# on as if the call had not been made.
def siege_step(token, state=None):
    return lambda e: e.step(token, state) if state is not None else e.step(token)


def integrator_step_of(gate_delta, state=None):
    return lambda e: e.step(gate_delta, e.sigma_prev if state is None else state)


TOKEN = r"token must have shape \[B, 1, 4\], one step \(length 1 in dimension 1\), got "
GATE_DELTA = r"gate_delta must have shape \[B, 1, S\], one step \(length 1 in dimension 1\), got "
STEP_STATE = r"state must have shape \[2, 6\] or \[1, 6\] to start a step over gate_delta of shape \[2, 1, 6\], got "

ONE_STEP_REFUSALS = {
    "token_length_2": ("siege", siege_step(torch.randn(2, 2, 4)), TOKEN + r"\[2, 2, 4\]"),
    "token_length_2_given_state": ("siege", siege_step(torch.randn(2, 2, 4), torch.zeros(2, 6)),
                                   TOKEN + r"\[2, 2, 4\]"),
    "token_length_0": ("siege", siege_step(torch.randn(2, 0, 4)), TOKEN + r"\[2, 0, 4\]"),
    "token_without_length": ("siege", siege_step(torch.randn(2, 4)), TOKEN + r"\[2, 4\]"),
    "token_of_rank_4": ("siege", siege_step(torch.randn(2, 1, 1, 4)), TOKEN + r"\[2, 1, 1, 4\]"),
    "token_scalar": ("siege", siege_step(torch.tensor(1.0)), TOKEN + r"\[\]"),
    "token_width": ("siege", siege_step(torch.randn(2, 1, 5)), TOKEN + r"\[2, 1, 5\]"),
    "token_state_width": ("siege", siege_step(torch.randn(2, 1, 4), torch.zeros(2, 5)), STEP_STATE + r"\[2, 5\]"),
    "token_state_rank": ("siege", siege_step(torch.randn(2, 1, 4), torch.zeros(2, 1, 6)),
                         STEP_STATE + r"\[2, 1, 6\]"),
    "gate_delta_length_2": ("integrator", integrator_step_of(torch.randn(2, 2, 6)), GATE_DELTA + r"\[2, 2, 6\]"),
    "gate_delta_of_rank_4": ("integrator", integrator_step_of(torch.randn(2, 1, 1, 6)),
                             GATE_DELTA + r"\[2, 1, 1, 6\]"),
    "gate_delta_length_0": ("integrator", integrator_step_of(torch.randn(2, 0, 6)), GATE_DELTA + r"\[2, 0, 6\]"),
    "gate_delta_without_length": ("integrator", integrator_step_of(torch.randn(2, 6)), GATE_DELTA + r"\[2, 6\]"),
    "gate_delta_state_batch": ("integrator", integrator_step_of(torch.randn(2, 1, 6), torch.zeros(3, 6)),
                               STEP_STATE + r"\[3, 6\]"),
    "gate_delta_state_width": ("integrator", integrator_step_of(torch.randn(2, 1, 6), torch.zeros(2, 1)),
                               STEP_STATE + r"\[2, 1\]"),
    "gate_delta_width_1": ("integrator", integrator_step_of(torch.randn(2, 1, 1)),
                           r"state must have shape \[2, 1\] or \[1, 1\] to start a step over gate_delta of shape "
                           r"\[2, 1, 1\], got \[2, 6\]"),
}

STEPPING = {"siege": lambda: se.InferenceEngineTevZOZU_V32(engine_config()),
            "integrator": lambda: se.ListeningIntegratorV2(engine_config())}


def stepping(kind):
    """A siege engine or an integrator carrying the state of a batch of 2."""
    torch.manual_seed(0)
    module = STEPPING[kind]()
    operands = (x(2, 3, 4),) if kind == "siege" else (x(2, 3, 6), torch.rand(2, 3, 6))
    module(*operands)
    return module


def next_step(module):
    if isinstance(module, se.InferenceEngineTevZOZU_V32):
        return module.step(x(2, 1, 4)), module(x(2, 5, 4))
    return module.step(x(2, 1, 6), module.sigma_prev), module(x(2, 5, 6), torch.rand(2, 5, 6))


@pytest.mark.parametrize("case", list(ONE_STEP_REFUSALS))
def test_a_one_step_call_refuses_any_other_shape_and_changes_nothing(case):
    kind, call, message = ONE_STEP_REFUSALS[case]
    module, twin = stepping(kind), stepping(kind)
    before = snapshot(module)
    with pytest.raises(ValueError, match="^" + message + "$"):
        call(module)
    assert_unchanged(snapshot(module), before)
    # The next step and pass go on from the carried state as the twin's do.
    torch.manual_seed(1)
    got = next_step(module)
    torch.manual_seed(1)
    for a, b in zip(got, next_step(twin)):
        torch.testing.assert_close(a, b, rtol=0, atol=0)


@pytest.mark.parametrize("kind, call, shape", [
    ("siege", siege_step(torch.randn(2, 1, 4)), (2, 6)),
    ("siege", siege_step(torch.randn(3, 1, 4)), (3, 6)),  # another batch starts afresh
    ("siege", siege_step(torch.randn(1, 1, 4), torch.zeros(1, 6)), (1, 6)),
    ("siege", siege_step(torch.randn(2, 1, 4), torch.zeros(1, 6)), (2, 6)),  # one state row for the batch
    ("integrator", integrator_step_of(torch.randn(2, 1, 6)), (2, 6)),
    ("integrator", integrator_step_of(torch.randn(2, 1, 6), torch.zeros(1, 6)), (2, 6)),
])
def test_a_one_step_call_of_one_step_carries_the_state_it_returns(kind, call, shape):
    module = stepping(kind)
    state = call(module)
    assert state.shape == shape
    carried = module.get_state()
    assert torch.equal(carried, state)


# The cores, each with its first and its later block (one block for both paths when shared).
CORES = {
    "heavy": lambda: hc.ZuravMorvaV8_2H(make_config(8), fe.FortressUnbrokenConfig()),
    "heavy_shared": lambda: hc.ZuravMorvaV8_2H(make_config(8), fe.FortressUnbrokenConfig(), shared_backbone=True),
    "heavy_quadratic": lambda: hc.ZuravMorvaV8_2H(make_config(8), fe.FortressUnbrokenConfig(), "quadratic"),
    "two_head": lambda: hc.ZuravMorvaEngine(make_config(8), fe.FortressUnbrokenConfig()),
    "lite": lambda: lc.ZuravMorvaV8_2(make_config(8), fe.FortressUnbrokenConfig()),
    "fortress": lambda: fc.FortressFUCore(make_config(8), None),
}


def blocks(core):
    if isinstance(core, hc.ZuravMorvaEngine):
        return core.shakti_head, core.shiva_head
    return core.fast_path, getattr(core, "slow_path", core.fast_path)


def core_call(core, x, state=None):
    if isinstance(core, hc.ZuravMorvaEngine):
        return core.forward_with_diagnostics(x, state, True)
    return core(x, state)


def later(name, value, where=lambda block: block.fortress):
    return lambda core: setattr(where(blocks(core)[1]), name, value)


def refuse_radar(core):
    def refuse(module, inputs):
        raise RuntimeError("radar refused")

    core.radar.register_forward_pre_hook(refuse)


DUAL = ["heavy", "heavy_shared", "heavy_quadratic", "two_head", "lite"]
HEAVY = ["heavy", "heavy_shared", "heavy_quadratic"]

# (cores, prepare, input, error, match): `prepare` spoils the later stages of a core (its second
# block for a dual-path core), whose call with `input` is then refused.
CORE_CASES = {
    "length_0": (list(CORES), None, (2, 0), IndexError, "length 0"),
    "pressure_weight": (list(CORES), later("_w_sync_pressure", "x"), (2, 3), TypeError, "_w_sync_pressure"),
    "demotion_interval_0": (list(CORES), later("_demotion_check_interval", 0), (2, 3), ZeroDivisionError, ""),
    "g_max_text": (list(CORES), later("_g_max", "x", lambda block: block), (2, 3), TypeError, "_g_max"),
    "surprisal_decay": (list(CORES), later("surprisal_decay", None, lambda block: block.integrator), (2, 3),
                        TypeError, "surprisal_decay"),
    "carried_state_width": (list(CORES), later("sigma_prev", torch.zeros(2, 5), lambda block: block.integrator),
                            (2, 3), RuntimeError, "must match"),
    "carried_state_dtype": (list(CORES), later("sigma_prev", torch.zeros(1, 8).half(), lambda block: block.integrator),
                            (2, 3), RuntimeError, "carried state sigma_prev is Half"),
    # The disagreement temperature: read as float() by the heavy cores' sync error, then by the
    # pressure update given both heads' logits.
    "kl_temperature_text": (["heavy", "heavy_shared", "two_head"], later("_kl_temperature", "x"), (2, 3),
                            ValueError, "could not convert"),
    "kl_temperature_numeric_text": (DUAL, later("_kl_temperature", "2.0"), (2, 3), TypeError, "_kl_temperature"),
    "radar": (DUAL, refuse_radar, (2, 3), RuntimeError, "radar refused"),
    "shock_cooldown_text": (HEAVY, lambda core: setattr(core, "shock_cooldown", "x"), (2, 3), TypeError, "'>'"),
    "shock_freeze_text": (HEAVY, lambda core: setattr(core, "active_shock_freeze", None), (2, 3), TypeError, "'>'"),
    "shock_threshold_text": (HEAVY, lambda core: setattr(core, "shock_threshold_z", "x"), (2, 3), TypeError,
                             "'>='"),
}


@pytest.mark.parametrize("core_name, case", [(c, k) for k, v in CORE_CASES.items() for c in v[0]])
def test_core_refusals_change_nothing(core_name, case):
    _, prepare, (B, T), error, match = CORE_CASES[case]
    torch.manual_seed(0)
    core = CORES[core_name]()
    for block in blocks(core):
        if not block.fortress.engram_stack:
            add_engram(block.fortress)
    core_call(core, torch.randn(2, 3, 8, requires_grad=True))  # hooks, counters and carried states in place
    if prepare:
        prepare(core)
    before = snapshot(core)
    with pytest.raises(error, match=match):
        core_call(core, torch.randn(B, T, 8))
    assert_unchanged(snapshot(core), before)


@pytest.mark.parametrize("core_name", list(CORES))
def test_core_checks_leave_successful_calls_alone(core_name):
    """The checks run before the blocks change no result: two copies of a core, one of them with
    its blocks' checks removed, agree on every output and state after a few calls."""
    torch.manual_seed(0)
    core = CORES[core_name]()
    torch.manual_seed(0)
    plain = CORES[core_name]()
    plain.load_state_dict(core.state_dict())
    for block in blocks(plain):
        block._check_forward = None  # a block without the check entry is run unchecked
    for step in range(3):
        x = torch.randn(2, 4, 8, generator=torch.Generator().manual_seed(step))
        y, _ = core_call(core, x)
        y_plain, _ = core_call(plain, x)
        assert torch.equal(y, y_plain)
    assert_unchanged(without_hooks(snapshot(core)), without_hooks(snapshot(plain)))


# Every entry point that takes a batch: (make, call, argument). call(module, B) runs a batch of B
# sequences (the same inputs for the same B) and returns its main output; `argument` is the input
# an empty batch is refused by.
def token_batch(B, T=5):
    return torch.randint(0, 11, (B, T), generator=torch.Generator().manual_seed(B))


def chunk(B, T=5, width=8):
    return torch.randn(B, T, width, generator=torch.Generator().manual_seed(B))


def language_model(variant):
    return lambda: km.create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=2, morva_variant=variant)


def lm_call(model, B):
    return model(token_batch(B))["logits"]


def first(module, B):
    return module(chunk(B))[0]


def with_diagnostics(module, B):
    return module.forward_with_diagnostics(chunk(B), None, True)[0]


def engine_chunk(B, T=5):
    return chunk(B, T, width=4)


def integrator_operands(B, T=5):
    generator = torch.Generator().manual_seed(B)
    return torch.randn(B, T, 6, generator=generator), torch.rand(B, T, 6, generator=generator)


def integrator_step(integrator, B):
    delta, gate = integrator_operands(B, 1)
    return integrator.step(gate * delta, delta[:, 0])


EMPTY_BATCH = {
    **{f"lm_{variant}": (language_model(variant), lm_call, "input_ids")
       for variant in ("heavy", "lite", "fu", "fu-64", "fu-64-bounded")},
    "lm_layered": (lambda: km.KestrelCausalLMLayered(km.KestrelModelConfig(vocab_size=11, d_model=8, d_state=8,
                                                                           n_layers=2)), lm_call, "input_ids"),
    **{f"core_{name}": (make, lambda core, B: core_call(core, chunk(B))[0], "x") for name, make in CORES.items()},
    "backbone": (lambda: km.KestrelBackboneFU64(make_config(8), fe.FortressUnbrokenConfig()), first, "x"),
    "backbone_bounded": (lambda: km.KestrelBackboneFU64Bounded(make_config(8), fe.FortressUnbrokenConfig()), first,
                         "x"),
    "block": (lambda: fe.WarEngineTevZOZU_V722_FU(make_config(8), fe.FortressUnbrokenConfig()), with_diagnostics,
              "x"),
    "block_bounded": (lambda: fe.WarEngineTevZOZU_V722_FU_Bounded(make_config(8), fe.FortressUnbrokenConfig()),
                      with_diagnostics, "x"),
    "integrator": (lambda: se.ListeningIntegratorV2(engine_config()), lambda m, B: m(*integrator_operands(B)),
                   "delta"),
    "integrator_diagnostics": (lambda: se.ListeningIntegratorV2(engine_config()),
                               lambda m, B: m.forward_with_diagnostics(*integrator_operands(B))[0], "delta"),
    "integrator_step": (lambda: se.ListeningIntegratorV2(engine_config()), integrator_step, "gate_delta"),
    "integrator_v32": (lambda: se.ListeningIntegratorV32(engine_config()), lambda m, B: m(*integrator_operands(B)),
                       "delta"),
    "war": (lambda: se.WarEngineTevZOZU_V32(engine_config()), lambda m, B: m(engine_chunk(B)), "x"),
    "war_diagnostics": (lambda: se.WarEngineTevZOZU_V32(engine_config()),
                        lambda m, B: m.forward_with_diagnostics(engine_chunk(B), None, True)[0], "x"),
    "siege": (lambda: se.InferenceEngineTevZOZU_V32(engine_config()), lambda m, B: m(engine_chunk(B)), "x"),
    "siege_step": (lambda: se.InferenceEngineTevZOZU_V32(engine_config()), lambda m, B: m.step(engine_chunk(B, 1)),
                   "token"),
}


def made_with_engrams(make):
    torch.manual_seed(0)
    model = make()
    for m in model.modules():
        if hasattr(m, "engram_stack") and m.config.max_engrams > 0 and not m.engram_stack:
            add_engram(m)
    return model


@pytest.mark.parametrize("training", [True, False], ids=["train", "eval"])
@pytest.mark.parametrize("name", list(EMPTY_BATCH))
def test_an_empty_batch_is_refused_and_changes_nothing(name, training):
    """A module carrying the state of a batch of 4 refuses a batch of 0 before any write, naming the
    input, and its next call is that of a twin that never saw the empty batch."""
    make, call, argument = EMPTY_BATCH[name]
    model, twin = made_with_engrams(make), made_with_engrams(make)
    for m in (model, twin):
        m.train(training)
        call(m, 4)
    before = snapshot(model)
    message = rf"^an empty batch \({argument} of shape \[0, [0-9, ]*\]\) has no sequence to run$"
    with pytest.raises(ValueError, match=message):
        call(model, 0)
    assert_unchanged(snapshot(model), before)
    assert torch.equal(call(model, 4), call(twin, 4))
    assert_unchanged(without_hooks(snapshot(model)), without_hooks(snapshot(twin)))
