"""One case per overridable hook: a subclass's version is called by the C++
code that uses the hook (pred_img, the folder run, the default drawing), with
the arguments converted, and its result is the one used."""
import shutil
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest

import od_pred
from detectors import ScriptedDetector

# tiny_01.jpg is 90 x 85 pixels; both boxes lie inside it.
ROWS = [([10, 10, 40, 40], 1, 0.9), ([50, 50, 80, 80], 2, 0.8)]
TINY_SHAPE = (85, 90, 3)
BOTH = ["circle", "square"]


@pytest.fixture
def folder(tmp_path, source_dir):
    images = tmp_path / "cam01"
    images.mkdir()
    shutil.copy(source_dir / "samples/images/tiny_01.jpg", images / "a.jpg")
    return images


@dataclass
class Run:
    """What a case did: the detector, the value its drive returned, the
    folder run's result folder."""
    det: ScriptedDetector
    out: object
    save_dir: object


def run_pred_img(det, save_dir):
    return det.pred_img(np.zeros((100, 100, 3), np.uint8))


def run_pred_file(det, save_dir):
    det.pred_file()


def run_default_save_pred_img(det, save_dir):
    # The C++ version of save_pred_img draws, asking the hook for each label.
    det._save_dir = str(save_dir)
    im = np.zeros((200, 200, 3), np.uint8)
    od_pred.od_pred.save_pred_img(det, {"circle": [[10, 10, 40, 40, 0.9]]}, im, "x.jpg", "")
    return im


def run_show_img_from_cxx(det, save_dir):
    # Nothing in the library shows images; the base class's binding is the
    # C++ caller here.
    return od_pred.od_pred._show_img(det, np.zeros((4, 4, 3), np.uint8), "look")


@dataclass
class Case:
    hook: str
    override: Callable  # records what it saw in self.seen
    drive: Callable
    check: Callable  # (Run) -> None, asserting the override's effect
    options: list = field(default_factory=list)


def fixed_pred_img(self, im_inp):
    self.seen.append(im_inp.shape)
    table = {"square": np.array([[1, 2, 30, 40, 0.9]] * 3, np.float32)}
    return table, (0.0,) * 8, ({}, {}, None, 1.0, 1.0)


def check_pred_img(run):
    assert run.det.seen == [TINY_SHAPE]
    assert "im_detect" not in run.det.calls  # the C++ prediction did not run
    detail = (run.save_dir / "detail.csv").read_text().splitlines()
    assert detail == ["name result circle square", "a.jpg Found 0 3"]


def fixed_filter_result(self, cnn_scores, cnn_boxes):
    self.seen.append((cnn_scores.dtype, cnn_scores.shape, cnn_boxes.shape))
    return {"square": [[5, 5, 20, 20, 0.99]]}


def check_filter_result(run):
    assert run.det.seen == [(np.float32, (2, 3), (2, 12))]
    dets = run.out[0]
    assert {k: v.tolist() for k, v in dets.items()} == {
        "square": [[5, 5, 20, 20, pytest.approx(0.99)]]}


def custom_prefix(self, dets, im_inp, result_text):
    self.seen.append((sorted(dets), im_inp.shape, result_text))
    return "custom_"


def check_prefix(run):
    assert run.det.seen == [(BOTH, TINY_SHAPE, "Found")]
    assert sorted(p.name for p in (run.save_dir / "images_pred").iterdir()) == ["custom_a.jpg"]


def record_save_pred_img(self, dets, im_inp, im_name, dir_suffix, save_data=False):
    self.seen.append((sorted(dets), im_inp.shape, im_name, dir_suffix, save_data))


def check_save_pred_img(run):
    assert run.det.seen == [(BOTH, TINY_SHAPE, "Found_a.jpg", "", True)]
    assert not (run.save_dir / "images_pred").exists()  # the C++ version did not run


def record_save_mark_img(self, im_mark, im_name, marks, dir_suffix, save_data=False):
    dets, split_locs, scale_w, scale_h = marks
    self.seen.append((im_mark.shape, im_name, dir_suffix, sorted(dets), split_locs.tolist(),
                      (scale_w, scale_h), save_data))


def check_save_mark_img(run):
    whole = [[0, 0, 90, 85]]
    assert run.det.seen == [
        (TINY_SHAPE, "Found_a.jpg", "_all", BOTH, whole, (1.0, 1.0), True),
        (TINY_SHAPE, "Found_a.jpg", "_merge", BOTH, whole, (1.0, 1.0), True)]
    assert not [p for p in run.save_dir.iterdir() if p.name.startswith("images_mark")]


def record_save_label_files(self, dets, im_inp, im_name, dir_suffix):
    self.seen.append((sorted(dets), im_inp.shape, im_name, dir_suffix))


def check_save_label_files(run):
    assert run.det.seen == [(BOTH, TINY_SHAPE, "a.jpg", "_pred")]
    assert not (run.save_dir / "dataset_pred").exists()
    assert (run.save_dir / "images_pred" / "Found_a.jpg").is_file()  # other outputs as before


def low_label(self, im_inp, bbox):
    self.seen.append((im_inp.shape, list(bbox)))
    return (100, 180)


def check_label_loc(run):
    assert run.det.seen == [((200, 200, 3), [10, 10, 40, 40])]
    im = run.out
    # The box spans rows 10 to 41; the label's letters stand just above row
    # 180, where the override put them, and not under the box (row 100),
    # where the default puts them.
    assert im[150:190].any()
    assert not im[45:150].any()


def record_show(self, im_inp, msg=None):
    self.seen.append((im_inp.shape, msg))
    return "ignored"


def check_show(run):
    assert run.det.seen == [((4, 4, 3), "look")]
    assert run.out is None  # _show_img gives nothing back, whatever the override returns


CASES = [
    Case("pred_img", fixed_pred_img, run_pred_file, check_pred_img),
    Case("filter_result", fixed_filter_result, run_pred_img, check_filter_result),
    Case("get_pred_file_prefix", custom_prefix, run_pred_file, check_prefix,
         ["--save_img", "True"]),
    Case("save_pred_img", record_save_pred_img, run_pred_file, check_save_pred_img,
         ["--save_img", "True"]),
    Case("save_mark_img", record_save_mark_img, run_pred_file, check_save_mark_img,
         ["--save_mark", "True"]),
    Case("save_label_files", record_save_label_files, run_pred_file, check_save_label_files,
         ["--save_img", "True", "--save_label", "True"]),
    Case("get_label_text_loc", low_label, run_default_save_pred_img, check_label_loc),
    Case("_show_img", record_show, run_show_img_from_cxx, check_show),
]


@pytest.mark.parametrize("case", CASES, ids=[c.hook for c in CASES])
def test_an_overridden_hook_is_called_and_its_result_used(config, weights, folder, tmp_path,
                                                          case):
    def init(self, *args):
        ScriptedDetector.__init__(self, *args)
        self.seen = []

    Detector = type(f"Overriding_{case.hook}", (ScriptedDetector,),
                    {"__init__": init, case.hook: case.override})
    pred_dir = tmp_path / "pred"
    det = Detector(config, ["--net", weights, "--img_dir", str(folder), "--pred_dir",
                            str(pred_dir), *case.options], ROWS)
    out = case.drive(det, pred_dir / folder.name)
    case.check(Run(det, out, pred_dir / folder.name))


def paint_pred_img(self, dets, im_inp, im_name, dir_suffix, save_data=False):
    im_inp[:] = 7


def paint_mark_img(self, im_mark, im_name, marks, dir_suffix, save_data=False):
    im_mark[:] = 7


@pytest.mark.parametrize("hook, override, call", [
    ("save_pred_img", paint_pred_img,
     lambda det, im: od_pred.od_pred.save_pred_img(det, {}, im, "x.jpg", "")),
    ("save_mark_img", paint_mark_img,
     lambda det, im: od_pred.od_pred.save_mark_img(det, im, "x.jpg", ({}, None, 1.0, 1.0), "")),
], ids=["save_pred_img", "save_mark_img"])
def test_in_place_changes_of_an_image_hook_reach_the_cxx_caller(config, weights, hook, override,
                                                                 call):
    # The base class's binding hands C++ the caller's pixels; the override
    # gets its own array, and what it painted is copied back.
    Painting = type("Painting", (ScriptedDetector,), {hook: override})
    det = Painting(config, ["--net", weights], ROWS)
    im = np.zeros((6, 8, 3), np.uint8)
    call(det, im)
    assert (im == 7).all()
