"""pred_file on a temporary folder with a subclass's run hooks."""
import logging
import os
import shutil

import numpy as np
import pytest

from detectors import ScriptedDetector

ROWS = [([10, 10, 40, 40], 1, 0.9), ([50, 50, 80, 80], 2, 0.8)]


class RunHooks(ScriptedDetector):
    def pred_file_startup(self, names):
        self.calls.append(("startup", sorted(names)))

    def before_pred_file(self, img_file):
        self.calls.append(("before", img_file))

    def after_pred_file(self, dets, im_inp):
        self.calls.append(("after", im_inp.shape))
        del dets["square"]  # in-place changes carry into the reports
        im_inp[:] = 255

    def get_pred_result_text(self, dets, im_inp):
        # Sees the table and the image as after_pred_file left them.
        return f"n{sum(len(r) for r in dets.values())}w{int(im_inp.min())}"

    def pred_file_teardown(self):
        self.calls.append("teardown")

    def get_summary_text_lines(self):
        return ["custom line one", "custom line two"]


@pytest.fixture
def folder(tmp_path, source_dir):
    images = tmp_path / "cam01"
    images.mkdir()
    shutil.copy(source_dir / "samples/images/tiny_01.jpg", images / "a.jpg")
    shutil.copy(source_dir / "samples/images/tiny_01.jpg", images / "b.JPG")  # not listed
    (images / "broken.jpg").write_bytes(b"not a jpeg")
    return images


def test_folder_run_with_overridden_hooks(config, weights, folder, tmp_path, caplog):
    pred_dir = tmp_path / "pred"
    det = RunHooks(config, ["--net", weights, "--img_dir", str(folder),
                            "--pred_dir", str(pred_dir)], ROWS)
    with caplog.at_level(logging.INFO):
        det.pred_file()

    save_dir = pred_dir / "cam01"
    assert det._save_dir == str(save_dir)
    assert det.calls[0] == "init_caffe"
    assert ("startup", ["a.jpg", "broken.jpg"]) in det.calls
    befores = [c[1] for c in det.calls if isinstance(c, tuple) and c[0] == "before"]
    assert sorted(befores) == [str(folder / "a.jpg"), str(folder / "broken.jpg")]
    assert [c for c in det.calls if isinstance(c, tuple) and c[0] == "after"] == [
        ("after", (85, 90, 3))]
    assert det.calls[-1] == "teardown"

    detail = (save_dir / "detail.csv").read_text().splitlines()
    assert detail == ["name result circle square", "a.jpg n1w255 1 0"]
    tm_lines = (save_dir / "tm.csv").read_text().splitlines()
    assert tm_lines[0] == "name total read save pred init resize split detect filter_conf merge scale"
    assert len(tm_lines) == 2 and tm_lines[1].startswith("a.jpg ")
    summary = (save_dir / "summary.txt").read_text().splitlines()
    assert summary[1] == "~" * 42 and summary[2].startswith("Time Avg: ")
    assert summary[-2:] == ["custom line one", "custom line two"]

    messages = caplog.messages
    assert "Found 2 jpg files" in messages
    assert any(m.endswith("Failed!") and "broken.jpg" in m for m in messages)
    assert "custom line two" in messages


class Boom(Exception):
    pass


@pytest.mark.parametrize("hook", ["before_pred_file", "after_pred_file", "merge_results",
                                  "get_summary_text_lines", "get_pred_save_dir"])
def test_an_exception_of_a_run_hook_reaches_the_caller_as_itself(config, weights, folder,
                                                                 tmp_path, hook):
    def fail(self, *args):
        raise Boom(hook)

    Failing = type("Failing", (ScriptedDetector,), {hook: fail})
    det = Failing(config, ["--net", weights, "--img_dir", str(folder),
                           "--pred_dir", str(tmp_path / "pred")], ROWS)
    with pytest.raises(Boom, match=hook):
        det.pred_file()


def test_outputs_switched_on_are_written(config, weights, folder, tmp_path):
    det = ScriptedDetector(config, ["--net", weights, "--img_dir", str(folder),
                                    "--pred_dir", str(tmp_path / "pred"), "--save_img", "True",
                                    "--save_label", "True"], ROWS)
    det.pred_file()
    save_dir = tmp_path / "pred" / "cam01"
    assert (save_dir / "images_pred" / "Found_a.jpg").is_file()
    assert (save_dir / "dataset_pred" / "Annotations" / "a.xml").is_file()


def test_a_switch_set_to_a_python_bool_writes_its_outputs(config, weights, folder, tmp_path):
    det = ScriptedDetector(config, ["--net", weights, "--img_dir", str(folder),
                                    "--pred_dir", str(tmp_path / "pred")], ROWS)
    det._args.save_img = True
    det._args.save_label = False
    det.pred_file()
    save_dir = tmp_path / "pred" / "cam01"
    assert (save_dir / "images_pred" / "Found_a.jpg").is_file()
    assert not (save_dir / "dataset_pred").exists()


def test_a_python_hosts_own_options_show_in_the_report(config, weights, folder, tmp_path):
    det = ScriptedDetector(config, ["--net", weights, "--img_dir", str(folder),
                                    "--pred_dir", str(tmp_path / "pred")], ROWS)
    det._exports.html = True
    det._exports.host_options = [("--chunk", "4"), ("--resume", "")]
    assert det._exports.host_options == [("--chunk", "4"), ("--resume", "")]
    det.pred_file()
    page = (tmp_path / "pred" / "cam01" / "report.html").read_text()
    assert '<pre id="host-options">--chunk 4\n--resume\n</pre>' in page


def test_a_run_without_img_dir_is_an_error(config, weights, tmp_path):
    det = ScriptedDetector(config, ["--net", weights, "--pred_dir", str(tmp_path)], ROWS)
    with pytest.raises(Exception, match="img_dir"):
        det.pred_file()


@pytest.mark.parametrize("hook, value, words", [
    ("get_bbox_size_min_ratio", "0.5", "get_bbox_size_min_ratio must return float, got str"),
    ("get_bbox_size_min_ratio", None, "get_bbox_size_min_ratio must return float, got NoneType"),
    ("get_rename_classes", ["circle", "disc"], r"get_rename_classes must return dict\[str, str\], got list"),
    ("get_rename_classes", {"circle": 3}, r"get_rename_classes must return dict\[str, str\], got dict: .*'circle'.*int"),
    ("get_pred_save_dir", 7, "get_pred_save_dir must return str, got int"),
    ("get_pred_result_text", None, "get_pred_result_text must return str, got NoneType"),
    ("get_pred_file_prefix", ["Found"], "get_pred_file_prefix must return str, got list"),
    ("get_summary_text_lines", "one line", r"get_summary_text_lines must return [Ll]ist\[str\], got str"),
    ("get_summary_text_lines", ["a", 2], r"get_summary_text_lines must return [Ll]ist\[str\], got list"),
], ids=["ratio_text", "ratio_none", "rename_list", "rename_value", "save_dir_int",
        "result_text_none", "prefix_list", "summary_text", "summary_item"])
def test_a_hook_result_of_the_wrong_type_is_a_type_error_naming_the_hook(
        config, weights, folder, tmp_path, hook, value, words):
    Wrong = type("Wrong", (ScriptedDetector,), {hook: lambda self, *args: value})
    det = Wrong(config, ["--net", weights, "--img_dir", str(folder), "--save_img", "True",
                         "--pred_dir", str(tmp_path / "pred")], ROWS)
    with pytest.raises(TypeError, match=words):
        det.pred_file()


class NameHooks(ScriptedDetector):
    """Every hook that sees a file name, each passing it on to the default."""

    def get_pred_save_dir(self):
        return super().get_pred_save_dir()

    def pred_file_startup(self, names):
        self.calls.append(("startup", sorted(names)))
        super().pred_file_startup(names)

    def before_pred_file(self, img_file):
        self.calls.append(("before", img_file))
        super().before_pred_file(img_file)

    def save_pred_img(self, dets, im_inp, im_name, dir_suffix, save_data=False):
        self.calls.append(("save_pred_img", im_name))
        super().save_pred_img(dets, im_inp, im_name, dir_suffix, save_data)

    def save_mark_img(self, im_mark, im_name, marks, dir_suffix, save_data=False):
        self.calls.append(("save_mark_img", im_name))
        super().save_mark_img(im_mark, im_name, marks, dir_suffix, save_data)

    def save_label_files(self, dets, im_inp, im_name, dir_suffix):
        self.calls.append(("save_label_files", im_name))
        super().save_label_files(dets, im_inp, im_name, dir_suffix)


def test_hooks_see_names_that_are_not_utf8_as_os_fsdecode_gives_them(
        config, weights, tmp_path, source_dir):
    # A folder whose own name and whose image's name are not UTF-8.
    images = os.path.join(os.fsencode(tmp_path), b"cam\xfe")
    os.mkdir(images)
    raw_name = b"shot\xff.jpg"
    shutil.copy(source_dir / "samples/images/tiny_01.jpg", os.path.join(images, raw_name))
    name = os.fsdecode(raw_name)
    det = NameHooks(config, ["--net", weights, "--img_dir", os.fsdecode(images),
                             "--pred_dir", str(tmp_path / "pred"), "--save_img", "True",
                             "--save_mark", "True"], ROWS)
    det.pred_file()

    save_dir = os.path.join(os.fsencode(tmp_path / "pred"), b"cam\xfe")
    assert det._save_dir == os.fsdecode(save_dir)
    assert ("startup", [name]) in det.calls
    assert ("before", os.fsdecode(os.path.join(images, raw_name))) in det.calls
    assert ("save_pred_img", "Found_" + name) in det.calls
    assert ("save_mark_img", "Found_" + name) in det.calls
    assert os.path.isfile(os.path.join(save_dir, b"images_pred", b"Found_" + raw_name))
    detail = open(os.path.join(save_dir, b"detail.csv"), "rb").read().splitlines()
    assert detail[1].startswith(raw_name + b" Found ")

    # Label files keep the image's own name.
    label_det = NameHooks(config, ["--net", weights, "--img_dir", os.fsdecode(images),
                                   "--pred_dir", str(tmp_path / "labels"), "--save_img", "True",
                                   "--save_label", "True"], ROWS)
    label_det.pred_file()
    assert ("save_label_files", name) in label_det.calls
    dataset = os.path.join(os.fsencode(tmp_path / "labels"), b"cam\xfe", b"dataset_pred")
    assert os.path.isfile(os.path.join(dataset, b"Annotations", b"shot\xff.xml"))
    assert os.path.isfile(os.path.join(dataset, b"JPEGImages", raw_name))
