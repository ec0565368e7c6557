"""Detectors on several threads, and pred_img on the shipped sample model."""
import threading
import time

import cv2
import numpy as np
import pytest

import od_pred
from detectors import ScriptedDetector


def test_two_threads_each_with_a_detector_finish_correctly(config, weights):
    inside = []  # (thread, start, end) of every network call

    class Slow(ScriptedDetector):
        def im_detect(self, net, im):
            start = time.perf_counter()
            time.sleep(0.01)  # gives the other thread its turn
            inside.append((threading.get_ident(), start, time.perf_counter()))
            return super().im_detect(net, im)

    tables = {0: [], 1: []}
    errors = []
    rows = {0: [([10, 10, 40, 40], 1, 0.9)], 1: [([5, 5, 30, 60], 2, 0.8)]}

    def work(n):
        try:
            det = Slow(config, ["--net", weights], rows[n])
            for _ in range(10):
                tables[n].append(det.pred_img(np.zeros((100, 100, 3), np.uint8))[0])
        except Exception as e:  # reported below, with the thread's number
            errors.append((n, e))

    threads = [threading.Thread(target=work, args=(n,)) for n in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert [t["circle"].tolist() for t in tables[0]] == [[[10, 10, 40, 40, pytest.approx(0.9)]]] * 10
    assert [t["square"].tolist() for t in tables[1]] == [[[5, 5, 30, 60, pytest.approx(0.8)]]] * 10
    assert len({tid for tid, _, _ in inside}) == 2


def test_four_threads_sharing_one_detector_give_the_sequential_results(source_dir):
    root = source_dir
    cfg = od_pred.load_model_config(str(root / "models/sample/model.yaml"))
    # A fresh detector: the threads also race to create its network.
    det = od_pred.od_pred(cfg, ["--force_cpu", "1", "--def", cfg.prototxt,
                                "--net", cfg.caffemodel, "--splits_num", "2"])
    images = [cv2.imread(str(root / "samples/images" / name), -1)
              for name in ("scene_01.jpg", "gray_01.jpg")]
    rounds = 2
    results = {n: [] for n in range(4)}
    errors = []
    start = threading.Barrier(4)

    def work(n):
        try:
            start.wait()
            for _ in range(rounds):
                for im in images:
                    results[n].append(det.pred_img(im)[0])
        except Exception as e:  # reported below, with the thread's number
            errors.append((n, e))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert not any(t.is_alive() for t in threads)

    def as_lists(table):
        return {k: np.asarray(v).tolist() for k, v in table.items()}

    sequential = [as_lists(det.pred_img(im)[0]) for im in images] * rounds
    assert any(sequential), "the sample images hold shapes"
    for n in range(4):
        assert [as_lists(t) for t in results[n]] == sequential, f"thread {n}"


@pytest.fixture(scope="module")
def sample_detector(source_dir):
    cfg = od_pred.load_model_config(str(source_dir / "models/sample/model.yaml"))
    return od_pred.od_pred(cfg, ["--force_cpu", "1", "--def", cfg.prototxt,
                                 "--net", cfg.caffemodel])


def test_load_model_config_reads_the_sample_file(source_dir):
    cfg = od_pred.load_model_config(str(source_dir / "models/sample/model.yaml"))
    assert cfg.get_model_index() == {"circle": 1, "square": 2, "triangle": 3, "cross": 4}
    assert cfg.get_model_color()["cross"] == [0, 255, 255]
    assert set(cfg.get_model_confidence().values()) == {0.6}
    with pytest.raises(od_pred.ModelConfigError, match="nosuch.yaml"):
        od_pred.load_model_config("nosuch.yaml")


def test_pred_img_on_the_sample_model_matches_the_decoded_network_output(sample_detector,
                                                                         source_dir):
    det = sample_detector
    im = cv2.imread(str(source_dir / "samples/images/scene_01.jpg"), -1)
    dets, tm, (_, _, split_locs, sw, sh) = det.pred_img(im)
    assert dets, "the sample scene holds shapes"
    assert set(dets) <= {"circle", "square", "triangle", "cross"}
    assert tm[4] > 0 and split_locs.tolist() == [[0, 0, im.shape[1], im.shape[0]]]

    # The same network output decoded through the detector's own steps.
    scores, boxes = det.im_detect(det._caffe_net, im)
    assert scores.shape[1] == 5 and boxes.shape[1] == 20
    expected = {}
    for name, rows in det.filter_result(scores, boxes).items():
        kept = [[*np.trunc(r[:4]), r[4]] for r in rows if r[4] >= det._model_confidence[name]]
        if kept:
            expected[name] = np.array(kept, np.float32)
    assert {k: v.tolist() for k, v in dets.items()} == {k: v.tolist() for k, v in expected.items()}


def test_pred_img_lets_other_python_threads_run(sample_detector, source_dir):
    im = cv2.imread(str(source_dir / "samples/images/large_01.jpg"), -1)
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    sample_detector.pred_img(im)  # network already made: the next call is network work only
    counter.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        sample_detector.pred_img(im)
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    # Holding the interpreter for the whole call would leave the counter
    # where it was, apart from the switch at the very start.
    assert during > 1000
