"""Construction, option parsing as a host's argument parser does it, and the
options record as an attribute object."""
import sys

import pytest

import od_pred
from detectors import PlainConfig


def test_construction_asks_the_config_once_and_sorts_the_indexes():
    class Counting(PlainConfig):
        asked = []

        def get_model_index(self):
            self.asked.append("index")
            return {"c": 3, "a": 1, "b": 2}

    cfg = Counting()
    det = od_pred.od_pred(cfg, [])
    assert det._class_idxes == [1, 2, 3]
    assert det._model_index == {"c": 3, "a": 1, "b": 2}
    assert list(det._model_index) == ["c", "a", "b"]  # the config's order
    assert det._model_color == {"circle": [0, 255, 0], "square": [255, 0, 0]}
    assert det._model_confidence == {"circle": 0.5, "square": 0.5}
    assert det._model_config is cfg
    assert det._caffe_net is None
    assert cfg.asked == ["index"]


@pytest.mark.parametrize("getter, value, error, words", [
    ("get_model_index", {"a": 1.5}, TypeError, "get_model_index.*'a'.*whole number"),
    ("get_model_index", [("a", 1)], TypeError, "get_model_index.*dict"),
    ("get_model_color", {"a": (1, 2)}, TypeError, "get_model_color.*'a'.*three"),
    ("get_model_confidence", {"a": "high"}, TypeError, "get_model_confidence.*'a'.*number"),
])
def test_bad_config_values_are_refused_naming_the_getter_and_class(getter, value, error, words):
    cfg = PlainConfig()
    setattr(cfg, getter, lambda: value)
    with pytest.raises(error, match=words):
        od_pred.od_pred(cfg, [])


def test_a_config_without_a_getter_fails_with_its_own_error():
    class NoColours:
        def get_model_index(self):
            return {}

    with pytest.raises(AttributeError, match="get_model_color"):
        od_pred.od_pred(NoColours(), [])
    with pytest.raises(TypeError, match="config"):
        od_pred.od_pred(None, [])


@pytest.mark.parametrize("args, field, value", [
    ([], "conf_thresh", 0.1),
    (["--conf_thresh=0.5"], "conf_thresh", 0.5),
    (["--conf_thresh", "0.5"], "conf_thresh", 0.5),
    (["--gpu", "2", "--gpu", "3"], "gpu_id", 3),
    (["--save_img", "True"], "save_img", "True"),
    (["--save_img", "true"], "save_img", "true"),
    (["--def", "net.prototxt"], "prototxt", "net.prototxt"),
    (["--cfg", "any.yml"], "cfg_file", "any.yml"),
    (["--roi_x1", "-5"], "roi_x1", -5),
    ([], "caffemodel", None),
])
def test_parsed_fields(config, args, field, value):
    got = getattr(od_pred.od_pred(config, args)._args, field)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("args, words", [
    (["--nosuch", "1"], "unrecognized arguments: --nosuch 1"),
    (["--gpu"], "argument --gpu: expected one argument"),
    (["--gpu", "1.5"], "argument --gpu: invalid int value: '1.5'"),
    (["--conf_thresh", "high"], "argument --conf_thresh: invalid float value: 'high'"),
])
def test_usage_errors_exit_with_status_2_and_the_message_on_stderr(config, capsys, args, words):
    with pytest.raises(SystemExit) as exit_info:
        od_pred.od_pred(config, args)
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: od_pred [-h]")
    assert err.rstrip().endswith(f"od_pred: error: {words}")


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_prints_to_stdout_and_exits_with_status_0(config, capsys, flag):
    with pytest.raises(SystemExit) as exit_info:
        od_pred.od_pred(config, ["--gpu", "1", flag])
    assert exit_info.value.code == 0
    out = capsys.readouterr()
    assert "Test a Fast R-CNN network" in out.out
    assert "--force_cpu FORCE_CPU" in out.out and out.err == ""


def test_args_none_reads_the_process_arguments_without_the_program_name(config, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["host.py", "--splits_num", "3"])
    assert od_pred.od_pred(config)._args.splits_num == 3
    assert od_pred.od_pred(config, None)._args.splits_num == 3
    # An explicit list is parsed even when empty.
    assert od_pred.od_pred(config, [])._args.splits_num == 1


@pytest.mark.parametrize("args, words", [
    ("--gpu 1", "args must be a list of texts"),
    (["--gpu", 1], r"args\[1\] must be a text"),
])
def test_args_must_be_texts(config, args, words):
    with pytest.raises(TypeError, match=words):
        od_pred.od_pred(config, args)


def test_set_args_changes_known_fields_only(config):
    det = od_pred.od_pred(config, [])
    before = repr(det._args)
    det.set_args({})
    assert repr(det._args) == before
    det.set_args({"conf_thresh": 0.7, "no_such_option": 1})
    assert det._args.conf_thresh == 0.7
    assert "no_such_option" not in det._args
    det.set_arg("no_such_option", "x")
    assert det._args.no_such_option == "x"


def test_option_values_keep_their_kind(config):
    det = od_pred.od_pred(config, [])
    det.set_arg("force_cpu", "1")  # a text stays a text
    assert det._args.force_cpu == "1"
    det._args.resize_scale = 2  # assignment acts like set_arg
    assert det._args.resize_scale == 2 and type(det._args.resize_scale) is int
    det._args.prototxt = None
    assert det._args.prototxt is None
    with pytest.raises(TypeError, match="option gpu_id.*int, float, str or None.*list"):
        det.set_arg("gpu_id", [1])
    with pytest.raises(TypeError, match="option gpu_id"):
        det._args.gpu_id = {"a": 1}
    with pytest.raises(AttributeError, match="no field named 'nosuch'"):
        det._args.nosuch


@pytest.mark.parametrize("how", ["attribute", "set_arg", "set_args"])
@pytest.mark.parametrize("switch", ["save_img", "save_mark", "save_label", "gray_image"])
def test_a_bool_given_to_a_switch_is_its_text(config, switch, how):
    det = od_pred.od_pred(config, [])
    for value, text in ((True, "True"), (False, "False")):
        if how == "attribute":
            setattr(det._args, switch, value)
        elif how == "set_arg":
            det.set_arg(switch, value)
        else:
            det.set_args({switch: value})
        got = getattr(det._args, switch)
        assert got == text and type(got) is str


def test_a_bool_given_to_another_option_is_a_whole_number(config):
    det = od_pred.od_pred(config, [])
    det._args.force_cpu = True
    assert det._args.force_cpu == 1 and type(det._args.force_cpu) is int
    det.set_arg("no_such_option", False)
    assert det._args.no_such_option == 0


def test_assignment_goes_through_an_overridden_set_arg(config):
    class Recording(od_pred.od_pred):
        seen = []

        def set_arg(self, k, v):
            self.seen.append((k, v))
            super().set_arg(k, v)

    det = Recording(config, [])
    det._args.conf_thresh = 0.3
    assert det.seen == [("conf_thresh", 0.3)] and det._args.conf_thresh == 0.3


def test_class_lookups(config):
    cfg = PlainConfig(index={"a": 1, "b": 2, "c": 2}, confidence={"a": 0.5, "b": 0.5, "c": 0.5})
    det = od_pred.od_pred(cfg, [])
    assert det.get_model_class_name(2) == "b"  # the first in the mapping's order
    assert det.get_model_class_name(9) is None
    assert det.get_model_class_idx("c") == 2
    assert det.get_model_class_idx("zz") is None


def test_save_dir_is_readable_and_assignable(config):
    det = od_pred.od_pred(config, [])
    assert det._save_dir == ""
    det._save_dir = "/tmp/results"
    assert det._save_dir == "/tmp/results"
