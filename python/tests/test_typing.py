"""The module's type stubs: mypy accepts a typical host script, rejects a
script that misuses the result of pred_img, and the stubs name every
method the module binds."""
import inspect
import os
import subprocess
import sys

import pytest

import od_pred


def run_mypy(source_dir, script):
    env = dict(os.environ, MYPYPATH=str(source_dir / "python"))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", os.devnull, str(script)],
        capture_output=True, text=True, env=env, timeout=300)


def test_mypy_accepts_a_typical_host_script(source_dir):
    done = run_mypy(source_dir, source_dir / "python/tests/typing/user_script.py")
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
