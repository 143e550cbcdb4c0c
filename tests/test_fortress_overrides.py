"""The fortress memory's methods that the block and the memory's own steps call through the
instance: a replacement on the instance or an override in a subclass takes part at every place
the step is taken, and settings changed between calls are seen by the next call."""
import pytest
import torch

from block_support import force_stable, make_block, promoting_block, spy
from silver_kestrel.architectures.heavy_core import fortress_engine as fe

# Reached by one training call of a block holding an engram, with stable statistics and a
# forced promotion due, and its backward pass.
FORWARD_STEPS = [
    "forward_step", "_update_global_pressure", "_compute_pressure", "maybe_promote_to_deep_engram",
    "_compute_promotion_candidate", "_compute_adaptive_rank", "_promote_candidate", "_union_mode_code",
    "_record_promotion_reason", "_set_promotion_diagnostics", "_reason_to_code", "update_post_union_impact",
    "create_joint_basis_projection_hook", "lifecycle_management", "compute_engram_usage_metrics",
    "last_promotion_reason", "_code_to_reason", "_union_mode_name", "_union_mode_config_code",
]
BACKWARD_STEPS = ["_update_joint_basis", "_compute_protection_strength", "_compute_alpha", "_update_yielding_state"]


def train_call(block):
    x = torch.randn(2, 3, 4, requires_grad=True)
    y, _ = block.forward_with_diagnostics(x, {"current_training_loss": torch.tensor(2.0)}, True)
    y.sum().backward()


def test_replacements_on_the_instance_are_called_at_every_step():
    block = promoting_block()
    calls = spy(block.fortress, *FORWARD_STEPS, *BACKWARD_STEPS)
    train_call(block)
    called = {name for name, _, _ in calls}
    assert set(FORWARD_STEPS + BACKWARD_STEPS) - called == set()
    assert len(block.fortress.engram_stack) == 2  # the forced union went through the replacements


@pytest.mark.parametrize("name", ["forward_step", "lifecycle_management", "_compute_alpha", "_promote_candidate"])
def test_a_subclass_override_is_called_instead_of_the_class_own(name):
    seen = []

    def override(self, *args, **kwargs):
        seen.append(name)
        return getattr(fe.FortressUnbrokenMemory, name)(self, *args, **kwargs)

    block = promoting_block()
    Mine = type("Mine", (fe.FortressUnbrokenMemory,), {name: override})
    mine = Mine(4, block.fortress_config)
    mine.load_state_dict(block.fortress.state_dict())
    mine.engram_stack = block.fortress.engram_stack
    force_stable(mine)
    block.fortress = mine
    train_call(block)
    assert seen


def test_settings_changed_between_calls_are_read_by_the_next_call():
    block = make_block(4)
    x = torch.randn(2, 3, 4)
    block.forward_with_diagnostics(x)
    block.fortress._tau_mu = "not a number"
    with pytest.raises(TypeError, match="_tau_mu"):
        block.forward_with_diagnostics(x)
    step = int(block.fortress.global_step)
    block.fortress._tau_mu = 1.2
    block.forward_with_diagnostics(x)
    assert int(block.fortress.global_step) == step + 1
