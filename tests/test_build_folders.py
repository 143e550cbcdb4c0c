"""A build folder configured for another checkout is never built as it is: a copy of a built
checkout (or a checkout moved elsewhere) builds and installs its own sources, and writes nothing
into the checkout it was copied from."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIGURE = os.path.join(ROOT, "tools", "configure")

# A project that, like ours, writes what it builds into its source folder, and needs no compiler.
TINY = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.18)
    project(tiny NONE)
    message(VERBOSE "interpreter: ${Python3_EXECUTABLE}")
    add_custom_command(OUTPUT "${CMAKE_SOURCE_DIR}/out.txt"
      COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/in.txt" "${CMAKE_SOURCE_DIR}/out.txt"
      DEPENDS "${CMAKE_SOURCE_DIR}/in.txt")
    add_custom_target(out ALL DEPENDS "${CMAKE_SOURCE_DIR}/out.txt")
""")


def files(folder, *below):
    """Every file under `below` of `folder`: its size, modification time and contents."""
    found = {}
    for part in below or ("",):
        for top, dirs, names in os.walk(os.path.join(folder, part)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in names:
                path = os.path.join(top, name)
                if os.path.islink(path):
                    found[os.path.relpath(path, folder)] = os.readlink(path)
                    continue
                stat = os.stat(path)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = (stat.st_size, stat.st_mtime_ns, f.read())
    return found


def build(source, build_dir):
    """What tools/build and setup.py do: configure where needed, then build."""
    configured = subprocess.run(["bash", CONFIGURE, source, build_dir, sys.executable],
                                capture_output=True, text=True)
    assert configured.returncode == 0, configured.stderr
    subprocess.run(["cmake", "--build", build_dir], check=True, capture_output=True)
    return configured.stderr


@pytest.fixture
def tiny(tmp_path):
    """A built checkout of the tiny project."""
    source = tmp_path / "original"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(TINY)
    (source / "in.txt").write_text("original\n")
    assert build(str(source), str(source / "build")) == ""
    assert (source / "out.txt").read_text() == "original\n"
    return source


@pytest.mark.parametrize("how", ["copy", "moved", "outside"])
def test_a_build_folder_made_for_another_folder_is_configured_afresh(tiny, tmp_path, how):
    kept = files(tiny)
    if how == "moved":
        checkout = tmp_path / "moved"
        os.rename(tiny, checkout)
    else:
        checkout = tmp_path / "copy"
        shutil.copytree(tiny, checkout, symlinks=True)  # modification times kept, as cp -a keeps them
    # "outside": a build folder of the original checkout, named for the copy (KESTREL_BUILD_DIR).
    build_dir = tiny / "build" if how == "outside" else checkout / "build"
    (checkout / "in.txt").write_text("edited\n")
    said = build(str(checkout), str(build_dir))
    assert "configuring it afresh" in said
    assert (checkout / "out.txt").read_text() == "edited\n"
    if how == "copy":
        assert files(tiny) == kept
    if how == "moved":
        assert not tiny.exists()
    # Configured for this checkout now: the next build only builds what changed.
    (checkout / "in.txt").write_text("again\n")
    assert build(str(checkout), str(build_dir)) == ""
    assert (checkout / "out.txt").read_text() == "again\n"


def test_a_checkout_reached_through_a_link_keeps_its_build(tiny, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tiny, target_is_directory=True)
    cache = tiny / "build" / "CMakeCache.txt"
    before = cache.stat().st_mtime_ns
    (tiny / "in.txt").write_text("edited\n")
    assert build(str(link), str(link / "build")) == ""
    assert cache.stat().st_mtime_ns == before
    assert (tiny / "out.txt").read_text() == "edited\n"


def pip_available():
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


DOC = "Unified engine: the model-wide configuration record and the listening integrator."
READ_DOC = ("import silver_kestrel.architectures.unified_engine_pkg.unified_engine as u, sys; "
            "print(u.__file__.startswith(sys.argv[1]), u.__doc__.splitlines()[0])")


def module_doc(package_parent):
    run = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, sys.argv[1]); {READ_DOC}",
                          package_parent], capture_output=True, text=True, cwd="/")
    assert run.returncode == 0, run.stderr
    return run.stdout.split(" ", 1)


@pytest.mark.skipif(bool(os.environ.get("KESTREL_SANITIZED")),
                    reason="builds and installs a plain package: nothing of the sanitized build runs")
@pytest.mark.skipif(not os.path.isfile(os.path.join(ROOT, "build", "CMakeCache.txt")),
                    reason="the checkout is not built in place (the Debian 13 leg builds elsewhere)")
@pytest.mark.skipif(not pip_available(), reason="pip is not installed")
def test_a_copy_of_the_built_checkout_builds_and_installs_its_edit(tmp_path):
    # The copy is built afresh (every module compiles once) and installed from there; the original
    # keeps every file of its build and its package as they were.
    kept = files(ROOT, "build", "silver_kestrel")
    copy = tmp_path / "copy"
    shutil.copytree(ROOT, copy, symlinks=True, ignore=shutil.ignore_patterns("build-sanitized", "__pycache__"))
    source = copy / "csrc" / "unified_engine" / "unified_engine.cpp"
    text = source.read_text()
    assert DOC in text
    source.write_text(text.replace(DOC, DOC.replace("Unified engine", "Edited engine")))
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
    built = subprocess.run([str(copy / "tools" / "build")], capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stderr
    assert "configuring it afresh" in built.stderr
    edited = ["True", DOC.replace("Unified engine", "Edited engine") + "\n"]
    assert module_doc(str(copy)) == edited
    assert module_doc(ROOT) == ["True", DOC + "\n"]

    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                    "--no-index", "--target", str(site), "."], check=True, cwd=copy, env=env)
    assert module_doc(str(site)) == edited
    assert files(ROOT, "build", "silver_kestrel") == kept
