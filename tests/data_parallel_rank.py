"""One rank of a data-parallel training run: a small language model under DistributedDataParallel
(gloo, two processes, a file store), its fortresses set to promote within a few steps, each rank
on a shard of its own.

    data_parallel_rank.py RANK STORE OUT_DIR VARIANT BROADCAST_BUFFERS STEPS [WIDTH]

writes OUT_DIR/rank{RANK}.pt: the seconds the steps took, the model's buffers, the parameters and
the embedding they started from, the losses, the engram counts after each step, and per fortress
its buffers, its engram list (identifiers and bases) and the joint basis and coefficients it last
projected with.
"""
import datetime
import logging
import sys
import time

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

from silver_kestrel import kestrel_model as km
from kestrel_support import fortresses

# Every call counts as stable and as a trigger and a few samples of evidence are enough, but only a
# candidate that explains nearly all of the state's variance is promoted: whether one does depends
# on the rank's own data.
PROMOTING = dict(tau_mu=100.0, tau_sigma=100.0, cosmic_surprisal_z_threshold=-10.0,
                 shakti_tension_z_threshold=-10.0, tau_stable_steps=4, cov_samples_min=4, calm_window_steps=0,
                 quality_threshold=0.988)
VOCAB = 11


def batch(rank, generator):
    """Rank 0's shard holds counting sequences (a random start and stride: the next token can be
    learnt), rank 1's uniform noise, so that the ranks' states and their engrams differ."""
    if rank == 1:
        return torch.randint(0, VOCAB, (4, 12), generator=generator)
    start = torch.randint(0, VOCAB, (4, 1), generator=generator)
    stride = torch.randint(1, 3, (4, 1), generator=generator)
    return (start + stride * torch.arange(12)) % VOCAB


def main(argv):
    rank, store, out_dir, variant = int(argv[0]), argv[1], argv[2], argv[3]
    broadcast, steps = argv[4] == "1", int(argv[5])
    width = int(argv[6]) if len(argv) > 6 else 16
    logging.disable(logging.CRITICAL)
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method=f"file://{store}", rank=rank, world_size=2,
                            timeout=datetime.timedelta(seconds=60))
    torch.manual_seed(0)  # the same start on both ranks
    model = km.KestrelCausalLM(km.KestrelModelConfig(vocab_size=VOCAB, d_model=width, d_state=width, n_layers=1,
                                                     morva_variant=variant))
    for f in fortresses(model):
        for name, value in PROMOTING.items():
            setattr(f, "_" + name, value)
    initial = model.embed_tokens.weight.detach().clone()
    # Every projection hook a call makes must run in that step's backward.
    hooks = {"made": 0, "ran": 0}
    for f in fortresses(model):
        def create(original=f.create_joint_basis_projection_hook):
            hook = original()
            hooks["made"] += 1

            def counted(grad):
                hooks["ran"] += 1
                return hook(grad)
            return counted
        f.create_joint_basis_projection_hook = create
    ddp = DistributedDataParallel(model, broadcast_buffers=broadcast)
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    data = torch.Generator().manual_seed(1000 + rank)
    losses, counts, hook_counts = [], [], []
    started = time.perf_counter()
    for _ in range(steps):
        ids = batch(rank, data)
        loss = ddp(ids, labels=ids)["loss"]
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
        counts.append([len(f.engram_stack) for f in fortresses(model)])
        hook_counts.append((hooks["made"], hooks["ran"]))
    seconds = time.perf_counter() - started
    torch.save({
        "seconds": seconds,
        "buffers": {k: v.detach() for k, v in model.named_buffers()},
        "parameters": {k: v.detach() for k, v in model.named_parameters()},
        "initial": initial,
        "losses": losses,
        "counts": counts,
        "hooks": hook_counts,
        "fortresses": [{
            "buffers": {k: v.detach() for k, v in f.named_buffers()},
            "ids": [entry[3].engram_id for entry in f.engram_stack],
            "bases": [entry[0][:, :entry[1]] for entry in f.engram_stack],
            "E_joint": f.E_joint,
            "alpha_vector": f.alpha_vector,
        } for f in fortresses(model)],
    }, f"{out_dir}/rank{rank}.pt")
    dist.barrier()
    dist.destroy_process_group()


if __name__ == "__main__":
    main(sys.argv[1:])
