"""Attribute reads per public call: each call reads what it uses of a module once, as it starts."""
import pytest
import torch

from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from block_support import add_engram, make_block
from read_counting import counting


def setattr_dict_reads(module, name):
    """The reads of `__dict__` nn.Module.__setattr__ itself makes for one assignment of `name`."""
    value = getattr(module, name)
    with counting(module, children=False) as reads:
        setattr(module, name, value)
    return reads.of(module)["__dict__"]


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


# (maker of (module, call), the assignments of each counted module the call makes through
# nn.Module.__setattr__, as {role: (name, count)}, the public entries of the integrator it runs)
ROWS = {
    "block": (block_call(), {"integrator": ("sigma_prev", 1)}, 3),
    "block-diagnostics": (block_call(diagnostics=True), {"integrator": ("sigma_prev", 1)}, 3),
    "block-hooks": (block_call(engrams=True), {"integrator": ("sigma_prev", 1), "block": ("_sigma_hook_handle", 2)}, 3),
    "bounded": (block_call(bounded=True), {"integrator": ("sigma_prev", 2)}, 3),
    "bounded-hooks": (block_call(bounded=True, engrams=True),
                      {"integrator": ("sigma_prev", 2), "block": ("_sigma_hook_handle", 2)}, 3),
    "block-check": (check_call, {}, 1),
    "block-gate": (gate_call, {}, 0),
    "integrator-forward": (integrator_call("forward"), {"integrator": ("sigma_prev", 1)}, 1),
    "integrator-forward_with_diagnostics": (integrator_call("forward_with_diagnostics"),
                                            {"integrator": ("sigma_prev", 1)}, 1),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_no_name_of_the_block_or_the_integrator_is_read_twice(row):
    make, writes, integrator_entries = ROWS[row]
    module, call = make()
    block = module if isinstance(module, fe.WarEngineTevZOZU_V722_FU) else None
    integrator = block.integrator if block is not None else module
    roles = {"integrator": integrator}
    if block is not None:
        roles["block"] = block
    allowed = {role: 0 for role in roles}
    for role, (name, count) in writes.items():
        allowed[role] = count * setattr_dict_reads(roles[role], name)
    with counting(module) as reads:
        call()
    entries = {"block": 1, "integrator": integrator_entries}
    for role, m in roles.items():
        counted = reads.of(m)
        repeated = {k: v for k, v in counted.items() if v > 1 and k != "__dict__"}
        assert repeated == {}, (role, repeated)
        # Its dictionary once per public entry of it that the call runs, beside what torch's own
        # __setattr__ reads for the call's assignments.
        assert counted["__dict__"] <= entries[role] + allowed[role], (role, counted)
