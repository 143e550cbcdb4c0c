"""Which module the package's classes name, whatever was imported first and by which road, and what
importing the package does to the importer's own modules: whole objects saved in one process load
in another that imported nothing but torch, and a user's modules that share a name with one of the
package's are neither replaced nor break it."""
import json
import os
import re

import pytest

from support import ROOT, copy_package, run_python

HEAVY = "silver_kestrel.architectures.heavy_core"
LITE = "silver_kestrel.architectures.lite_core"
CANONICAL = {
    "split_engine": f"{HEAVY}.split_engine",
    "fortress_engine": f"{HEAVY}.fortress_engine",
    "heavy_core": f"{HEAVY}.heavy_core",
    "lite_core": f"{LITE}.lite_core",
    "fortress_core": "silver_kestrel.architectures.fortress_core.fortress_core",
    "kestrel_model": "silver_kestrel.kestrel_model",
    "unified_engine": "silver_kestrel.architectures.unified_engine_pkg.unified_engine",
}

# What a process imports first: the ordinary order (the language model), each module of the split
# and fortress engines by its package path and by the lite package's alias, and the plain name of
# the split engine with the heavy package's folder on the path.
FIRST_IMPORTS = {
    "kestrel_model": "import silver_kestrel.kestrel_model",
    "heavy_split": f"import {HEAVY}.split_engine",
    "lite_split": f"import {LITE}.split_engine",
    "lite_fortress": f"import {LITE}.fortress_engine",
    "lite_core": f"import {LITE}.lite_core",
    "plain_split": "import os, sys, silver_kestrel.architectures.heavy_core as h; "
                   "sys.path.append(os.path.dirname(h.__file__)); import split_engine",
}

# Every module's classes and functions, after the first import and then all the others.
NAMES = '''
import importlib, inspect, json, sys
before = list(sys.path)
{first}
after_first = list(sys.path)
modules = {modules!r}
names = {{}}
for short, path in modules.items():
    module = importlib.import_module(path)
    for name, value in vars(module).items():
        if (inspect.isclass(value) or callable(value)) and str(getattr(value, "__module__", None)).startswith(
                ("silver_kestrel", "split_engine", "fortress_engine", "heavy_core", "lite_core", "unified_engine")):
            names[short + "." + name] = value.__module__
print(json.dumps({{"names": names, "path_kept": after_first == before}}))
'''


@pytest.mark.parametrize("first", sorted(FIRST_IMPORTS))
def test_every_class_names_the_package_path_whatever_came_first(first):
    result = run_python(NAMES.format(first=FIRST_IMPORTS[first], modules=CANONICAL), [ROOT])
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    if first != "plain_split":
        assert got["path_kept"]
    # Names a module binds from another keep the other's path.
    wrong = {name: module for name, module in got["names"].items() if module not in CANONICAL.values()}
    assert not wrong
    # The classes the issue met: the split engine's three and the fortress engine's block.
    for name in ("split_engine.ListeningIntegratorV32", "split_engine.WarEngineTevZOZU_V32",
                 "split_engine.InferenceEngineTevZOZU_V32", "split_engine.create_inference_model_v32",
                 "fortress_engine.WarEngineTevZOZU_V722_FU", "fortress_engine.FortressUnbrokenConfig",
                 "unified_engine.ListeningIntegratorV2", "kestrel_model.create_kestrel_model"):
        assert name in got["names"]


# Objects saved whole after each first import, each loaded in a fresh process that imports only torch.
SAVE = '''
import torch
{first}
from silver_kestrel.kestrel_model import create_kestrel_model
from silver_kestrel.architectures.heavy_core import split_engine as se
config = se.TevUnifiedConfig(d_model=8, d_state=8, n_layers=1)
war = se.WarEngineTevZOZU_V32(config)
model = create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=1, morva_variant="fu")
objects = {{"integrator": se.ListeningIntegratorV32(config), "war": war, "siege": se.create_inference_model_v32(war),
            "config": config, "block_integrator": model.core.fast_path.integrator, "fu": model}}
torch.save(objects, {path!r})
'''


@pytest.mark.parametrize("first", sorted(FIRST_IMPORTS))
def test_a_whole_save_loads_in_a_fresh_process(tmp_path, first):
    path = str(tmp_path / "objects.pt")
    saved = run_python(SAVE.format(first=FIRST_IMPORTS[first], path=path), [ROOT], timeout=300)
    assert saved.returncode == 0, saved.stderr
    loaded = run_python(f'''
        import sys, torch
        objects = torch.load({path!r}, weights_only=False)
        print(sorted(objects))
        print(type(objects["block_integrator"]).__module__)
        # No name of the package's folder became a top-level module on the way.
        print(sorted(n for n in ("split_engine", "fortress_engine", "heavy_core", "lite_core") if n in sys.modules))
        objects["siege"](torch.randn(2, 3, 8))
    ''', [ROOT, str(tmp_path)])
    assert loaded.returncode == 0, loaded.stderr
    lines = loaded.stdout.splitlines()
    assert lines[0] == str(sorted(["integrator", "war", "siege", "config", "block_integrator", "fu"]))
    assert lines[1] == CANONICAL["split_engine"]
    assert lines[2] == "[]"


def test_a_loaded_model_runs_as_the_saved_one(tmp_path):
    path = str(tmp_path / "model.pt")
    saved = run_python(f'''
        import torch
        from silver_kestrel.kestrel_model import create_kestrel_model
        torch.manual_seed(0)
        model = create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=1, morva_variant="heavy")
        ids = torch.tensor([[1, 2, 3, 4]])
        model(ids, labels=ids)["loss"].backward()
        torch.save(model, {path!r})
        print(model(ids)["logits"].sum().item())
    ''', [ROOT], timeout=300)
    assert saved.returncode == 0, saved.stderr
    loaded = run_python(f'''
        import torch
        model = torch.load({path!r}, weights_only=False)
        print(model(torch.tensor([[1, 2, 3, 4]]))["logits"].sum().item())
    ''', [ROOT, str(tmp_path)], timeout=300)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.splitlines()[-1] == saved.stdout.splitlines()[-1]


def earlier_files_recipe():
    """The README's code that loads whole saves made when the split engine's classes were named
    `split_engine.<Class>`."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    recipe = [block for block in blocks if "earlier_names" in block]
    assert len(recipe) == 1, "the README shows one way to load files of earlier versions"
    return recipe[0]


def test_a_file_that_names_the_plain_split_engine_loads_beside_a_users_split_engine(tmp_path):
    # A whole fu model (its blocks hold the split engine's integrator) and an integrator, saved the
    # way earlier versions saved them: every class of the split engine named `split_engine`.
    saved = run_python('''
        import os, sys, torch
        import silver_kestrel.architectures.heavy_core as heavy
        sys.path.append(os.path.dirname(heavy.__file__))
        import split_engine
        for value in vars(split_engine).values():
            if isinstance(value, type) and value.__module__ == heavy.__name__ + ".split_engine":
                value.__module__ = "split_engine"
        from silver_kestrel.kestrel_model import create_kestrel_model
        torch.manual_seed(0)
        model = create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=1, morva_variant="fu")
        ids = torch.tensor([[1, 2, 3, 4]])
        model(ids, labels=ids)["loss"].backward()
        config = split_engine.TevUnifiedConfig(d_model=8, d_state=8, n_layers=1)
        torch.save(model, "model.pt")
        torch.save(split_engine.ListeningIntegratorV32(config), "integrator.pt")
        print(model(ids)["logits"].sum().item())
    ''', [str(tmp_path), ROOT], timeout=300)
    assert saved.returncode == 0, saved.stderr
    for name in ("model.pt", "integrator.pt"):
        assert b"csplit_engine\nListeningIntegratorV32\n" in (tmp_path / name).read_bytes()  # pickle's GLOBAL
    # The user's own split_engine.py sits in the working folder, first on the search path, and is
    # imported before the README's code runs.
    (tmp_path / "split_engine.py").write_text("WHO = 'user split_engine'\n")
    loaded = run_python("import split_engine\n\n" + earlier_files_recipe() + '''
with earlier_names():
    integrator = torch.load("integrator.pt", weights_only=False)
torch.save(model, "again.pt")
from silver_kestrel.architectures.heavy_core import split_engine as packaged
print(split_engine.WHO, sys.modules["split_engine"] is split_engine)
print(type(integrator) is packaged.ListeningIntegratorV32,
      type(model.core.fast_path.integrator) is packaged.ListeningIntegratorV32)
print(model(torch.tensor([[1, 2, 3, 4]]))["logits"].sum().item())
''', [str(tmp_path), ROOT], timeout=300)
    assert loaded.returncode == 0, loaded.stderr
    lines = loaded.stdout.splitlines()
    assert lines[-3:] == ["user split_engine True", "True True", saved.stdout.splitlines()[-1]]
    # Saved again, the model names the package's path.
    assert b"csplit_engine\n" not in (tmp_path / "again.pt").read_bytes()


USER_MODULES = ("heavy_core", "split_engine", "fortress_engine", "lite_core", "fortress_core")


@pytest.mark.parametrize("first", ["kestrel_model", "heavy_split", "lite_fortress", "lite_core"])
def test_the_users_own_modules_of_the_same_names_are_left_alone(tmp_path, first):
    # A user's script folder with modules that share the package's module names, some imported
    # before the package and some after it: the package imports and runs every variant, the
    # search path is as it was, and each plain name is still the user's module.
    user = tmp_path / "user"
    user.mkdir()
    for name in USER_MODULES:
        (user / f"{name}.py").write_text(f"WHO = 'user {name}'\n")
    result = run_python(f'''
        import sys, torch
        before = list(sys.path)
        import split_engine
        {FIRST_IMPORTS[first]}
        from silver_kestrel.kestrel_model import create_kestrel_model
        for variant in ("heavy", "lite", "fu", "fu-64", "fu-64-bounded"):
            model = create_kestrel_model(vocab_size=11, d_model=8, d_state=8, n_layers=1, morva_variant=variant)
            model(torch.tensor([[1, 2, 3]]), labels=torch.tensor([[1, 2, 3]]))["loss"].backward()
        assert sys.path == before, (before, sys.path)
        import heavy_core, fortress_engine, lite_core, fortress_core
        print([m.WHO for m in (heavy_core, split_engine, fortress_engine, lite_core, fortress_core)])
    ''', [str(user), ROOT], timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == str([f"user {name}" for name in USER_MODULES])


def test_the_plain_name_road_reaches_the_same_classes(tmp_path):
    # The heavy package's folder on the path by the user's choice: the plain names are the
    # package's own modules, and the fortress engine loaded so takes the package's split engine.
    result = run_python(f'''
        import os, sys
        import silver_kestrel.architectures.heavy_core as heavy
        sys.path.insert(0, os.path.dirname(heavy.__file__))
        before = list(sys.path)
        import fortress_engine, split_engine
        from silver_kestrel.architectures.heavy_core import fortress_engine as packaged
        from silver_kestrel.architectures.lite_core import split_engine as lite
        print(fortress_engine is packaged, split_engine is lite,
              fortress_engine.ListeningIntegratorV32 is split_engine.ListeningIntegratorV32,
              fortress_engine.WarEngineTevZOZU_V722_FU.__module__, sys.path == before)
    ''', [ROOT])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True", CANONICAL["fortress_engine"], "True"]
