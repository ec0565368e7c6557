"""The package's types: mypy accepts a typical host script, rejects a
script that misuses the result of pred_img, and accepts a script with
overridden hooks that also runs; the stub and the aliases name every
method and name the package has at run time, and the options class every
option."""
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import od_pred


def run_mypy(source_dir, *scripts):
    env = dict(os.environ, MYPYPATH=str(source_dir / "python"))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", os.devnull, *map(str, scripts)],
        capture_output=True, text=True, env=env, timeout=300)


def test_mypy_accepts_a_typical_host_script(source_dir):
    done = run_mypy(source_dir, source_dir / "python/tests/typing/user_script.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_packages_own_python_passes_mypy_strict(source_dir):
    package = source_dir / "python/od_pred"
    done = run_mypy(source_dir, *(package / f for f in ("__init__.py", "_types.py", "dask.py")))
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_rejects_a_misused_result(source_dir, tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import numpy as np\n"
        "import od_pred\n"
        "def f(det: od_pred.od_pred) -> int:\n"
        "    dets, tm, marks = det.pred_img(np.zeros((4, 4, 3), np.uint8))\n"
        "    return len(dets)\n")  # dets may be None
    done = run_mypy(source_dir, bad)
    assert done.returncode != 0
    assert "Optional" in done.stdout and "bad.py:5" in done.stdout, done.stdout


def stub_names(source_dir):
    """The names the package's typed files define: the extension's stub and
    the type aliases, and the methods of od_pred in the stub."""
    import ast
    package = source_dir / "python/od_pred"
    names, methods = set(), set()
    for typed in ("_od_pred.pyi", "_types.py"):
        tree = ast.parse((package / typed).read_text())
        names |= {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
        names |= {t.id for n in tree.body if isinstance(n, (ast.Assign, ast.AnnAssign))
                  for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
                  if isinstance(t, ast.Name)}
        methods |= {f.name for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "od_pred"
                    for f in n.body if isinstance(f, ast.FunctionDef)}
    return names - {"__all__"}, methods


def test_stubs_cover_the_module_and_every_method_has_a_docstring(source_dir):
    names, methods = stub_names(source_dir)
    public = {n for n in dir(od_pred) if (not n.startswith("__") or n == "__version__")
              and not inspect.ismodule(getattr(od_pred, n))}  # _od_pred, _types, dask
    assert public - names == set()
    # and the other way: every name of the stub and every alias exists at run time
    assert names - public == set()
    bound = {n for n, _ in inspect.getmembers(od_pred.od_pred, callable)
             if not n.startswith("__") and not n.startswith("_pybind11")}
    assert bound - methods == set()
    for n in bound:
        doc = getattr(od_pred.od_pred, n).__doc__ or ""
        # pybind puts the signature first; the text after it is ours.
        assert len(doc.split("\n", 1)[-1].strip()) > 10, n


def test_a_typed_script_that_overrides_hooks_type_checks_and_runs(source_dir, tmp_path):
    """Three hooks overridden with DetDict parameters (one returning lists),
    two options read as their own types, the aliases used at run time."""
    script = source_dir / "python/tests/typing/hook_script.py"
    done = run_mypy(source_dir, script)
    assert done.returncode == 0, done.stdout + done.stderr

    images = tmp_path / "imgs"
    images.mkdir()
    for f in sorted((source_dir / "samples/images").glob("scene_0[1-3].jpg")):
        (images / f.name).write_bytes(f.read_bytes())
    env = dict(os.environ, PYTHONPATH=str(Path(od_pred.__file__).resolve().parents[1]))
    ran = subprocess.run([sys.executable, str(script), str(source_dir / "models/sample/model.yaml"),
                          str(images), str(tmp_path / "pred")],
                         capture_output=True, text=True, env=env, timeout=300)
    assert ran.returncode == 0, ran.stderr[-3000:]
    lines = ran.stdout.splitlines()
    assert lines[0] == f"predicting {images}, strong boxes from 0.20"
    counts = {name: int(n) for name, n in (line.split() for line in lines[1:])}
    assert sum(counts.values()) > 0 and set(counts) <= {"circle", "square", "triangle", "cross"}
    # The hooks' work is in the run's files: one result word per image, and
    # the merged boxes (handed back as lists) counted per class.
    detail = (tmp_path / "pred/imgs/detail.csv").read_text().splitlines()
    header = detail[0].split()
    rows = [line.split() for line in detail[1:]]
    assert len(rows) == 3 and all(re.fullmatch(r"strong\d+", r[1]) for r in rows), detail
    for name, n in counts.items():
        assert sum(int(r[header.index(name)]) for r in rows) == n, name


def test_the_options_class_of_the_stub_has_each_option_with_its_type(source_dir, config):
    import ast
    tree = ast.parse((source_dir / "python/od_pred/_od_pred.pyi").read_text())
    namespace = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Namespace")
    declared = {a.target.id: ast.unparse(a.annotation) for a in namespace.body
                if isinstance(a, ast.AnnAssign)}
    defaults = od_pred.od_pred(config, [])._args._asdict()
    assert list(declared) == list(defaults)
    kinds = {int: "int", float: "float", str: "str", type(None): "Optional[str]"}
    assert {k: kinds[type(v)] for k, v in defaults.items()} == declared
