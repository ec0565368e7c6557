"""What importing the module does, each case in a fresh interpreter."""
import logging
import os
import subprocess
import sys
from pathlib import Path

import od_pred

MODULE_DIR = str(Path(od_pred.__file__).resolve().parents[1])  # the folder holding od_pred/


def run_python(code, env_changes, unset=()):
    env = dict(os.environ)
    env.update(env_changes)
    for name in unset:
        env.pop(name, None)
    env.pop("PYTHONPATH", None)  # the code sets its own search path
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)


def test_the_search_path_is_rebuilt_around_the_library_root():
    code = f"""
import sys
sys.path[:] = ['/data/A', '/opt/caffe-fast-rcnn/python', '/opt/caffe-bvlc/python', '/data/B',
               {MODULE_DIR!r}]
import od_pred
print(sys.path)
"""
    # The new first entry stays although the root itself names one of the texts.
    result = run_python(code, {"CAFFE_FRCNN": "/srv/caffe-fast-rcnn"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(
        ["/srv/caffe-fast-rcnn/python", "/data/A", "/data/B", MODULE_DIR])


def test_missing_caffe_frcnn_fails_the_import_naming_it():
    code = f"import sys; sys.path.insert(0, {MODULE_DIR!r}); import od_pred"
    result = run_python(code, {}, unset=["CAFFE_FRCNN"])
    assert result.returncode != 0
    assert "ImportError" in result.stderr and "CAFFE_FRCNN" in result.stderr


def test_empty_argv_becomes_one_empty_text_and_network_logging_is_silenced():
    code = f"""
import os, sys
sys.path.insert(0, {MODULE_DIR!r})
sys.argv = []
import od_pred
print(repr(sys.argv), os.environ['GLOG_minloglevel'])

class Cfg:
    def get_model_index(self): return {{}}
    def get_model_color(self): return {{}}
    def get_model_confidence(self): return {{}}

print(od_pred.od_pred(Cfg())._args.gpu_id)
"""
    result = run_python(code, {"CAFFE_FRCNN": "/opt/frcnn", "GLOG_minloglevel": "0"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['']", "3", "0"]


def test_the_module_does_not_configure_logging():
    code = f"""
import logging, sys
sys.path.insert(0, {MODULE_DIR!r})
import od_pred
root = logging.getLogger()
print(root.level, len(root.handlers))
"""
    result = run_python(code, {"CAFFE_FRCNN": "/opt/frcnn"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(logging.WARNING), "0"]
