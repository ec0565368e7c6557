"""The pure functions of od_pred.dask, in this process: host options and
the help, chunk sizes, the progress line, the workers per host, the paths
and the detector the workers are given."""
import io
import logging
import os
import re
from pathlib import Path

import pytest

import od_pred
from od_pred import dask as odd

TESTS = Path(__file__).resolve().parent


@pytest.mark.parametrize("argv, host, rest", [
    (["--model", "m.yaml", "--local_workers", "2"],
     {"model": "m.yaml", "local_workers": 2, "scheduler": None, "chunk": None, "resume": False,
      "progress": "on", "log_level": "info", "coco": None, "backend": "auto",
      "precision": "fp32", "calibration": None, "calibration_images": 100}, []),
    (["--conf_thresh", "0.3", "--model=m.yaml", "--scheduler", "tcp://h:8786", "--img_dir", "x",
      "--chunk", "04", "--resume", "--progress", "off", "--log_level", "debug", "--html"],
     {"model": "m.yaml", "scheduler": "tcp://h:8786", "local_workers": None, "chunk": 4,
      "resume": True, "progress": "off", "log_level": "debug", "html": True,
      "given": [("--model", "m.yaml"), ("--scheduler", "tcp://h:8786"), ("--chunk", "04"),
                ("--resume", ""), ("--progress", "off"), ("--log_level", "debug"),
                ("--html", "")]},
     ["--conf_thresh", "0.3", "--img_dir", "x"]),
    (["--model", "m.yaml", "--local_workers", "1", "--coco", "out.json", "--voc_compat",
      "--detector", "pkg.mod:Cls", "--save_img", "True", "--coco_gt", "gt.json"],
     {"coco": "out.json", "voc_compat": True, "detector": "pkg.mod:Cls", "coco_gt": "gt.json"},
     ["--save_img", "True"]),
    (["--model", "m.yaml", "--local_workers", "1", "--precision", "bf16", "--backend=onednn"],
     {"precision": "bf16", "backend": "onednn"}, []),
    (["--model", "m.yaml", "--local_workers", "1", "--precision", "int8", "--calibration", "t.yaml",
      "--calibration_images=07"],
     {"precision": "int8", "calibration": "t.yaml", "calibration_images": 7}, []),
    (["--help"], {"help": True}, []),  # help and version need nothing else
    (["--version", "--img_dir", "x"], {"version": True}, ["--img_dir", "x"]),
], ids=["minimal", "all_kinds_mixed", "exports_and_detector", "network", "calibration", "help",
        "version"])
def test_host_options_are_taken_out_and_the_rest_kept_in_order(argv, host, rest):
    got, got_rest = odd.parse_host_options(argv)
    assert {k: getattr(got, k) for k in host} == host
    assert got_rest == rest


@pytest.mark.parametrize("argv, words", [
    (["--local_workers", "2"], "the option --model FILE.yaml is required"),
    (["--model", "m.yaml"], "give one of --scheduler ADDRESS or --local_workers N"),
    (["--model", "m", "--local_workers", "+3"], "argument --local_workers: invalid value '+3' (a whole number of at least 1)"),
    (["--model", "m", "--local_workers", "2", "--chunk", "0"],
     "argument --chunk: invalid value '0' (a whole number of at least 1)"),
    (["--model", "m", "--local_workers", "2", "--coco", ""], "argument --coco: expected a file name"),
    (["--model", "m", "--local_workers", "2", "--coco_gt", ""],
     "argument --coco_gt: expected a file name"),
    (["--model", "m", "--local_workers", "2", "--progress", "yes"],
     "argument --progress: invalid choice 'yes' (on or off)"),
    (["--model", "m", "--local_workers", "2", "--log_level", "loud"],
     "argument --log_level: unknown level 'loud' (debug, info, warning or error)"),
    (["--model", "m", "--local_workers", "2", "--detector", "a:b:c"],
     "argument --detector: 'a:b:c' is not MODULE:CLASS"),
    (["--model", "m", "--local_workers", "2", "--chunk"], "argument --chunk: expected one argument"),
    (["--model", "m", "--local_workers", "2", "--precision", "int8"],
     "argument --precision int8: needs --calibration FILE, the table of the ranges the int8 "
     "layers quantise by (made on images of --img_dir where FILE does not exist)"),
    (["--model", "m", "--local_workers", "2", "--calibration", "t.yaml"],
     "argument --calibration: only with --precision int8"),
    (["--model", "m", "--local_workers", "2", "--calibration_images", "5"],
     "argument --calibration_images: only with --precision int8"),
    (["--model", "m", "--local_workers", "2", "--precision", "int8", "--calibration", "t",
      "--calibration_images", "0"],
     "argument --calibration_images: invalid value '0' (a whole number of at least 1)"),
], ids=["no_model", "no_cluster", "signed_number", "zero_chunk", "empty_coco", "empty_coco_gt",
        "bad_progress",
        "bad_level", "two_colons", "missing_value", "int8_without_table", "table_without_int8",
        "images_without_int8", "no_images"])
def test_bad_host_options_are_usage_errors_naming_the_option(argv, words):
    with pytest.raises(odd.UsageError) as e:
        odd.parse_host_options(argv)
    assert str(e.value) == words


def test_main_reports_a_usage_error_with_the_usage_and_status_2(capsys):
    assert odd.main(["--model", "m.yaml"]) == 2
    err = capsys.readouterr().err
    assert err == odd.usage() + "od_pred_dask: error: give one of --scheduler ADDRESS or " \
                                "--local_workers N\n"


def test_the_help_lists_every_host_option_once_within_80_columns(capsys):
    assert odd.main(["--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(odd.usage() + "\nhost options:\n")
    assert out.endswith("\ndetector options: those of od_pred (see od_pred --help)\n")
    for o in odd.host_options():
        invocation = f"  {o.name} {o.metavar}" if o.metavar else f"  {o.name}"
        assert sum(line.startswith(invocation + " ") or line == invocation
                   for line in out.splitlines()) == 1, o.name
        assert o.name in odd.usage() or o.name == "--version"
        assert " ".join(o.help.split()[:3]) in " ".join(out.split()), o.name
    assert max(len(line) for line in out.splitlines()) <= 80


@pytest.mark.parametrize("fixed, seconds_per_image, workers, remaining, want", [
    (7, 0.5, 4, 100, 7),           # --chunk wins
    (None, None, 4, 100, odd.FIRST_CHUNK),
    (None, 0.01, 4, 1000, 10),     # 0.1 s of work
    (None, 0.3, 4, 1000, 1),       # slow images: one per task
    (None, 0.01, 4, 16, 2),        # towards the end: 2 tasks per worker
    (None, 0.01, 4, 1, 1),
    (None, 0.0, 4, 16, 2),         # images of no measurable time: balanced still
    (None, 0.01, 0, 8, 4),         # no worker counted yet: as one
    (None, 0.01, 4, 0, 10),
], ids=["fixed", "first", "measured", "slow", "balance", "last_image", "zero_time",
        "no_workers", "none_left"])
def test_chunk_sizes(fixed, seconds_per_image, workers, remaining, want):
    assert odd.chunk_size(fixed, seconds_per_image, workers, remaining) == want


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_the_progress_line_at_most_once_a_second_and_at_the_end():
    clock, out = Clock(), io.StringIO()
    p = odd.Progress(total=10, done_before=4, out=out, clock=clock)
    clock.now += 0.5
    p.update(1)      # the first update shows
    clock.now += 0.5
    p.update(2)      # within the second: not shown
    clock.now += 1.0
    p.update(0, last=True)
    assert out.getvalue().splitlines() == [
        "od_pred_dask: 5/10 images, 2.0 images/s",
        "od_pred_dask: 7/10 images, 1.5 images/s"]


def test_no_progress_line_when_off():
    out = io.StringIO()
    p = odd.Progress(total=3, done_before=0, shown=False, out=out, clock=Clock())
    p.update(3, last=True)
    assert out.getvalue() == "" and p.received == 3


def test_workers_are_counted_per_host():
    assert odd.count_hosts(["tcp://10.0.0.5:40001", "tcp://10.0.0.6:1",
                            "tcp://10.0.0.5:40002"]) == {"tcp://10.0.0.5": 2, "tcp://10.0.0.6": 1}
    assert odd.count_hosts([]) == {}


def test_file_options_become_absolute_and_others_stay_out(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    got = odd.absolute_paths({"img_dir": "imgs", "pred_dir": "/abs/out", "prototxt": None,
                              "caffemodel": "m/w.caffemodel", "conf_thresh": 0.3,
                              "save_img": "True"})
    assert got == {"img_dir": str(tmp_path / "imgs"), "pred_dir": "/abs/out",
                   "caffemodel": str(tmp_path / "m/w.caffemodel")}


def test_module_folders_put_the_top_level_module_on_the_path():
    import dask_detectors
    assert odd.module_folder(dask_detectors) == str(TESTS)
    assert odd.module_folder(od_pred) == str(Path(od_pred.__file__).resolve().parents[1])


@pytest.mark.parametrize("name, words", [
    ("no_such_module_here:X", "module 'no_such_module_here' cannot be imported"),
    ("dask_detectors:os", "'dask_detectors:os' is no subclass of od_pred.od_pred"),
    ("dask_detectors:Nothing", "is no subclass"),
])
def test_detector_classes_are_checked(name, words):
    with pytest.raises(odd.UsageError, match=words):
        odd.resolve_detector_class(name)


def test_the_detector_is_made_alike_for_the_client_and_the_workers(source_dir, tmp_path):
    import dask_detectors
    assert odd.resolve_detector_class(None) == (od_pred.od_pred, None)
    cls, folder = odd.resolve_detector_class("dask_detectors:Marked")
    assert cls is dask_detectors.Marked and folder == str(TESTS)

    model = str(source_dir / "models/sample/model.yaml")
    host, rest = odd.parse_host_options(["--model", model, "--local_workers", "1", "--coco",
                                         "c.json", "--html", "--conf_thresh", "0.4", "--coco_gt",
                                         "gt.json"])
    client = odd.build_detector(cls, model, rest, odd.client_exports(host))
    assert type(client) is cls
    assert (client._exports.coco_file, client._exports.html, client._exports.voc_compat,
            client._exports.model_file, client._exports.coco_gt_file) == (
                "c.json", True, False, model, "gt.json")
    assert client._exports.host_options == [
        ("--model", model), ("--local_workers", "1"), ("--coco", "c.json"), ("--html", ""),
        ("--coco_gt", "gt.json")]
    assert client._args.conf_thresh == 0.4
    assert client._args.prototxt == str(source_dir / "models/sample/test.prototxt")

    assert (client._backend, client._precision) == ("auto", "fp32")

    paths = {"img_dir": str(tmp_path / "imgs")}
    host, _ = odd.parse_host_options(["--model", model, "--local_workers", "1", "--backend",
                                      "onednn", "--precision", "bf16"])
    worker = odd.build_detector(cls, model, rest, {"html": True}, paths,
                                odd.network_attributes(host))
    assert worker._args._asdict() == dict(client._args._asdict(), **paths)
    assert worker._exports.html and worker._exports.coco_file == ""
    assert (worker._backend, worker._precision) == ("onednn", "bf16")
    # Values the detector does not know: usage errors naming the option.
    for option, value, words in (("--precision", "fp16", "'fp16' (expected fp32, bf16 or int8)"),
                                 ("--backend", "cuda", "'cuda' (expected auto, onednn or opencv)")):
        host, _ = odd.parse_host_options(["--model", model, "--local_workers", "1", option, value])
        with pytest.raises(odd.UsageError, match=f"^argument {option}: .*{re.escape(words)}"):
            odd.build_detector(cls, model, rest, {}, None, odd.network_attributes(host))
    with pytest.raises(SystemExit):  # the detector's own parser
        odd.build_detector(cls, model, ["--conf_thresh", "x"], {})


@pytest.mark.parametrize("error, lost, want", [
    (ConnectionError("od_pred-chunk-0-abc"), True, "lost the scheduler at tcp://10.0.0.5:8786"),
    (RuntimeError("a worker's own error"), False, "a worker's own error"),
    (RuntimeError("two\nlines\x1b[31m"), False, "two\\x0alines\\x1b[31m"),
    (KeyError(), False, "KeyError"),
])
def test_the_error_line_is_one_line_and_names_a_lost_scheduler(error, lost, want):
    assert odd.error_line(error, lost, "tcp://10.0.0.5:8786") == want


@pytest.mark.parametrize("level", ["debug", "info", "warning", "error"])
def test_every_level_of_the_library_is_a_log_level(level):
    got, _ = odd.parse_host_options(["--model", "m", "--local_workers", "2", "--log_level", level])
    assert got.log_level == level
    assert odd.LOG_LEVELS[level] == getattr(logging, level.upper())
