"""What a call reads of the modules it involves, by name: each public call reads what it uses once,
as it starts, and no name twice."""
import collections
import contextlib

import pytest
import torch

from silver_kestrel.architectures.fortress_core import fortress_core as fc
from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.heavy_core import split_engine as se
from silver_kestrel.architectures.lite_core import lite_core as lc
from read_counting import counting

WIDTH = 8


# ---------------------------------------------------------------------------------------------
# The cores. A core calls its blocks' entries (the check and the forward) and the slow fortress's
# pressure update and promotion as methods; each of those is an entry of its own that reads what
# it uses itself. The rows count what the core's own call reads, those entries counted apart.

# The heavy core's writes of its shock counters go through nn.Module.__setattr__, which reads the
# instance dictionary for itself: torch's reads, counted apart too.
CHILD_ENTRIES = {
    fe.WarEngineTevZOZU_V722_FU: ("_check_forward", "forward_with_diagnostics"),
    fe.FortressUnbrokenMemory: ("_update_global_pressure", "maybe_promote_to_deep_engram"),
    hc.ZuravMorvaV8_2H: ("__setattr__",),
}


@contextlib.contextmanager
def entries_apart(root):
    """While an entry of CHILD_ENTRIES runs (it and whatever it calls), the reads of every module
    under `root` are counted in scratch counters, not in those of the `counting` block inside."""
    modules = list(root.modules())
    depth = [0]
    saved = []

    def apart(cls, name):
        def entry(self, *args, **kwargs):
            if depth[0] == 0:
                for m in modules:
                    d = object.__getattribute__(m, "__dict__")
                    saved.append((d, d.get("_counted_reads")))
                    d["_counted_reads"] = collections.Counter()
            depth[0] += 1
            try:
                return getattr(super(made[cls], self), name)(*args, **kwargs)
            finally:
                depth[0] -= 1
                if depth[0] == 0:
                    for d, reads in saved:
                        if reads is None:
                            d.pop("_counted_reads", None)
                        else:
                            d["_counted_reads"] = reads
                    saved.clear()
        return entry

    made = {}
    originals = []
    for m in modules:
        cls = type(m)
        if cls not in CHILD_ENTRIES:
            continue
        if cls not in made:
            made[cls] = type(cls.__name__, (cls,), {n: apart(cls, n) for n in CHILD_ENTRIES[cls]})
        originals.append((m, cls))
        m.__class__ = made[cls]
    try:
        yield
    finally:
        for m, cls in originals:
            m.__class__ = cls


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

# What a core reads of the slow fortress itself: the temperature of the heads' disagreement, the
# engram list, the buffer registry and the entries it calls; none of the memory's other settings.
FORTRESS_NAMES = {"_kl_temperature", "engram_stack", "_buffers", "_update_global_pressure",
                  "maybe_promote_to_deep_engram"}


@pytest.mark.parametrize("row", list(CORE_ROWS))
def test_a_core_call_reads_no_name_twice(row):
    make, call = CORE_ROWS[row]
    torch.manual_seed(0)
    core = make()
    x = torch.randn(2, 5, WIDTH, generator=torch.Generator().manual_seed(1))
    call(core, x)  # carried states and hooks in place
    if row == "heavy_at_shock":
        at_shock(core)
    with entries_apart(core), counting(core) as reads:
        _, diagnostics = call(core, x)
    if row == "heavy_at_shock":
        assert diagnostics["shock_detected"] == 1.0
    assert all("_counted_reads" not in vars(m) for m in core.modules())
    for m in core.modules():
        if type(m).__module__.startswith("silver_kestrel"):  # torch's own modules read as torch does
            assert reads.repeated(m) == {}, (type(m).__name__, reads.repeated(m))
    assert reads.of(core)["__dict__"] == 1
    fortresses = {id(m): m for m in core.modules() if isinstance(m, fe.FortressUnbrokenMemory)}
    for fortress in fortresses.values():
        assert set(reads.of(fortress)) <= FORTRESS_NAMES, sorted(reads.of(fortress))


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
ENGINE_MODULE_CALL = {"forward", "_backward_hooks", "_forward_hooks", "_forward_pre_hooks"}


@pytest.mark.parametrize("case", list(ENGINE_CALLS))
def test_engine_entries_read_each_name_once(case):
    make, call, names = ENGINE_CALLS[case]
    engine = make()
    call(engine)
    with counting(engine) as reads:
        call(engine)
    assert reads.repeated(engine) == {}
    assert set(reads.of(engine)) - ENGINE_REGISTRIES - ENGINE_MODULE_CALL == names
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
    assert ("_parameters" in reads.of(engine)) == diagnose


def test_integrator_compute_surprisal_reads_each_name_once():
    integrator = se.ListeningIntegratorV32(se.TevUnifiedConfig(d_model=4, d_state=ENGINE_WIDTH, n_layers=1))
    with counting(integrator) as reads:
        integrator.compute_surprisal(engine_input(), torch.zeros(2, ENGINE_WIDTH))
    assert reads.repeated(integrator) == {}
    assert set(reads.of(integrator)) == {"compute_surprisal", "surprisal_decay", "_modules", "_buffers"}
