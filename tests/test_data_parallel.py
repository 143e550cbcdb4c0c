"""Training under DistributedDataParallel: two gloo processes on one host, meeting through a file
store, each on its own batches, with engrams forming (the rank program is data_parallel_rank.py)."""
import os
import subprocess
import sys

import pytest
import torch

from support import ROOT

RANK_PROGRAM = os.path.join(ROOT, "tests", "data_parallel_rank.py")
STEPS = 50


def train_two_ranks(tmp_path, variant, broadcast_buffers, timeout=240):
    """Both ranks' results. A rank that fails or hangs fails the test; neither outlives it."""
    # One thread for torch and OpenBLAS each: the same sums from run to run. The ranks meet through
    # a file store, so torch 2.x's TCP store (and its libuv) plays no part.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "tests")]),
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    args = [str(tmp_path / "store"), str(tmp_path), variant, str(int(broadcast_buffers)), str(STEPS)]
    procs = [subprocess.Popen([sys.executable, RANK_PROGRAM, str(rank), *args], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for rank in (0, 1)]
    try:
        for p in procs:
            _, err = p.communicate(timeout=timeout)
            assert p.returncode == 0, err[-4000:]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    return [torch.load(tmp_path / f"rank{rank}.pt") for rank in (0, 1)]


@pytest.mark.parametrize("variant, broadcast_buffers", [("fu", True), ("fu", False), ("lite", True), ("heavy", True)])
def test_training_keeps_parameters_equal_and_identifiers_distinct(tmp_path, variant, broadcast_buffers):
    ranks = train_two_ranks(tmp_path, variant, broadcast_buffers)
    params = [r["parameters"] for r in ranks]
    assert list(params[0]) == list(params[1])
    for name in params[0]:
        assert torch.equal(params[0][name], params[1][name]), name
    assert params[0]["embed_tokens.weight"].ne(ranks[0]["initial"]).any()  # it did train
    for rank in ranks:
        assert len(rank["losses"]) == STEPS
        assert any(f["ids"] for f in rank["fortresses"])  # engrams formed
        made, ran = zip(*rank["hooks"])
        assert made == ran and made[-1] > 0  # every step's projection hooks ran in its backward
        for f in rank["fortresses"]:
            ids = f["ids"]
            assert len(set(ids)) == len(ids), ids
            assert int(f["buffers"]["next_engram_id"]) > max(ids, default=-1)
            assert int(f["buffers"]["sacred_engrams"]) == len(ids)
