import contextlib
import copy
import io
import math
import os
import subprocess
import sys

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")


@pytest.fixture(scope="module")
def learning():
    sys.path.insert(0, BENCH)
    try:
        import learning
    finally:
        sys.path.remove(BENCH)
    return learning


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
    rows = {line.split()[0]: line.split() for line in run.stdout.split("-- notes")[1].splitlines()[3:] if line.strip()}
    assert list(rows) == ["heavy", "lite", "fu", "fu-64", "fu-64-bounded", "transformer", "gru", "gated"]
    for name, row in rows.items():
        # lr, params, then after the steps and after the time: carried mean and median, reset mean and
        # median; then the steps the time allowed and the longest carried row.
        assert len(row) == 13, (name, row)
        scores = [float(x) for x in row[3:11]]
        assert all(math.isfinite(x) for x in scores), name
        if name in ("transformer", "gru", "gated"):  # nothing carried: both ways score alike
            assert scores[0:2] == scores[2:4] and scores[4:6] == scores[6:8], name


@pytest.mark.parametrize("length, count, seq_len, batch, calls", [
    (1000, 32, 16, 8, 4),   # 8 streams of 4 consecutive windows
    (1000, 32, 16, 3, 10),  # a batch that does not divide the count: 10 calls of 3
    (1000, 4, 16, 8, 1),    # fewer windows asked than rows: one call
    (40, 32, 16, 4, 2),     # a short text: as many calls as fit
])
def test_held_out_streams_are_consecutive_windows(learning, length, count, seq_len, batch, calls):
    data = torch.arange(length)
    held = learning.stream_windows(data, count, seq_len, batch, torch.Generator().manual_seed(3))
    assert held.shape == (calls, batch, seq_len)
    for row in range(batch):
        stream = held[:, row].reshape(-1)  # the row's windows, call after call
        start = stream[0].item()
        assert torch.equal(stream, torch.arange(start, start + calls * seq_len)), row


def _score_in_order(model, held, reset):
    probe = copy.deepcopy(model)
    probe.eval()
    bits = []
    with torch.no_grad():
        for ids in held:
            if reset:
                for m in probe.modules():
                    if isinstance(getattr(m, "sigma_prev", None), torch.Tensor):
                        m.reset_sequence(0.0)
            out = probe(ids, labels=ids)
            logits = out["logits"]
            for row in range(ids.size(0)):
                bits.append(torch.nn.functional.cross_entropy(logits[row, :-1], ids[row, 1:]).item() / math.log(2))
            # the windows' scores average to the model's own loss
            assert sum(bits[-ids.size(0):]) / ids.size(0) == pytest.approx(out["loss"].item() / math.log(2), rel=1e-5)
    return bits


@pytest.mark.parametrize("variant", ["heavy", "fu-64"])
def test_held_out_text_is_scored_carried_and_from_a_reset(learning, variant):
    from silver_kestrel.kestrel_model import create_kestrel_model

    torch.manual_seed(0)
    with contextlib.redirect_stdout(io.StringIO()):
        model = create_kestrel_model(vocab_size=256, d_model=16, d_state=16, n_layers=2, morva_variant=variant)
    data = torch.randint(0, 256, (400,), generator=torch.Generator().manual_seed(1))
    model.train()
    ids = data[:64].view(4, 16)
    model(ids, labels=ids)["loss"].backward()  # a training call leaves a carried state of 4 rows
    states = {name: m.sigma_prev.clone() for name, m in model.named_modules()
              if isinstance(getattr(m, "sigma_prev", None), torch.Tensor)}
    assert states and any(s.abs().sum() > 0 for s in states.values())
    weights = copy.deepcopy(model.state_dict())

    held = learning.stream_windows(data[64:], 12, 16, 4, torch.Generator().manual_seed(2))
    scores = learning.held_out_scores(model, held)

    assert scores["carried"] == pytest.approx(_score_in_order(model, held, reset=False), rel=1e-6)
    assert scores["reset"] == pytest.approx(_score_in_order(model, held, reset=True), rel=1e-6)
    # the first call of the carried score starts from the state training left, not from zeros
    assert scores["carried"][:4] != pytest.approx(scores["reset"][:4], rel=1e-6)
    # the model scored is left as it was
    for name, m in model.named_modules():
        if name in states:
            assert torch.equal(m.sigma_prev, states[name]), name
    for key, value in model.state_dict().items():
        assert torch.equal(value, weights[key]), key

    figures = learning.summary(scores)
    assert set(figures) == {"carried", "carried median", "reset", "reset median"}
    for mode in ("carried", "reset"):
        assert figures[mode] == pytest.approx(sum(scores[mode]) / len(scores[mode]))
        median = figures[mode + " median"]
        assert 2 * sum(x <= median for x in scores[mode]) >= len(scores[mode]) <= 2 * sum(x >= median for x in scores[mode])


def test_the_median_is_not_ruled_by_one_window(learning):
    figures = learning.summary({"carried": [3.0, 25.0, 3.5, 4.0, 4.5], "reset": [4.0, 5.0, 30.0, 1.0]})
    assert figures == {"carried": 8.0, "carried median": 4.0, "reset": 10.0, "reset median": 4.5}
