"""How well every Kestrel variant learns real text against the plain-PyTorch baselines.

Each model learns bytes of a text (the first 90% of it; the last 10% are held out) with the
example program's recipe: AdamW, a linear warm-up, gradient clipping at 1.0, batches of random
windows. Printed per text and model: trainable parameters, the held-out loss in bits per byte after
a fixed number of steps and after a fixed training time (evaluation not counted), the steps the
time allowed, and the longest row of any carried recurrent state at the end. The baselines of
bench/baselines.py have the heavy model's parameter count, as in bench/train_step.py.

The held-out text is read as one batch of streams (rows), each a run of consecutive windows taken
call by call, and scored twice, each time by a copy of the model (the copy's carried states and
statistics are thrown away, so the evaluation leaves the training run untouched):
- carried: the copy keeps the recurrent state from call to call, as training does (the first
  call starts from the state the last training step left, a window unrelated to it, as every
  training step does; the later ones from the text just before);
- reset: every call starts from a zero state (reset_sequence(0.0)), which training never sees
  after its first step.
For each the mean and the median over the windows are printed: a window that the model scores
far off (a run of one repeated byte, say) moves the mean by a large share on its own.

The texts: the example's bundled notes (examples/data/) and the licences Debian ships in
/usr/share/common-licenses, concatenated in name order. It prints what it measured; there is no
target.

    /usr/bin/python3 bench/learning.py                       # every model, both texts
    /usr/bin/python3 bench/learning.py --models heavy,fu-64,transformer,gated --lr 3e-3
    /usr/bin/python3 bench/learning.py --lrs 1e-3,2e-3,3e-3 --steps 1200 --seconds 0
    /usr/bin/python3 bench/learning.py --quick               # smoke run: seconds

With --lrs the table has one row per model and learning rate, and a row that diverged (a
non-finite training loss) says at which step.
"""
import argparse
import copy
import glob
import math
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # read when torch loads; see train_step.py

import torch  # noqa: E402

from train_step import BASELINES, make_model, matched_width, set_threads, thread_report, trainable  # noqa: E402

MODELS = ["heavy", "lite", "fu", "fu-64", "fu-64-bounded"] + list(BASELINES)
NOTES = os.path.join(ROOT, "examples", "data", "kestrel_notes.txt")
LICENSES = "/usr/share/common-licenses"
EVAL_WINDOWS = 32


def texts(names):
    found = {}
    for name in names:
        if name == "notes":
            with open(NOTES, "rb") as f:
                found[name] = f.read()
        elif name == "licenses":
            paths = sorted(p for p in glob.glob(os.path.join(LICENSES, "*")) if os.path.isfile(p))
            blob = b""
            for path in paths:
                with open(path, "rb") as f:
                    blob += f.read()
            if blob:
                found[name] = blob
            else:
                print(f"(no text in {LICENSES}: skipped)")
        else:
            with open(name, "rb") as f:
                found[os.path.basename(name)] = f.read()
    return found


def split(blob, seq_len):
    data = torch.tensor(list(blob), dtype=torch.long)
    cut = int(data.numel() * 0.9)
    train, held = data[:cut], data[cut:]
    if held.numel() < seq_len or train.numel() < seq_len:
        raise SystemExit(f"a text of {data.numel()} bytes is too short for windows of {seq_len}")
    return train, held


def windows(data, count, seq_len, generator):
    starts = torch.randint(0, data.numel() - seq_len + 1, (count,), generator=generator)
    return torch.stack([data[s:s + seq_len] for s in starts.tolist()])


def stream_windows(data, count, seq_len, batch, generator):
    """The held-out windows as [calls, batch, seq_len]: row r of call k + 1 is the window right
    after row r of call k in `data`. About `count` windows in all (calls = count // batch, at least
    one, fewer where the text is too short), each row starting at a random offset."""
    calls = max(1, min(count // batch, data.numel() // seq_len))
    span = calls * seq_len
    starts = torch.randint(0, data.numel() - span + 1, (batch,), generator=generator)
    rows = torch.stack([data[s:s + span] for s in starts.tolist()])
    return rows.view(batch, calls, seq_len).transpose(0, 1).contiguous()


def window_bits(logits, ids):
    """Each window's mean next-byte loss in bits, [batch]: the model's loss is their mean."""
    per_token = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.size(-1)),
                                                  ids[:, 1:].reshape(-1), reduction="none")
    return per_token.view(ids.size(0), -1).mean(dim=1) / math.log(2)


def carried_integrators(model):
    return [m for m in model.modules() if isinstance(getattr(m, "sigma_prev", None), torch.Tensor)]


def held_out_scores(model, held_windows):
    """Bits per byte of every held-out window ([calls, batch, seq_len], see stream_windows), scored
    by copies of the model: {"carried": [...], "reset": [...]}, window by window, call after call."""
    scores = {}
    for mode in ("carried", "reset"):
        probe = copy.deepcopy(model)
        probe.eval()
        integrators = carried_integrators(probe)
        bits = []
        with torch.no_grad():
            for ids in held_windows:
                if mode == "reset":
                    for integrator in integrators:
                        integrator.reset_sequence(0.0)
                bits += window_bits(probe(ids)["logits"], ids).tolist()
        scores[mode] = bits
    return scores


def summary(scores):
    """Mean and median of each mode's window scores."""
    out = {}
    for mode, bits in scores.items():
        out[mode] = statistics.fmean(bits)
        out[mode + " median"] = statistics.median(bits)
    return out


def held_out_bits(model, held_windows):
    return summary(held_out_scores(model, held_windows))


def learn(model, train, held_windows, args, lr):
    """Trains until both budgets are spent; returns (scores at --steps, scores at --seconds, steps
    in --seconds, step at which the loss turned non-finite or None), the scores as held_out_bits
    gives them."""
    parameters = [p for p in model.parameters() if p.requires_grad]
    optimizer = torch.optim.AdamW(parameters, lr=lr)
    warmup = max(args.warmup, 1)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda i: min(1.0, (i + 1) / warmup))
    generator = torch.Generator().manual_seed(args.seed)
    at_steps = at_time = steps_in_time = None
    clock, step = 0.0, 0
    while at_steps is None or at_time is None:
        step += 1
        ids = windows(train, args.batch, args.seq_len, generator)
        start = time.perf_counter()
        model.train()
        loss = model(ids, labels=ids)["loss"]
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(parameters, 1.0)
        optimizer.step()
        schedule.step()
        clock += time.perf_counter() - start
        if not math.isfinite(loss.item()):
            return at_steps, at_time, steps_in_time, step
        if at_time is None and clock >= args.seconds:
            at_time, steps_in_time = held_out_bits(model, held_windows), step
        if step == args.steps:
            at_steps = held_out_bits(model, held_windows)
    return at_steps, at_time, steps_in_time, None


def largest_carried_state(model):
    """The longest row of any carried recurrent state (sigma_prev), or None for a model without."""
    lengths = [m.sigma_prev.norm(dim=-1).max().item() for m in carried_integrators(model)]
    return max(lengths) if lengths else None


SCORES = ("carried", "carried median", "reset", "reset median")


def cell(value):
    return f"{value:>9.3f}" if value is not None else f"{'-':>9}"


def cells(scores):
    return "".join(cell(scores[k] if scores else None) for k in SCORES)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--models", default=",".join(MODELS), help=f"comma-separated models of {', '.join(MODELS)}")
    p.add_argument("--texts", default="notes,licenses",
                   help="comma-separated texts: notes, licenses or a file's path (default: notes,licenses)")
    p.add_argument("--d-model", type=int, default=64, help="model and state width (default: 64)")
    p.add_argument("--n-layers", type=int, default=2, help="blocks of the stacked backbones (default: 2)")
    p.add_argument("--batch", type=int, default=8, help="sequences per step (default: 8)")
    p.add_argument("--seq-len", type=int, default=128, help="bytes per sequence (default: 128)")
    p.add_argument("--steps", type=int, default=400, help="the step budget (default: 400)")
    p.add_argument("--seconds", type=float, default=20.0, help="the time budget in seconds (default: 20)")
    p.add_argument("--lr", type=float, default=1e-3, help="peak learning rate of AdamW (default: 1e-3)")
    p.add_argument("--lrs", default=None, help="comma-separated learning rates to sweep instead of --lr")
    p.add_argument("--warmup", type=int, default=50, help="warm-up steps (default: 50)")
    p.add_argument("--threads", type=int, default=4, help="torch and OpenBLAS threads (default: 4)")
    p.add_argument("--seed", type=int, default=0, help="seed of the batches (default: 0)")
    p.add_argument("--quick", action="store_true", help="smoke run: tiny sizes, a few steps, the notes only")
    args = p.parse_args(argv)
    if args.quick:
        args.d_model, args.seq_len, args.steps, args.seconds, args.warmup, args.texts = 16, 32, 3, 0.0, 1, "notes"
    models = [m for m in args.models.split(",") if m]
    for m in models:
        if m not in MODELS:
            p.error(f"unknown model {m!r}")
    lrs = [float(x) for x in args.lrs.split(",") if x] if args.lrs else [args.lr]
    set_threads(args.threads)

    d = args.d_model
    heavy_params = trainable(make_model("heavy", d, {}, args.n_layers))
    widths = {b: matched_width(cls, d, heavy_params) for b, cls in BASELINES.items()}
    print(f"torch {torch.__version__}; {thread_report()}; d_model {d}, L {args.seq_len}, B {args.batch}; "
          f"AdamW, {args.warmup} warm-up steps, clipping 1.0; budgets {args.steps} steps and {args.seconds:g} s; "
          f"baselines matched to {heavy_params} parameters")
    rows = []
    for text, blob in texts([t for t in args.texts.split(",") if t]).items():
        train, held = split(blob, args.seq_len)
        held_windows = stream_windows(held, EVAL_WINDOWS, args.seq_len, args.batch, torch.Generator().manual_seed(1))
        calls, rows_per_call = held_windows.shape[:2]
        print(f"\n-- {text}: {train.numel()} bytes to learn, {held.numel()} held out, scored as {rows_per_call} "
              f"streams of {calls} consecutive windows; uniform guess 8.000 bits/byte")
        heads = "".join(f"{h:>9}" for h in ("carried", "median", "reset", "median"))
        print(f"{'':<34}{' after --steps ':-^35} {' after --seconds ':-^35}")
        print(f"{'model':<16}{'lr':>8}{'params':>9}{heads}{heads}{'steps':>7}{'state':>10}  diverged")
        for name in models:
            for lr in lrs:
                model = make_model(name, d, widths, args.n_layers)
                at_steps, at_time, steps_in_time, diverged = learn(model, train, held_windows, args, lr)
                state = largest_carried_state(model)
                rows.append(dict(text=text, model=name, lr=lr, at_steps=at_steps, at_time=at_time, diverged=diverged,
                                 state=state))
                print(f"{name:<16}{lr:>8.0e}{trainable(model):>9}{cells(at_steps)}{cells(at_time)}"
                      f"{steps_in_time if steps_in_time is not None else '-':>7}"
                      f"{f'{state:>10.3g}' if state is not None else f'{chr(45):>10}'}"
                      f"  {'at step ' + str(diverged) if diverged else ''}", flush=True)
    return rows


if __name__ == "__main__":
    main()
