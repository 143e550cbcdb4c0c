"""Tracing: how far a traced model's logits drift from the model's.

Each variant's model (vocabulary 11, width 16, 2 layers, the factory's other defaults) trains
--steps steps (AdamW, lr 3e-3, batches of 8 random sequences of 32 tokens). Then, in evaluation
mode and under torch.no_grad(), one call at the batch size gives the carried states the batch's
rows, a copy is taken to stand for the model, and the model's logits are traced
(torch.jit.trace, check_trace=False); the copy makes the call the trace made. Both are then called
on the same --calls batches of 4 random sequences of 32 tokens. The table gives the largest
absolute difference of their logits at the first call and over the first 10 and all calls, and
the largest logit magnitude over all calls.

    /usr/bin/python3 bench/trace_drift.py                 # a few seconds
    /usr/bin/python3 bench/trace_drift.py --variants heavy --steps 100 --calls 100
"""
import argparse
import copy
import os
import sys
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if __name__ == "__main__":
    sys.path.insert(0, ROOT)

import torch  # noqa: E402

from silver_kestrel.kestrel_model import create_kestrel_model  # noqa: E402

VOCAB, WIDTH, LAYERS, LENGTH = 11, 16, 2, 32
with open(os.path.join(ROOT, "examples", "data", "kestrel_notes.txt"), "rb") as notes:
    TEXT = torch.tensor(list(notes.read()))


class Logits(torch.nn.Module):
    """What a deployment traces: a language model's logits."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, ids):
        return self.model(ids)["logits"]


def batch(rows, seed):
    """`rows` windows of the bundled notes, each byte taken modulo the vocabulary."""
    starts = torch.randint(0, len(TEXT) - LENGTH, (rows,), generator=torch.Generator().manual_seed(seed))
    return torch.stack([TEXT[i:i + LENGTH] for i in starts]) % VOCAB


def trained(variant, steps):
    torch.manual_seed(0)
    model = create_kestrel_model(VOCAB, WIDTH, WIDTH, LAYERS, morva_variant=variant)
    optimiser = torch.optim.AdamW(model.parameters(), lr=3e-3)
    for step in range(steps):
        ids = batch(8, 100 + step)
        optimiser.zero_grad()
        model(ids, labels=ids)["loss"].backward()
        optimiser.step()
    return model


def drift(variant, steps, calls):
    """The largest |traced - model| at the first call, over 10 calls and over all, and max |logit|."""
    wrapper = Logits(trained(variant, steps).eval())
    with torch.no_grad():
        ids = batch(4, 7)
        wrapper(ids)  # every carried state takes the batch's rows
        twin = copy.deepcopy(wrapper)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", torch.jit.TracerWarning)  # what the trace fixes, measured here
            traced = torch.jit.trace(wrapper, ids, check_trace=False)
        twin(ids)  # the call the trace made
        differences, magnitude = [], 0.0
        for call in range(calls):
            ids = batch(4, 1000 + call)
            expected = twin(ids)
            differences.append((traced(ids) - expected).abs().max().item())
            magnitude = max(magnitude, expected.abs().max().item())
    return differences[0], max(differences[:10]), max(differences), magnitude


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--variants", nargs="+", default=["heavy", "lite", "fu", "fu-64", "fu-64-bounded"])
    parser.add_argument("--steps", type=int, default=30, help="training steps before the trace")
    parser.add_argument("--calls", type=int, default=40, help="calls compared after the trace")
    args = parser.parse_args()
    torch.set_num_threads(1)
    print(f"{'variant':13} {'call 1':>9} {'calls 1-10':>11} {f'calls 1-{args.calls}':>11} {'max |logit|':>12}")
    for variant in args.variants:
        first, ten, every, magnitude = drift(variant, args.steps, args.calls)
        print(f"{variant:13} {first:9.2e} {ten:11.2e} {every:11.2e} {magnitude:12.3f}")


if __name__ == "__main__":
    main()
