"""The detector's _backend and _precision attributes: the library running
the network on the processor and the number format of its convolutions and
inner products, chosen before init_caffe creates the network."""
import cv2
import numpy as np
import pytest

import od_pred


def sample_detector(source_dir, backend):
    cfg = od_pred.load_model_config(str(source_dir / "models/sample/model.yaml"))
    det = od_pred.od_pred(cfg, ["--force_cpu", "1", "--def", cfg.prototxt, "--net", cfg.caffemodel])
    assert det._backend == "auto"
    det._backend = backend
    return det


def test_unknown_backends_are_refused_naming_the_text(source_dir):
    det = sample_detector(source_dir, "opencv")
    with pytest.raises(ValueError, match="'cuda'"):
        det._backend = "cuda"
    assert det._backend == "opencv"


def test_both_backends_give_the_same_detections(source_dir):
    image = cv2.imread(str(source_dir / "samples/images/scene_01.jpg"))
    results = {}
    for backend in ("opencv", "onednn"):
        det = sample_detector(source_dir, backend)
        table = det.pred_img(image)[0]
        results[backend] = {name: np.asarray(rows) for name, rows in table.items()}
    assert results["onednn"].keys() == results["opencv"].keys()
    assert results["opencv"], "the sample image has detections"
    for name, rows in results["opencv"].items():
        assert results["onednn"][name].shape == rows.shape, name
        np.testing.assert_allclose(results["onednn"][name][:, :4], rows[:, :4], atol=1.0)
        np.testing.assert_allclose(results["onednn"][name][:, 4], rows[:, 4], atol=1e-4)


def test_precision_is_fp32_by_default_and_unknown_names_are_refused(source_dir):
    det = sample_detector(source_dir, "auto")
    assert det._precision == "fp32"
    det._precision = "bf16"
    assert det._precision == "bf16"
    with pytest.raises(ValueError, match="'fp16' \\(expected fp32, bf16 or int8\\)"):
        det._precision = "fp16"
    assert det._precision == "bf16"


def test_bf16_on_opencv_is_refused_naming_the_option(source_dir):
    det = sample_detector(source_dir, "opencv")
    det._precision = "bf16"
    with pytest.raises(RuntimeError, match=r"--precision bf16: .*\(--backend opencv\)"):
        det.init_caffe()


def has_bf16():
    with open("/proc/cpuinfo") as f:
        return "avx512_bf16" in f.read().split()


@pytest.mark.skipif(not has_bf16(), reason="no AVX512_BF16 on this processor")
def test_bf16_finds_the_objects_fp32_finds(source_dir):
    # Each object of either precision (score at least 0.6) has one of the
    # same class in the other within 0.1 of its score and 2 px at each
    # corner (measured: under 1 px and 0.01).
    image = cv2.imread(str(source_dir / "samples/images/scene_04.jpg"))
    results = {}
    for precision in ("fp32", "bf16"):
        det = sample_detector(source_dir, "onednn")
        det._precision = precision
        table = det.pred_img(image)[0]
        results[precision] = {name: np.asarray(rows) for name, rows in table.items()}
    assert results["fp32"], "the sample image has detections"
    for one, other in (("fp32", "bf16"), ("bf16", "fp32")):
        for name, rows in results[one].items():
            for row in rows[rows[:, 4] >= 0.6]:
                near = results[other].get(name, np.zeros((0, 5)))
                close = (np.abs(near[:, :4] - row[:4]).max(axis=1, initial=0) <= 2) & \
                    (np.abs(near[:, 4] - row[4]) <= 0.1)
                assert close.any(), (one, name, row)
