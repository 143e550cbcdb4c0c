"""Attribute reads per call: each public entry reads what it uses of its modules once, as it starts,
and reads nothing it does not use (counted with a counting subclass on every module involved)."""
import pytest
import torch

from read_counting import counting
from silver_kestrel.architectures.heavy_core import split_engine as se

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
