"""bench/compare.py: reading train_step.py's tables, pairing the rounds, and a run of two trees."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from support import ROOT

SCRIPT = os.path.join(ROOT, "bench", "compare.py")


@pytest.fixture(scope="module")
def program():
    spec = importlib.util.spec_from_file_location("compare", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# train_step.py's output as printed (two thread counts, two sizes at 4 threads, then the targets)
SAMPLE = """\
torch 1.13.0a0; 8 CPUs; load average 5.67 5.00 2.52; batch 8, vocabulary 256; malloc: freed memory kept

=== 1 thread(s): torch intra-op threads 1, inter-op 4, OpenBLAS threads 1, kernels Cooperlake; float32 matmul [256]^2 102.4 GFLOP/s

-- tiny: d_model 16, L 16, B 8; matmul best 102.4 GFLOP/s; baselines matched to 6756 parameters (transformer ff 44, gru hidden 20, gated state 24)
model              params  train tok/s  ms/step   xTF  infer tok/s   xTF  peak MB  inf MB  MF/tok  MFU tr MFU inf
transformer          6748        59724      2.1  1.00       417981  1.00      0.8     0.2   0.041    2.4%    5.6%
heavy                6756        62068      2.1  1.04       224391  0.54      0.7     0.2   0.050    3.0%    3.7%
fu                   5666       116908      1.1  1.96       626651  1.50      0.5     0.2   0.033    3.7%    6.7%

=== 4 thread(s): torch intra-op threads 4, inter-op 4, OpenBLAS threads 4, kernels Cooperlake; float32 matmul [1024]^2 380.0 GFLOP/s

-- tiny: d_model 16, L 16, B 8; matmul best 380.0 GFLOP/s; baselines matched to 6756 parameters (transformer ff 44, gru hidden 20, gated state 24)
model              params  train tok/s  ms/step   xTF  infer tok/s   xTF  peak MB  inf MB  MF/tok  MFU tr MFU inf
transformer          6748        50000      2.6  1.00       400000  1.00      nan     0.2   0.041    2.4%    5.6%
heavy                6756        55000      2.3  1.10       200000  0.50      0.7     0.2   0.050    3.0%    3.7%

-- small: d_model 128, L 128, B 8; matmul best 380.0 GFLOP/s; baselines matched to 300000 parameters (transformer ff 1000, gru hidden 200, gated state 300)
model              params  train tok/s  ms/step   xTF  infer tok/s   xTF  peak MB  inf MB  MF/tok  MFU tr MFU inf
transformer        300000        20000     51.2  1.00        90000  1.00     40.0    10.0   0.600   10.0%   20.0%
fu-64-bounded      280000        31000     33.0  1.55       120000  1.33     30.0     8.0   0.500   12.0%   22.0%

=== targets
tiny, 1 thr: heavy step 2.06 ms / transformer 2.14 ms = 0.96x (target <= 1.0x): met
tiny, 4 thr: fu step 1.09 ms / transformer 2.14 ms = 0.51x (target <= 0.5x): not met
tiny, heavy: 4 threads / 1 thread = 0.89x
"""


def test_every_model_row_is_read_under_its_thread_count_and_size(program):
    assert program.parse_train_step(SAMPLE) == {
        ("transformer", "tiny", 1): {"train": 59724, "infer": 417981},
        ("heavy", "tiny", 1): {"train": 62068, "infer": 224391},
        ("fu", "tiny", 1): {"train": 116908, "infer": 626651},
        ("transformer", "tiny", 4): {"train": 50000, "infer": 400000},
        ("heavy", "tiny", 4): {"train": 55000, "infer": 200000},
        ("transformer", "small", 4): {"train": 20000, "infer": 90000},
        ("fu-64-bounded", "small", 4): {"train": 31000, "infer": 120000},
    }


def runs(*speeds, size="small"):
    """One parsed run per (train, infer) pair: heavy at the given size and 1 thread."""
    return [{("heavy", size, 1): {"train": t, "infer": i}, ("transformer", size, 1): {"train": 1, "infer": 1}}
            for t, i in speeds]


@pytest.mark.parametrize("size, old, new, train_ratio, infer_ratio, holds", [
    # each round's ratio first, then their median: the slow second round is paired with its own old run
    ("small", runs((100, 200), (50, 100), (100, 200)), runs((96, 200), (49, 100), (110, 220)), 0.98, 1.0, "yes"),
    ("small", runs((100, 100)), runs((94, 100)), 0.94, 1.0, "no (train)"),
    ("large", runs((100, 100), size="large"), runs((95, 94), size="large"), 0.95, 0.94, "no (infer)"),
    ("tiny", runs((100, 100), size="tiny"), runs((86, 84), size="tiny"), 0.86, 0.84, "no (infer)"),
    ("tiny", runs((100, 100), size="tiny"), runs((85, 90), size="tiny"), 0.85, 0.90, "yes"),
    ("l256", runs((100, 100), size="l256"), runs((10, 10), size="l256"), 0.10, 0.10, "-"),
])
def test_ratio_is_the_median_of_paired_rounds_against_the_bound_of_its_size(
        program, size, old, new, train_ratio, infer_ratio, holds):
    (row,) = program.compare(old, new, ["heavy"])
    assert (row["variant"], row["size"], row["threads"]) == ("heavy", size, 1)
    assert row["train_ratio"] == pytest.approx(train_ratio)
    assert row["infer_ratio"] == pytest.approx(infer_ratio)
    assert row["holds"] == holds


FAKE_TRAIN_STEP = '''\
import os, sys
import speed  # the tree's own module, found only through PYTHONPATH
with open(os.environ["COMPARE_TEST_LOG"], "a") as log:
    log.write(os.path.basename(os.getcwd()) + " " + " ".join(sys.argv[1:]) + "\\n")
print("=== 1 thread(s): fake")
print("-- tiny: fake")
print("model              params  train tok/s  ms/step   xTF  infer tok/s   xTF")
print(f"heavy                 100 {speed.TRAIN:>12} 1.0 1.00 {speed.INFER:>12} 1.00")
'''


def fake_tree(path, train, infer):
    os.makedirs(path / "bench")
    (path / "bench" / "train_step.py").write_text(FAKE_TRAIN_STEP)
    (path / "speed.py").write_text(f"TRAIN = {train}\nINFER = {infer}\n")
    return str(path)


def test_each_tree_runs_its_own_script_in_turn_with_the_options_passed_on(program, tmp_path, monkeypatch, capsys):
    log = tmp_path / "log"
    monkeypatch.setenv("COMPARE_TEST_LOG", str(log))
    old, new = fake_tree(tmp_path / "old", 1000, 4000), fake_tree(tmp_path / "new", 1500, 1000)
    (row,) = program.main([old, new, "--rounds", "3", "--threads", "1", "--sizes", "tiny", "--variants", "heavy"])
    assert (row["train_ratio"], row["infer_ratio"], row["holds"]) == (1.5, 0.25, "no (infer)")
    options = "--threads 1 --sizes tiny --variants heavy"
    assert log.read_text().splitlines() == [f"{tree} {options}" for tree in ("old", "new", "new", "old", "old", "new")]
    out = capsys.readouterr().out
    assert "heavy           tiny      1        1000      1500    1.500        4000      1000    0.250   0.85  no (infer)" in out


@pytest.mark.parametrize("argv, message", [
    (["{tree}", "{tree}", "--rounds", "0"], "--rounds must be at least 1"),
    (["{tree}", "{missing}"], "NEW_TREE"),
    (["{missing}", "{tree}"], "OLD_TREE"),
])
def test_bad_arguments_are_refused_before_any_run(program, tmp_path, monkeypatch, capsys, argv, message):
    log = tmp_path / "log"
    monkeypatch.setenv("COMPARE_TEST_LOG", str(log))
    tree = fake_tree(tmp_path / "tree", 1, 1)
    with pytest.raises(SystemExit) as exit_:
        program.main([a.format(tree=tree, missing=str(tmp_path)) for a in argv])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
    assert not log.exists()


def test_quick_comparison_of_this_tree_with_itself():
    run = subprocess.run([sys.executable, SCRIPT, ROOT, ROOT, "--quick", "--rounds", "2"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("variant"))
    rows = [line.split() for line in lines[header + 1:]]
    assert [r[:3] for r in rows] == [["heavy", "tiny", "1"], ["fu", "tiny", "1"]]
    for r in rows:
        assert 0.2 < float(r[5]) < 5 and 0.2 < float(r[8]) < 5 and r[9] == "0.85"
