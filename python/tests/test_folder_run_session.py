"""The folder run driven from Python: image records made by the per-image
unit, shipped as pickles and handed to a folder_run_session in any order,
give the files of pred_file."""
import logging
import pickle
import shutil

import numpy as np
import pytest

import od_pred
from detectors import ScriptedDetector

ROWS = [([10, 10, 40, 40], 1, 0.9), ([50, 50, 80, 80], 2, 0.8)]


class Hooked(ScriptedDetector):
    def get_pred_result_text(self, dets, im_inp):
        return f"n{sum(len(r) for r in dets.values())}"

    def get_summary_text_lines(self):
        return ["hook line"]


@pytest.fixture
def folder(tmp_path, source_dir):
    images = tmp_path / "cam01"
    images.mkdir()
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        shutil.copy(source_dir / "samples/images/tiny_01.jpg", images / name)
    (images / "broken.jpg").write_bytes(b"not a jpeg")
    return images


def detector(config, weights, folder, pred_dir, cls=Hooked):
    return cls(config, ["--net", weights, "--img_dir", str(folder), "--pred_dir", str(pred_dir),
                        "--save_img", "True", "--save_label", "True"], ROWS)


def without_times(path):
    """summary.txt without its timing values."""
    return [line.split(":")[0] for line in path.read_text().splitlines()]


def report_files(save_dir):
    return {
        "detail": (save_dir / "detail.csv").read_text(),
        "tm names": [line.split(" ")[0] for line in (save_dir / "tm.csv").read_text().splitlines()],
        "summary": without_times(save_dir / "summary.txt"),
        "labels": sorted(p.name for p in (save_dir / "dataset_pred/Annotations").iterdir()),
        "images": sorted(p.name for p in (save_dir / "images_pred").iterdir()),
    }


def image_lines(messages):
    return [m.rsplit(" ", 1)[0].split() for m in messages if "/4 " in m]


def test_records_handed_in_out_of_order_give_the_files_of_pred_file(config, weights, folder,
                                                                     tmp_path, caplog):
    with caplog.at_level(logging.INFO):
        detector(config, weights, folder, tmp_path / "seq").pred_file()
    expected_lines = image_lines(caplog.messages)
    caplog.clear()

    det = detector(config, weights, folder, tmp_path / "dist")
    det.init_caffe()
    with caplog.at_level(logging.INFO):
        with od_pred.folder_run_session(det) as session:
            names, done = session.begin()
            assert (names, done) == (session.names, [False] * 4)
            assert sorted(names) == ["a.jpg", "b.jpg", "broken.jpg", "c.jpg"]
            assert det._save_dir == session.save_dir == str(tmp_path / "dist/cam01")
            records = [det._predict_and_save_image(session.img_dir, i, n)
                       for i, n in enumerate(names)]
            for r in reversed(records):  # as remote workers might return them
                session.submit(pickle.loads(pickle.dumps(r)))
            assert session.complete and session.released == session.total == 4
            session.end()
    assert report_files(tmp_path / "dist/cam01") == report_files(tmp_path / "seq/cam01")
    assert image_lines(caplog.messages) == expected_lines
    assert "hook line" in (tmp_path / "dist/cam01/summary.txt").read_text()


def test_a_record_survives_pickling_and_its_dict_form(config, weights, folder, tmp_path):
    det = detector(config, weights, folder, tmp_path / "pred")
    det.init_caffe()
    det._save_dir = str(tmp_path / "pred")
    record = det._predict_and_save_image(str(folder), 2, "a.jpg")
    assert (record.index, record.name, record.failed, record.result_text) == (2, "a.jpg", False, "n2")
    assert sorted(record.files) == ["data_pred/n2_a.csv", "dataset_pred/Annotations/a.xml",
                                    "dataset_pred/JPEGImages/a.jpg", "images_pred/n2_a.jpg"]
    assert record.det_stat == [1, 1]
    for copy in (pickle.loads(pickle.dumps(record)), od_pred.image_record(record.to_dict())):
        state, expected = copy.to_dict(), record.to_dict()
        dets, expected_dets = state.pop("dets"), expected.pop("dets")
        assert state == expected
        assert list(dets) == list(expected_dets) == ["circle", "square"]
        for k in dets:
            assert dets[k].dtype == np.float32 and dets[k].shape == (1, 5)
            assert np.array_equal(dets[k], expected_dets[k])

    failed = det._predict_and_save_image(str(folder), 0, "broken.jpg")
    assert failed.failed and "decode" in failed.failure
    assert pickle.loads(pickle.dumps(failed)).failure == failed.failure


@pytest.mark.parametrize("state, error, words", [
    ({"colour": 1}, KeyError, "no field 'colour'"),
    ({"name": 3}, TypeError, "image_record name must be str, got int"),
    ({"index": -1}, ValueError, "index must be a whole number >= 0"),
    ({"tm_result": (1.0, 2.0)}, ValueError, "tm_result must be 8 seconds"),
    ({"tm_result": ["x"] * 8}, TypeError, r"tm_result\[0\] must be a number, got str"),
    ({"dets": {"circle": [[1, 2, 3]]}}, ValueError, "image_record dets"),
    ({"files": "a.xml"}, TypeError, r"files must be list\[str\]"),
])
def test_a_bad_record_state_is_an_error_naming_the_field(state, error, words):
    with pytest.raises(error, match=words):
        od_pred.image_record(state)


def test_misuse_of_a_session_is_an_error(config, weights, folder, tmp_path):
    det = detector(config, weights, folder, tmp_path / "pred")
    det.init_caffe()
    session = od_pred.folder_run_session(det)
    with pytest.raises(RuntimeError, match="before begin"):
        session.submit(od_pred.image_record())
    names, _ = session.begin()
    with pytest.raises(RuntimeError, match="begin\\(\\) was called before"):
        session.begin()
    record = det._predict_and_save_image(session.img_dir, 1, names[1])
    session.submit(record)
    with pytest.raises(RuntimeError, match="handed in before"):
        session.submit(record)
    with pytest.raises(RuntimeError, match="outside the 4 images"):
        session.submit(od_pred.image_record({"index": 4, "name": "x.jpg"}))
    with pytest.raises(RuntimeError, match="end\\(\\) with 0 of 4 images released"):
        session.end()
    session.end_early("given up")


def test_an_error_in_the_block_writes_the_ended_early_summary_and_resume_continues(
        config, weights, folder, tmp_path):
    det = detector(config, weights, folder, tmp_path / "pred")
    det.init_caffe()
    with pytest.raises(ZeroDivisionError):
        with od_pred.folder_run_session(det) as session:
            names, _ = session.begin()
            for i in (0, 1):
                session.submit(det._predict_and_save_image(session.img_dir, i, names[i]))
            1 / 0
    save_dir = tmp_path / "pred/cam01"
    summary = (save_dir / "summary.txt").read_text().splitlines()
    assert summary[-1] == "Run ended early after 2 of 4 images: ZeroDivisionError: division by zero"

    again = detector(config, weights, folder, tmp_path / "pred")
    again.init_caffe()
    with od_pred.folder_run_session(again, resume=True) as session:
        names, done = session.begin()
        # The failed image has no lines, so only the successful ones count.
        assert done == [n != "broken.jpg" and i < 2 for i, n in enumerate(names)]
        # Restored records are released in listing order, up to the first gap.
        assert session.released == done.index(False)
        for i, n in enumerate(names):
            if not done[i]:
                session.submit(again._predict_and_save_image(session.img_dir, i, n))
        session.end()
    detector(config, weights, folder, tmp_path / "seq").pred_file()
    assert report_files(save_dir) == report_files(tmp_path / "seq/cam01")
