import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def readme_section(title):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def test_the_use_example_runs_as_written(tmp_path):
    # The README's own words, run in a fresh interpreter in an empty directory: the example cannot
    # go stale without this failing.
    code = re.search(r"```python\n(.*?)```", readme_section("Use"), re.S).group(1)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if not line.startswith("[MORVA]")]  # the core's banner
    assert len(lines) == 3, lines
    assert re.fullmatch(r"loss \d+\.\d{3} nats", lines[0]), lines
    assert lines[1] == "logits (4, 64, 256)"
    assert re.fullmatch(r"global pressure -?\d+\.\d{4}, mode (FLOW|SIEGE)", lines[2]), lines
    assert (tmp_path / "kestrel.pt").is_file()
