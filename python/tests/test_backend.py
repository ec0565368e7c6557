"""The detector's _backend attribute: the library running the network on
the processor, chosen before init_caffe creates the network."""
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
