"""What a call reads of the modules it involves, by name: each public call reads what it uses once,
as it starts, reads nothing it does not use, and no name twice (counted with a counting subclass
on every module involved)."""
import dataclasses

import pytest
import torch

from silver_kestrel.architectures.fortress_core import fortress_core as fc
from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.heavy_core import split_engine as se
from silver_kestrel.architectures.lite_core import lite_core as lc
from block_support import add_engram, make_block
from read_counting import MODULE_CALL_NAMES, counting

# ---------------------------------------------------------------------------------------------
# The fortress memory

# The memory's attribute for each setting of its record (the derived rank bound in the place of
# its ratio), and the rate of the surprisal averages.
_STORED_AS = {"explained_variance_threshold": "_explained_var_threshold", "k_max_ratio": "_k_max",
              "long_term_ema_decay": "_long_term_decay"}
SETTING_ATTRS = {_STORED_AS.get(f.name, "_" + f.name) for f in dataclasses.fields(fe.FortressUnbrokenConfig)}
SETTING_ATTRS |= {"_alpha_ema", "config"}  # `config`: the record's own settings, read through it

D = 8


def memory(**settings):
    return fe.FortressUnbrokenMemory(D, fe.FortressUnbrokenConfig(**settings))


def engram(mem, usage=0.5, quality=0.9, conflict=0.0, column=0):
    """Appends an engram holding the coordinate axis `column`."""
    basis = torch.zeros(D, 4)
    basis[column, 0] = 1.0
    record = fe.EngramMetadata(engram_id=len(mem.engram_stack), usage_ema=usage, quality_ema=quality,
                               conflict_ema=conflict)
    mem.engram_stack.append((basis, 1, quality, record))
    mem.joint_basis_dirty = True
    return mem


def ready_for_a_union(mem):
    """A covariance with four dominant directions and the evidence a structural union needs."""
    torch.manual_seed(3)
    R = torch.linalg.qr(torch.randn(D, D))[0]
    n = 64
    mem.cov_C.copy_(R @ torch.diag(torch.tensor([20.0, 10.0, 5.0, 2.0, 0.01, 0.01, 0.01, 0.01])) @ R.T * n)
    mem.cov_n.fill_(n)
    mem.stable_streak.fill_(4)
    mem.shakti_tension_z.fill_(1.6)
    mem.global_step.fill_(300)
    return mem


def at_step(mem, step):
    mem.global_step.fill_(step)
    return mem


def project_through_hook(mem):
    state = torch.randn(3, D, requires_grad=True)
    state.register_hook(mem.create_joint_basis_projection_hook())
    state.sum().backward()


PRESSURE = (torch.tensor(0.1), torch.tensor(1.2), torch.tensor(0.05))
LOGITS = {"fast_logits": torch.randn(2, 3, 5), "slow_logits": torch.randn(2, 3, 5)}
SURPRISAL = {"_eps", "_tau_mu", "_tau_sigma", "_alpha_ema"}
COVARIANCE = {"_enable_outlier_rejection", "_eps", "_cov_outlier_threshold", "_cov_decay"}
STRENGTH = {"_lambda_min", "_lambda_max", "_protection_halflife", "_eternal_usage_threshold",
            "_usage_reinforcement_factor", "_conflict_threshold", "_conflict_sharpness", "_yield_enter_threshold",
            "_max_warning_penalty_db", "_eps", "_w_temporal", "_w_usage", "_w_conflict", "_squash_power",
            "_alpha_max", "_enable_vgt", "_beta_pressure"}
RAW_PRESSURE = {"_enable_vgt", "_eps", "_w_conflict_pressure", "_w_surprisal_pressure", "_w_sync_pressure"}
PRESSURE_UPDATE = RAW_PRESSURE | {
    "_calm_band_std_mult", "_calm_drift_std_mult", "_collapse_friction_ema_decay", "_collapse_tension_high_z",
    "_calm_window_steps", "_enable_nonlinear_spike", "_dance_spike_tau", "_dance_spike_epsilon",
    "_spike_multiplier", "_spike_warmup_steps", "_max_pressure_delta", "_pressure_ema_decay"}
DECISION = {
    "_debug_force_promote", "_debug_force_promote_stable_steps", "_debug_force_promote_cov_min", "_cov_samples_min",
    "_tau_stable_steps", "_quality_threshold", "_cosmic_surprisal_z_threshold", "_shakti_tension_z_threshold",
    "_tension_requires_world_calm", "_union_mode", "_promotion_min_candidate_norm", "_collapse_quality_floor",
    # the candidate and its adaptive rank
    "config", "_k_min", "_k_max", "_eps", "_promotion_candidate_jitter", "_promotion_fallback_mode",
    "_explained_var_threshold",
    # the collapse gate
    "_collapse_tension_high_streak_steps", "_collapse_friction_drop_z", "_collapse_delta_friction_thresh",
    "_collapse_cooldown_steps",
    # the union
    "_union_quality_ema_decay", "_post_union_eval_horizon"}

# (maker, call, the settings the call may read): the maker builds the memory, the call runs on it.
MEMORY_CALLS = {
    "forward_step": (memory, lambda m: m.forward_step(), set()),
    "forward_step_with_engrams": (lambda: engram(engram(memory()), column=1), lambda m: m.forward_step(), set()),
    "update_surprisal_stats": (memory, lambda m: m.update_surprisal_stats(torch.tensor(0.7)), SURPRISAL),
    "_compute_pressure": (memory, lambda m: m._compute_pressure(*PRESSURE), RAW_PRESSURE),
    "_update_global_pressure": (memory, lambda m: m._update_global_pressure(*PRESSURE), PRESSURE_UPDATE),
    "_update_global_pressure_logits": (memory, lambda m: m._update_global_pressure(*PRESSURE, **LOGITS),
                                       PRESSURE_UPDATE | {"_kl_temperature"}),
    "accumulate_covariance": (memory, lambda m: m.accumulate_covariance(torch.randn(2, 3, D)), COVARIANCE),
    "_compute_adaptive_rank": (memory, lambda m: m._compute_adaptive_rank(torch.tensor([4.0, 2.0, 1.0, 0.5])),
                               {"_k_min", "_k_max", "_explained_var_threshold", "_eps"}),
    "maybe_promote_blocked": (lambda: engram(memory()), lambda m: m.maybe_promote_to_deep_engram(True, True),
                              DECISION),
    "maybe_promote_structural_union": (lambda: ready_for_a_union(engram(memory(tau_stable_steps=4), column=7)),
                                       lambda m: m.maybe_promote_to_deep_engram(True, True), DECISION),
    "_compute_promotion_candidate": (lambda: ready_for_a_union(engram(memory(), column=7)),
                                     lambda m: m._compute_promotion_candidate(),
                                     {"config", "_k_min", "_k_max", "_eps", "_promotion_candidate_jitter",
                                      "_promotion_fallback_mode", "_promotion_min_candidate_norm",
                                      "_explained_var_threshold"}),
    "_compute_diag_fallback_candidate": (lambda: ready_for_a_union(engram(memory(), column=7)),
                                         lambda m: m._compute_diag_fallback_candidate(),
                                         {"_k_min", "_k_max", "_eps", "_promotion_min_candidate_norm"}),
    "lifecycle_management_demotes": (
        lambda: at_step(engram(engram(memory(), usage=0.01, quality=0.1, conflict=0.9), column=1), 64),
        lambda m: m.lifecycle_management(), {"_allow_demotion", "_demotion_check_interval", "config"}),
    "lifecycle_management_off": (lambda: engram(memory(allow_demotion=False)), lambda m: m.lifecycle_management(),
                                 {"_allow_demotion", "_demotion_check_interval"}),
    "compute_engram_usage_metrics": (lambda: engram(engram(memory()), column=1),
                                     lambda m: m.compute_engram_usage_metrics(torch.randn(2, 3, D)),
                                     {"_usage_active_thresh"}),
    "_update_joint_basis": (lambda: engram(engram(memory()), column=1), lambda m: m._update_joint_basis(), STRENGTH),
    "projection_hook_in_backward": (
        lambda: engram(engram(memory()), column=1), project_through_hook,
        STRENGTH | {"_min_global_gradient_ratio", "_emergency_energy_floor", "_min_grad_norm", "_touch_epsilon",
                    "_long_term_decay", "_conflict_ema_decay", "_yield_exit_threshold",
                    "_sustained_conflict_window", "_yield_cooldown_steps"}),
    "last_promotion_reason": (memory, lambda m: m.last_promotion_reason(), set()),
    "_union_mode_config_code": (memory, lambda m: m._union_mode_config_code(), {"_union_mode"}),
}


@pytest.mark.parametrize("case", list(MEMORY_CALLS))
def test_a_memory_call_reads_each_name_once_and_only_the_settings_it_uses(case):
    make, call, uses = MEMORY_CALLS[case]
    mem = make()
    with counting(mem) as reads:
        call(mem)
    assert reads.repeated(mem) == {}
    # The override table and the buffers come from the instance dictionary, never read by name.
    assert not set(reads.of(mem)) & {"__dict__", "_parameters", "_buffers", "_modules"}, reads.of(mem)
    assert set(reads.of(mem)) & SETTING_ATTRS <= uses


def test_the_structural_union_row_runs_the_union():
    # The row above must reach the candidate, the union and the engram list after it.
    make, call, _ = MEMORY_CALLS["maybe_promote_structural_union"]
    mem = make()
    assert call(mem) == (True, "shakti_tension", True) and len(mem.engram_stack) == 2


class ReplacesTheList(fe.FortressUnbrokenMemory):
    """A candidate override that replaces the engram list with a new list holding one engram."""

    def _compute_promotion_candidate(self):
        found = super()._compute_promotion_candidate()
        self.engram_stack = [self.engram_stack[0]]
        return found


def test_a_list_an_override_puts_in_place_is_the_one_the_union_extends():
    mem = ready_for_a_union(engram(engram(ReplacesTheList(D, fe.FortressUnbrokenConfig(tau_stable_steps=4))),
                                   column=6))
    replaced_from = mem.engram_stack
    assert mem.maybe_promote_to_deep_engram(True, True)[0]
    assert mem.engram_stack is not replaced_from and len(replaced_from) == 2
    assert len(mem.engram_stack) == 2 and mem.engram_stack[1][3].engram_id == 1
    assert mem.sacred_engrams.item() == 2


def test_an_instance_override_is_still_called_and_reads_its_own():
    mem = memory()
    seen = []
    mem._compute_pressure = lambda *args: seen.append(len(args)) or torch.tensor(0.5)
    with counting(mem) as reads:
        mem._update_global_pressure(*PRESSURE)
    assert seen == [3] and mem.last_pressure_raw.item() == pytest.approx(0.5)
    assert reads.repeated(mem) == {}


# ---------------------------------------------------------------------------------------------
# The war engine block and its integrator

def block_call(bounded=False, engrams=False, diagnostics=False):
    def make():
        torch.manual_seed(0)
        cls = fe.WarEngineTevZOZU_V722_FU_Bounded if bounded else fe.WarEngineTevZOZU_V722_FU
        block = cls(fe.TevUnifiedConfig(d_model=4, d_state=4, n_layers=1), fe.FortressUnbrokenConfig())
        if engrams:
            add_engram(block.fortress)
        x = torch.randn(2, 3, 4)
        block.forward_with_diagnostics(x)  # the first call makes what later calls find
        return block, lambda: block.forward_with_diagnostics(x, return_diagnostics=diagnostics)
    return make


def check_call():
    block, _ = block_call()()
    return block, lambda: block._check_forward(torch.randn(2, 3, 4), None, True)


def gate_call():
    block, _ = block_call()()
    args = (torch.randn(2, 3, 4), torch.randn(2, 3, 4), torch.tensor(1.2))
    return block, lambda: block.compute_gate(*args)


def integrator_call(method):
    def make():
        integrator = make_block().integrator
        delta, gate = torch.randn(2, 3, 4), torch.rand(2, 3, 4)
        integrator(delta, gate)
        return integrator, lambda: getattr(integrator, method)(delta, gate)
    return make


# Makers of (module, call).
BLOCK_ROWS = {
    "block": block_call(),
    "block-diagnostics": block_call(diagnostics=True),
    "block-hooks": block_call(engrams=True),
    "bounded": block_call(bounded=True),
    "bounded-hooks": block_call(bounded=True, engrams=True),
    "block-check": check_call,
    "block-gate": gate_call,
    "integrator-forward": integrator_call("forward"),
    "integrator-forward_with_diagnostics": integrator_call("forward_with_diagnostics"),
}


@pytest.mark.parametrize("row", list(BLOCK_ROWS))
def test_no_name_of_the_block_or_the_integrator_is_read_twice(row):
    module, call = BLOCK_ROWS[row]()
    block = module if isinstance(module, fe.WarEngineTevZOZU_V722_FU) else None
    roles = {"integrator": block.integrator if block is not None else module}
    if block is not None:
        roles["block"] = block
    with counting(module) as reads:
        call()
    for role, m in roles.items():
        assert reads.repeated(m) == {}, (role, reads.of(m))
        # Their dictionaries and registries come from C++, never read by name.
        assert not set(reads.of(m)) & {"__dict__", "_parameters", "_buffers", "_modules"}, (role, reads.of(m))


@pytest.mark.parametrize("row", ["block", "block-diagnostics", "block-hooks", "bounded-hooks"])
def test_the_block_reads_its_fortress_through_the_memory_record(row):
    # Every step of the block that reads the fortress (the pressure update's mean conflict, the
    # gradient projection, the diagnostics) takes it from the memory's reading of the call.
    block, call = BLOCK_ROWS[row]()
    with counting(block) as reads:
        call()
    counted = reads.of(block.fortress)
    assert counted["engram_stack"] == 1, counted
    assert reads.repeated(block.fortress) == {}, counted


# ---------------------------------------------------------------------------------------------
# The cores. A core reads each block it runs, with the block's integrator and fortress, once for
# its whole call: the check before any block runs, the block's forward (twice for a block serving
# both paths) and the core's own reads and updates of the slow fortress share that reading.

WIDTH = 8


def heavy(**kwargs):
    settings = kwargs.pop("settings", {})
    return hc.ZuravMorvaV8_2H(fe.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1),
                              fe.FortressUnbrokenConfig(**settings), **kwargs)


def at_shock(core):
    core.slow_path.fortress.last_friction_drop_z.fill_(2.0)  # over the threshold, no pressure update
    core.shock_cooldown = 0
    return core


def two_head():
    return hc.ZuravMorvaEngine(fe.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1),
                               fe.FortressUnbrokenConfig())


def lite():
    return lc.ZuravMorvaV8_2(fe.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1),
                             fe.FortressUnbrokenConfig())


def fortress_only():
    return fc.FortressFUCore(fe.TevUnifiedConfig(d_model=WIDTH, d_state=WIDTH, n_layers=1))


def forward(core, x):
    return core(x)


def forward_with_diagnostics(core, x):
    return core.forward_with_diagnostics(x)


CORE_ROWS = {
    "heavy": (heavy, forward),
    "heavy_quadratic": (lambda: heavy(cross_attn_mode="quadratic"), forward),
    "heavy_shared": (lambda: heavy(shared_backbone=True), forward),
    "heavy_at_shock": (lambda: at_shock(heavy(settings={"enable_vgt": False})), forward),
    "two_head": (two_head, forward_with_diagnostics),
    "lite": (lite, forward),
    "fortress_core": (fortress_only, forward),
}

# A module's dictionary and registries, which a reading of it takes without a read by name.
REGISTRIES = {"__dict__", "_parameters", "_buffers", "_modules"}


@pytest.mark.parametrize("row", list(CORE_ROWS))
def test_a_core_call_reads_no_name_twice(row):
    make, call = CORE_ROWS[row]
    torch.manual_seed(0)
    core = make()
    x = torch.randn(2, 5, WIDTH, generator=torch.Generator().manual_seed(1))
    call(core, x)  # carried states and hooks in place
    if row == "heavy_at_shock":
        at_shock(core)
    # The configuration records the core's modules hold (both blocks usually share one of each).
    records = {id(r): r for m in core.modules() for r in (vars(m).get("config"), vars(m).get("fortress_config"))
               if isinstance(r, (fe.TevUnifiedConfig, fe.FortressUnbrokenConfig))}
    with counting(core, *records.values(), children=True) as reads:
        _, diagnostics = call(core, x)
    for record in records.values():
        # One reading of each record for the whole call, shared by the blocks, their memories and
        # the core.
        assert reads.repeated(record) == {}, (type(record).__name__, reads.of(record))
    if row == "heavy_at_shock":
        assert diagnostics["shock_detected"] == 1.0
    for m in core.modules():
        if type(m).__module__.startswith("silver_kestrel"):  # torch's own modules read as torch does
            assert reads.repeated(m) == {}, (type(m).__name__, reads.repeated(m))
            assert not set(reads.of(m)) & REGISTRIES, (type(m).__name__, reads.of(m))
    # The fortresses are reached through their blocks' readings: none of their methods is looked up
    # by name.
    for fortress in (m for m in core.modules() if isinstance(m, fe.FortressUnbrokenMemory)):
        methods = {name for name, value in vars(fe.FortressUnbrokenMemory).items() if callable(value)}
        assert not set(reads.of(fortress)) & methods, reads.of(fortress)


# ---------------------------------------------------------------------------------------------
# The v3.2 engines

ENGINE_WIDTH = 6


def war_engine():
    torch.manual_seed(0)
    return se.WarEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=ENGINE_WIDTH, d_state=ENGINE_WIDTH, n_layers=1))


def siege_engine():
    torch.manual_seed(0)
    return se.InferenceEngineTevZOZU_V32(se.TevUnifiedConfig(d_model=ENGINE_WIDTH, d_state=ENGINE_WIDTH, n_layers=1))


def engine_input(T=5):
    return torch.randn(2, T, ENGINE_WIDTH, generator=torch.Generator().manual_seed(1))


def given_start():
    return {"sigma_prev": torch.zeros(1, ENGINE_WIDTH)}


# (maker, call, every name the call reads of the engine other than its registries and what
# nn.Module.__call__ reads: the entry's own name and the settings it uses)
ENGINE_CALLS = {
    "war_forward": (war_engine, lambda e: e(engine_input()), {"config"}),
    "war_diagnostics": (war_engine, lambda e: e.forward_with_diagnostics(engine_input(), None, True),
                        {"forward_with_diagnostics", "config"}),
    "war_diagnostics_given_start": (war_engine,
                                    lambda e: e.forward_with_diagnostics(engine_input(), given_start(), True),
                                    {"forward_with_diagnostics", "config"}),
    "war_compute_gate": (war_engine, lambda e: e.compute_gate(engine_input(), engine_input(), torch.tensor(0.5)),
                         {"compute_gate", "config"}),
    "war_reset_sequence": (war_engine, lambda e: e.reset_sequence(),
                           {"reset_sequence", "flow_ema_decay_across_sequences"}),
    "war_get_state": (war_engine, lambda e: e.get_state(), {"get_state"}),
    "war_set_state": (war_engine, lambda e: e.set_state(torch.zeros(1, ENGINE_WIDTH)), {"set_state"}),
    "siege_forward": (siege_engine, lambda e: e(engine_input()), {"infer_damping"}),
    "siege_step": (siege_engine, lambda e: e.step(engine_input(1)), {"step", "infer_damping"}),
    "siege_step_given_state": (siege_engine, lambda e: e.step(engine_input(1), torch.zeros(2, ENGINE_WIDTH)),
                               {"step", "infer_damping"}),
    "siege_reset_sequence": (siege_engine, lambda e: e.reset_sequence(),
                             {"reset_sequence", "flow_ema_decay_across_sequences"}),
}

ENGINE_REGISTRIES = {"_parameters", "_buffers", "_modules", "__dict__"}


@pytest.mark.parametrize("case", list(ENGINE_CALLS))
def test_engine_entries_read_each_name_once(case):
    make, call, names = ENGINE_CALLS[case]
    engine = make()
    call(engine)
    with counting(engine) as reads:
        call(engine)
    assert reads.repeated(engine) == {}
    assert set(reads.of(engine)) - ENGINE_REGISTRIES - MODULE_CALL_NAMES == names
    # What the engine reads of its integrator for the surprisal, once (the integrator's own calls
    # read their carried state again, as any call of it does).
    integrator = reads.of(engine.integrator)
    assert integrator["surprisal_decay"] <= 1 and integrator["_modules"] <= 1


@pytest.mark.parametrize("diagnose", [False, True])
def test_war_forward_reads_no_gate_setting_for_a_replaced_gate(diagnose):
    # A gate replaced on the instance takes none of the gate's layers and parameters; the
    # diagnostics report the coupling, the gain and the inference gate's mean, and read them then.
    engine = war_engine()
    engine.compute_gate = lambda x, state_delta, surprisal: torch.ones_like(state_delta)
    engine.forward_with_diagnostics(engine_input(), None, diagnose)
    with counting(engine) as reads:
        engine.forward_with_diagnostics(engine_input(), None, diagnose)
    assert reads.repeated(engine) == {}
    assert not set(reads.of(engine)) & {"surprisal_gain", "gate_train", "gate_infer", "infer_coupling"}
    # Without diagnostics the call takes none of the gate's parameters: it runs without them.
    del engine.surprisal_gain, engine.infer_coupling
    if diagnose:
        with pytest.raises(AttributeError, match="surprisal_gain"):
            engine.forward_with_diagnostics(engine_input(), None, diagnose)
    else:
        engine.forward_with_diagnostics(engine_input(), None, diagnose)


def test_integrator_compute_surprisal_reads_each_name_once():
    integrator = se.ListeningIntegratorV32(se.TevUnifiedConfig(d_model=4, d_state=ENGINE_WIDTH, n_layers=1))
    with counting(integrator) as reads:
        integrator.compute_surprisal(engine_input(), torch.zeros(2, ENGINE_WIDTH))
    assert reads.repeated(integrator) == {}
    assert set(reads.of(integrator)) == {"compute_surprisal", "surprisal_decay"}


@pytest.mark.parametrize("row", ["block", "bounded", "block-check"])
def test_a_block_reads_its_settings_through_its_class_s_own_lookup(row):
    # The block's reading asks the class's own __getattribute__ (here the counting one) for each
    # setting and child it reads by name, once, rather than taking them from its dictionary past it.
    module, call = BLOCK_ROWS[row]()
    with counting(module, children=False) as reads:
        call()
    assert {"integrator", "fortress", "config"} <= set(reads.of(module)), reads.of(module)


