"""The operators are a library of tensors only: its sources include nothing of the runtime, pybind11
or the interpreter, and the built library links libtorch alone (no libpython, no torch_python, no
interpreter symbol left for the loader to find)."""
import pathlib
import re
import shutil
import subprocess

import pytest

import silver_kestrel

ROOT = pathlib.Path(__file__).resolve().parent.parent
KERNELS = ROOT / "csrc" / "kernels"
LIBRARY = pathlib.Path(silver_kestrel.__file__).resolve().parent / "_lib" / "libkestrel_kernels.so"

FORBIDDEN_INCLUDE = re.compile(r'#\s*include\s*[<"](runtime/|pybind11/|Python\.h|torch/python\.h|torch/extension\.h'
                               r'|torch/csrc/(utils/python|autograd/python|jit/python|Dtype|Device\.h))')


@pytest.mark.skipif(not KERNELS.is_dir(), reason="no source tree beside the tests")
def test_kernel_sources_include_no_python_side_header():
    offending = [f"{path.name}: {line.strip()}"
                 for path in sorted(KERNELS.iterdir()) if path.suffix in (".h", ".cpp")
                 for line in path.read_text().splitlines() if FORBIDDEN_INCLUDE.search(line)]
    assert not offending, offending
    # Nor does anything there name the interpreter's objects.
    named = [path.name for path in KERNELS.iterdir() if path.suffix in (".h", ".cpp")
             and re.search(r"\bpy::|PyObject|gil_scoped", path.read_text())]
    assert not named, named


def tool_output(*command):
    if not shutil.which(command[0]):
        pytest.skip(f"{command[0]} is not installed")
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(not LIBRARY.exists(), reason="the kernels' library is not built beside the package")
def test_kernel_library_links_no_python():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", tool_output("readelf", "-d", str(LIBRARY)))
    assert any(name.startswith("libtorch_cpu") for name in needed), needed
    assert not [n for n in needed if "python" in n.lower()], needed
    undefined = tool_output("nm", "-D", "--undefined-only", str(LIBRARY)).split()
    assert not [s for s in undefined if s.startswith(("Py", "_Py", "_ZN8pybind11"))]
