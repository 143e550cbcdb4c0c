import math
import os
import subprocess
import sys

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")


def test_the_gated_recurrence_baseline_learns_text():
    # Without a norm before the tied head its residual stream grew until the loss ran away: about
    # 28 nats at step 100 here, the uniform guess being 5.5.
    sys.path.insert(0, BENCH)
    try:
        from baselines import GatedRecurrenceLM
    finally:
        sys.path.remove(BENCH)
    with open(os.path.join(ROOT, "examples", "data", "kestrel_notes.txt"), "rb") as f:
        data = torch.tensor(list(f.read()))
    torch.manual_seed(0)
    model = GatedRecurrenceLM(256, 64, 64)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda i: min(1.0, (i + 1) / 50))
    generator = torch.Generator().manual_seed(0)
    for _ in range(100):
        starts = torch.randint(0, data.numel() - 65, (8,), generator=generator)
        ids = torch.stack([data[s:s + 64] for s in starts.tolist()])
        loss = model(ids, labels=ids)["loss"]
        optimizer.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        schedule.step()
    assert loss.item() < 0.8 * math.log(256)


def test_quick_run_reports_every_model():
    run = subprocess.run([sys.executable, os.path.join(BENCH, "learning.py"), "--quick"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    rows = {line.split()[0]: line.split() for line in run.stdout.split("-- notes")[1].splitlines()[2:] if line.strip()}
    assert list(rows) == ["heavy", "lite", "fu", "fu-64", "fu-64-bounded", "transformer", "gru", "gated"]
    for name, row in rows.items():
        at_steps, at_seconds = float(row[3]), float(row[4])
        assert math.isfinite(at_steps) and math.isfinite(at_seconds) and len(row) == 7, name
