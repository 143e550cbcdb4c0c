"""What a call reads of the modules it involves, by name: each public call reads what it uses once,
as it starts, and no name twice (counted with a counting subclass on every module involved); a
memory call refuses a broken setting it reads before it writes anything, and no setting it does
not read."""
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

# (maker, call): the maker builds the memory, the call runs on it.
MEMORY_CALLS = {
    "forward_step": (memory, lambda m: m.forward_step()),
    "forward_step_with_engrams": (lambda: engram(engram(memory()), column=1), lambda m: m.forward_step()),
    "update_surprisal_stats": (memory, lambda m: m.update_surprisal_stats(torch.tensor(0.7))),
    "_compute_pressure": (memory, lambda m: m._compute_pressure(*PRESSURE)),
    "_update_global_pressure": (memory, lambda m: m._update_global_pressure(*PRESSURE)),
    "_update_global_pressure_logits": (memory, lambda m: m._update_global_pressure(*PRESSURE, **LOGITS)),
    "accumulate_covariance": (memory, lambda m: m.accumulate_covariance(torch.randn(2, 3, D))),
    "_compute_adaptive_rank": (memory, lambda m: m._compute_adaptive_rank(torch.tensor([4.0, 2.0, 1.0, 0.5]))),
    "maybe_promote_blocked": (lambda: engram(memory()), lambda m: m.maybe_promote_to_deep_engram(True, True)),
    "maybe_promote_structural_union": (lambda: ready_for_a_union(engram(memory(tau_stable_steps=4), column=7)),
                                       lambda m: m.maybe_promote_to_deep_engram(True, True)),
    "_compute_promotion_candidate": (lambda: ready_for_a_union(engram(memory(), column=7)),
                                     lambda m: m._compute_promotion_candidate()),
    "_compute_diag_fallback_candidate": (lambda: ready_for_a_union(engram(memory(), column=7)),
                                         lambda m: m._compute_diag_fallback_candidate()),
    "lifecycle_management_demotes": (
        lambda: at_step(engram(engram(memory(), usage=0.01, quality=0.1, conflict=0.9), column=1), 64),
        lambda m: m.lifecycle_management()),
    "lifecycle_management_off": (lambda: engram(memory(allow_demotion=False)), lambda m: m.lifecycle_management()),
    "compute_engram_usage_metrics": (lambda: engram(engram(memory()), column=1),
                                     lambda m: m.compute_engram_usage_metrics(torch.randn(2, 3, D))),
    "_update_joint_basis": (lambda: engram(engram(memory()), column=1), lambda m: m._update_joint_basis()),
    "projection_hook_in_backward": (lambda: engram(engram(memory()), column=1), project_through_hook),
    "last_promotion_reason": (memory, lambda m: m.last_promotion_reason()),
    "_union_mode_config_code": (memory, lambda m: m._union_mode_config_code()),
}


@pytest.mark.parametrize("case", list(MEMORY_CALLS))
def test_a_memory_call_reads_each_name_once(case):
    make, call = MEMORY_CALLS[case]
    mem = make()
    with counting(mem) as reads:
        call(mem)
    assert reads.repeated(mem) == {}
    # The override table and the buffers come from the instance dictionary, never read by name.
    assert not set(reads.of(mem)) & {"__dict__", "_parameters", "_buffers", "_modules"}, reads.of(mem)


# A setting that cannot be used: every conversion, truth test and comparison of it raises.
class Unusable(Exception):
    pass


class Broken:
    def __init__(self, name):
        self.name = name

    def _refuse(self, *args):
        raise Unusable(self.name)

    __float__ = __int__ = __index__ = __bool__ = __hash__ = _refuse
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _refuse
    __mod__ = __rmod__ = __neg__ = __abs__ = __str__ = __format__ = _refuse


# The settings a memory holds: its copies of its record's settings (every attribute the memory
# sets besides its state: found on an instance, not listed here), and its record's own fields.
_STATE = {"d_state", "config", "E_joint", "alpha_vector", "joint_basis_dirty", "engram_stack"}
MEMORY_SETTINGS = sorted(set(vars(memory())) - set(vars(torch.nn.Module())) - _STATE)
RECORD_SETTINGS = [f.name for f in dataclasses.fields(fe.FortressUnbrokenConfig)]
SETTINGS = [("memory", name) for name in MEMORY_SETTINGS] + [("config", name) for name in RECORD_SETTINGS]


def state_of(mem, listed):
    """What a call may write: the buffers, the engram list (whether it is still `listed`, and each
    entry) and the memory's own state attributes."""
    def value(v):
        return v.detach().clone() if isinstance(v, torch.Tensor) else v
    return {
        "buffers": {name: b.clone() for name, b in mem.named_buffers()},
        "engrams": (mem.engram_stack is listed,
                    [(value(basis), rank, quality, dataclasses.asdict(record))
                     for basis, rank, quality, record in mem.engram_stack]),
        "own": {name: value(vars(mem)[name]) for name in sorted(_STATE - {"engram_stack", "config"})},
    }


def assert_same_state(got, expected):
    torch.testing.assert_close(got, expected, rtol=0, atol=0, equal_nan=True)


def broken(make, where, name):
    torch.manual_seed(0)
    mem = make()
    setattr(mem if where == "memory" else mem.config, name, Broken(name))
    return mem


@pytest.mark.parametrize("case", list(MEMORY_CALLS))
def test_a_memory_call_refuses_a_broken_setting_it_reads_before_any_write_and_no_other(case):
    # Each setting broken in turn: a call that reads it (counted on an unbroken memory) refuses it
    # before it changes anything; a call that does not read it runs as it runs unbroken. So a call
    # refuses exactly the settings it reads, and checks each as it starts.
    make, call = MEMORY_CALLS[case]
    torch.manual_seed(0)
    mem = make()
    listed = mem.engram_stack
    with counting(mem, mem.config) as reads:
        call(mem)
    read = {("memory", n) for n in reads.of(mem)} | {("config", n) for n in reads.of(mem.config)}
    unbroken = state_of(mem, listed)
    refused = []
    for where, name in SETTINGS:
        mem = broken(make, where, name)
        listed = mem.engram_stack
        before = state_of(mem, listed)
        if (where, name) in read:
            with pytest.raises((TypeError, Unusable)) as info:
                call(mem)
            assert name in str(info.value), (where, name, info.value)
            assert_same_state(state_of(mem, listed), before)
            refused.append(name)
        else:
            call(mem)
            assert_same_state(state_of(mem, listed), unbroken)
    assert case.startswith(("forward_step", "last_promotion_reason")) or refused, case


def test_the_structural_union_row_runs_the_union():
    # The row above must reach the candidate, the union and the engram list after it.
    make, call = MEMORY_CALLS["maybe_promote_structural_union"]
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
    ours = [m for m in core.modules() if type(m).__module__.startswith("silver_kestrel")]
    # Every class of the package names it, whichever module was imported first.
    assert any(isinstance(m, se.ListeningIntegratorV32) for m in ours)
    for m in core.modules():
        if type(m).__module__.startswith("silver_kestrel"):  # torch's own modules read as torch does
            # A block run on both paths calls its integrator's compute_surprisal once a run, and
            # that method reads the integrator's decay once each time it is called.
            shared_runs = row == "heavy_shared" and isinstance(m, se.ListeningIntegratorV32)
            assert reads.repeated(m) == ({"surprisal_decay": 2} if shared_runs else {}), \
                (type(m).__name__, reads.repeated(m))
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




# ---------------------------------------------------------------------------------------------
# The language model's conversion


def test_a_language_model_converts_reading_the_registries_only_as_torch_does():
    # Whether the head is tied to the embedding is read through the runtime, which reads the
    # registries from the instances' dictionaries; by name, only nn.Module's own conversion reads
    # them, as it does for a plain embedding and head.
    from silver_kestrel import kestrel_model as km
    torch.manual_seed(0)
    model = km.create_kestrel_model(vocab_size=11, d_model=D, d_state=D, n_layers=0, morva_variant="fu")
    plain = [torch.nn.Embedding(11, D), torch.nn.Linear(D, 11, bias=False)]
    plain[1].weight = plain[0].weight
    with counting(model.embed_tokens, model.lm_head, *plain, children=False) as reads:
        model.double()
        for m in plain:
            m.double()
    assert model.lm_head.weight is model.embed_tokens.weight
    for ours, theirs in zip((model.embed_tokens, model.lm_head), plain):
        assert reads.of(ours)["_parameters"] == reads.of(theirs)["_parameters"], type(ours).__name__
