"""The pieces of a cluster run whose hosts share no storage, in this
process: the per-image step from shipped bytes (no file system touched,
overridden save operations' own files returned), the checks of what a
worker sends back, the client's writing of the files, the cache of
shipped files, and what the client says while it waits."""
import io
import os
import zipfile
from pathlib import Path

import pytest

import od_pred
from od_pred import dask as odd

from dask_detectors import OwnWriter

OUTPUTS = ["--save_img", "True", "--save_label", "True", "--save_mark", "True"]


def detector(source_dir, cls=od_pred.od_pred, *extra):
    model = str(source_dir / "models/sample/model.yaml")
    config = od_pred.load_model_config(model)
    det = cls(config, od_pred.with_network_files(["--force_cpu", "1", *OUTPUTS, *extra], config))
    det.init_caffe()
    return det


def tree(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def test_the_shipped_step_gives_the_files_of_the_saving_step_and_writes_nothing(
        source_dir, tmp_path):
    image = source_dir / "samples/images/scene_01.jpg"
    saved = detector(source_dir)
    saved._save_dir = str(tmp_path / "saved")
    record = saved._predict_and_save_image(str(image.parent), 3, image.name)

    shipped = detector(source_dir)
    shipped._save_dir = str(tmp_path / "nowhere")
    got, files = shipped._predict_shipped_image(3, image.name, str(image), image.read_bytes())
    assert not (tmp_path / "nowhere").exists()
    assert dict(files) == tree(tmp_path / "saved") and len(files) >= 4
    assert sorted(got.files) == sorted(record.files)
    assert (got.index, got.name, got.result_text, got.det_stat) == \
        (3, "scene_01.jpg", record.result_text, record.det_stat)

    od_pred.write_result_files(str(tmp_path / "client"), files)
    assert tree(tmp_path / "client") == tree(tmp_path / "saved")


def test_bytes_that_do_not_decode_give_a_failed_record(source_dir, tmp_path):
    det = detector(source_dir)
    det._save_dir = str(tmp_path / "nowhere")
    record, files = det._predict_shipped_image(0, "x.jpg", "/client/x.jpg", b"\xff\xd8 no")
    assert record.failed and record.failure == "the file does not decode as an image"
    assert files == []


def test_files_an_override_writes_itself_come_back_from_its_private_folder(source_dir,
                                                                          tmp_path):
    image = source_dir / "samples/images/scene_01.jpg"
    det = detector(source_dir, OwnWriter)
    own = tmp_path / "own_dir"
    own.mkdir()
    det._save_dir = str(own)
    _, files = det._predict_shipped_image(0, image.name, str(image), image.read_bytes(),
                                          str(own))
    paths = [p for p, _ in files]
    assert "own/Found_scene_01.jpg.txt" in paths and "images_pred/Found_scene_01.jpg" in paths
    assert dict(files)["own/Found_scene_01.jpg.txt"].endswith(b" boxes")
    assert list(own.iterdir()) == []  # emptied for the next image


@pytest.mark.parametrize("path, problem", [
    ("images_pred/a.jpg", None),
    ("a b/..c.jpg", None),
    ("", "the path is empty"),
    ("/etc/passwd", "the path is absolute"),
    ("../a.jpg", "the path has a '..' component"),
    ("a/./b", "the path has a '.' component"),
    ("a//b", "the path has an empty component"),
    ("a/", "the path has an empty component"),
])
def test_result_paths_stay_below_the_result_folder(path, problem):
    assert od_pred.result_path_problem(path) == problem


def test_a_bad_path_writes_none_of_the_files(tmp_path):
    with pytest.raises(ValueError, match=r"result file '\.\./x' is refused"):
        od_pred.write_result_files(str(tmp_path / "out"), [("good.txt", b"1"), ("../x", b"2")])
    assert not (tmp_path / "out").exists() and not (tmp_path / "x").exists()


def record(index, name):
    return od_pred.image_record({"index": index, "name": name})


CHUNK = [(4, "a.jpg", "/c/a.jpg", b""), (5, "b.jpg", "/c/b.jpg", b"")]


@pytest.mark.parametrize("results, words", [
    ("junk", "2 images asked, got str"),
    ([(record(4, "a.jpg"), [])], "2 images asked, got list"),
    ([(record(4, "a.jpg"), []), ("x", [])], "no image record for image 5"),
    ([(record(4, "a.jpg"), []), (record(6, "b.jpg"), [])], "the record of image 6 'b.jpg'"),
    ([(record(4, "a.jpg"), [("../up", b"")]), (record(5, "b.jpg"), [])],
     "file '../up' of image 'a.jpg': the path has a '..' component"),
    ([(record(4, "a.jpg"), [("x", "text")]), (record(5, "b.jpg"), [])], "is no (path, bytes)"),
    ([(record(4, "a.jpg"), {}), (record(5, "b.jpg"), [])], "are no list"),
])
def test_what_a_worker_sends_back_is_checked_and_the_worker_named(results, words):
    with pytest.raises(odd.BadResult) as e:
        odd.checked_results("tcp://10.0.0.7:4000", results, CHUNK, True)
    assert str(e.value).startswith("the result from worker tcp://10.0.0.7:4000 is not valid: ")
    assert words in str(e.value)


def test_a_valid_result_passes():
    results = [(record(4, "a.jpg"), [("images_pred/a.jpg", b"x")]), (record(5, "b.jpg"), [])]
    got = odd.checked_results("tcp://w:1", results, CHUNK, True)
    assert [(r.index, f) for r, f in got] == [(4, [("images_pred/a.jpg", b"x")]), (5, [])]


def test_shipped_files_are_cached_by_content(tmp_path):
    source = tmp_path / "weights.caffemodel"
    source.write_bytes(b"weights")
    shipped = odd.ship_file(str(source))
    path = odd.cached_copy(shipped, str(tmp_path / "cache"))
    assert Path(path).read_bytes() == b"weights" and shipped.sha256 in path
    stamp = os.stat(path).st_mtime_ns
    assert odd.cached_copy(shipped, str(tmp_path / "cache")) == path
    assert os.stat(path).st_mtime_ns == stamp  # not written again
    Path(path).write_bytes(b"damaged")
    assert Path(odd.cached_copy(shipped, str(tmp_path / "cache"))).read_bytes() == b"weights"
    forged = odd.ShippedFile("weights.caffemodel", shipped.sha256, b"other bytes")
    with pytest.raises(ValueError, match="does not match its hash"):
        odd.cached_copy(forged, str(tmp_path / "cache"))
    with pytest.raises(ValueError, match="is refused"):
        odd.cached_copy(odd.ShippedFile("../up", shipped.sha256, b"weights"), str(tmp_path))


def test_a_shipped_module_unpacks_and_members_leaving_its_folder_are_refused(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src/mine.py").write_text("X = 1\n")
    shipped = odd.ship_module(str(tmp_path / "src"), "mine")
    folder = odd.unpacked_module(shipped, str(tmp_path / "cache"))
    assert (Path(folder) / "mine.py").read_text() == "X = 1\n"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("../evil.py", "")
    data = buffer.getvalue()
    import hashlib
    bad = odd.ShippedFile("evil.zip", hashlib.sha256(data).hexdigest(), data)
    with pytest.raises(ValueError, match="member '../evil.py' is refused"):
        odd.unpacked_module(bad, str(tmp_path / "cache"))
    assert not (tmp_path / "evil.py").exists()


class FakeClient:
    def __init__(self):
        self.status = "running"
        self.workers = {}

    def scheduler_info(self):
        return {"workers": self.workers}


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def watch(stall=30):
    client, clock, out = FakeClient(), Clock(), io.StringIO()
    setups = odd.WorkerSetups("run1")
    return client, clock, out, setups, odd.Watch(client, setups, stall, "tcp://s:8786", out, clock)


def test_the_client_says_when_no_worker_is_connected_or_no_image_finishes():
    client, clock, out, _, w = watch()
    w.check(9)
    assert out.getvalue() == ""
    clock.now += 30
    w.check(9)
    assert out.getvalue() == ("od_pred_dask: no worker is connected to the scheduler at "
                              "tcp://s:8786; 9 images waiting\n")
    client.workers = {"tcp://w:1": {"resources": {"od_pred": 1}}, "tcp://w:2": {"resources": {}}}
    clock.now += 10
    w.image_finished()
    clock.now += 29
    w.check(7)
    assert out.getvalue().count("\n") == 1
    clock.now += 1
    w.check(7)
    assert out.getvalue().splitlines()[-1] == (
        "od_pred_dask: no image finished for 30 s; 2 workers connected, 1 with a detector; "
        "7 images waiting")


def test_the_run_fails_when_every_connected_worker_failed_its_set_up(caplog):
    client, clock, _, setups, w = watch()
    client.workers = {"tcp://w:1": {}, "tcp://w:2": {}}
    setups.handle((0, {"run": "other", "worker": "tcp://w:1", "ok": False, "cause": "old"}))
    setups.handle((0, {"run": "run1", "worker": "tcp://w:1", "ok": False, "cause": "no model"}))
    setups.handle((0, {"run": "run1", "worker": "tcp://w:1", "ok": False, "cause": "no model"}))
    clock.now += 1
    w.check(3)  # tcp://w:2 may still set up
    setups.handle((0, {"run": "run1", "worker": "tcp://w:2", "ok": False, "cause": "no disk"}))
    clock.now += 1
    with pytest.raises(odd.RunFailed, match="^no worker can set up: no model$"):
        w.check(3)
    warnings = [r.getMessage() for r in caplog.records if "is retired" in r.getMessage()]
    assert warnings == [
        "od_pred_dask: worker tcp://w:1 is retired, its set-up failed: no model",
        "od_pred_dask: worker tcp://w:2 is retired, its set-up failed: no disk"]


def test_a_lost_scheduler_is_said_at_once():
    client, _, _, _, w = watch()
    client.status = "connecting"
    with pytest.raises(odd.SchedulerLost, match="^lost the scheduler at tcp://s:8786$"):
        w.check(1)
