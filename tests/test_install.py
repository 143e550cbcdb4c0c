"""The package installed by the README's commands, into a folder of its own or into a virtual
environment, works away from the checkout."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

RUN = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import torch
    from silver_kestrel.kestrel_model import create_kestrel_model
    from silver_kestrel.architectures.heavy_core import fortress_engine as heavy
    from silver_kestrel.architectures.lite_core import fortress_engine as lite
    import silver_kestrel
    assert silver_kestrel.__file__.startswith(sys.argv[1]), silver_kestrel.__file__
    assert not any(p.startswith(sys.argv[2]) for p in sys.path if p), sys.path
    assert lite is heavy
    torch.manual_seed(0)
    model = create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=1, morva_variant="fu")
    ids = torch.randint(0, 11, (2, 5))
    out = model(ids, labels=ids)
    out["loss"].backward()
    print(tuple(out["logits"].shape), bool(torch.isfinite(out["loss"])))
""")


def install_commands():
    """The README's install commands, each block as it is written there."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n### Installing\n")
    section = text[start:text.index("\n## ", start)]
    return [textwrap.dedent(block) for block in re.findall(r"\n\n((?:    .*\n)+)", section)]


def pip_available():
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


@pytest.mark.skipif(not pip_available(), reason="pip is not installed")
@pytest.mark.skipif(bool(os.environ.get("KESTREL_SANITIZED")),
                    reason="builds and installs a plain package: nothing of the sanitized build runs")
def test_the_readmes_install_commands_run_as_written(tmp_path):
    # Each command as the README gives it, from the checkout, offline, in a home folder of its own:
    # into a folder, and into a virtual environment that sees the system's torch.
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in env:
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    blocks = install_commands()
    assert len(blocks) == 2, blocks
    for block in blocks:
        for line in block.splitlines():
            run = subprocess.run(["bash", "-c", line], cwd=ROOT, env=env, capture_output=True, text=True)
            assert run.returncode == 0, (line, run.stdout, run.stderr)

    installed = home / "kestrel-lib" / "silver_kestrel"
    assert (installed / "py.typed").is_file()
    assert (installed / "kestrel_model.pyi").is_file()
    modules = sorted(p for p in installed.rglob("*.so"))
    assert not any(p.is_symlink() for p in modules)
    if shutil.which("readelf"):
        for p in modules:
            dynamic = subprocess.run(["readelf", "-d", str(p)], capture_output=True, text=True, check=True).stdout
            paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
            assert all(entry.startswith("$ORIGIN") for path in paths for entry in path.split(":")), (p, paths)

    # Moved after installation: nothing points back to where it was built.
    moved = tmp_path / "moved"
    shutil.move(str(installed.parent), str(moved))
    # And the environment's own interpreter finds the package in the environment.
    python = str(home / "kestrel-env" / "bin" / "python")
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    work = tmp_path / "elsewhere"
    work.mkdir()
    for interpreter, packages in ((sys.executable, str(moved)), (python, site)):
        result = subprocess.run([interpreter, "-I", "-c", RUN, packages, ROOT], cwd=work,
                                capture_output=True, text=True, env={"PATH": os.environ.get("PATH", "")})
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["(2,", "5,", "11)", "True"]
