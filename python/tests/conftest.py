"""Test set-up for the od_pred module: the network library root must be known
before the module is imported (the build folder comes in through PYTHONPATH)."""
import os
import sys
from pathlib import Path

os.environ.setdefault("CAFFE_FRCNN", "/opt/caffe-frcnn")
sys.path.insert(0, str(Path(__file__).resolve().parent))

import od_pred  # noqa: E402  (start-up runs here, once)
import pytest  # noqa: E402

from detectors import PlainConfig  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]


@pytest.fixture
def config():
    return PlainConfig()


@pytest.fixture
def weights(tmp_path):
    """A weights file that exists, for detectors whose network is scripted."""
    path = tmp_path / "scripted.caffemodel"
    path.write_bytes(b"")
    return str(path)


@pytest.fixture(scope="session")
def source_dir():
    """The project's source folder, wherever pytest was started from."""
    return SOURCE_DIR
