"""int8 calibration from Python: the detector's _calibration and
_calibration_images attributes, the refusals of a table without int8 and of
int8 without a table, a table made by init_caffe and read by the next
detector, and od_pred_dask, whose client makes the table once and ships it
to the workers, giving the outputs of od_pred."""
import shutil
import subprocess
from pathlib import Path

import pytest

import od_pred
from test_dask_run import CLI, OUTPUTS, client_env, files_of, run_dask


def has_vnni():
    with open("/proc/cpuinfo") as f:
        return "avx512_vnni" in f.read().split()


needs_vnni = pytest.mark.skipif(not has_vnni(), reason="int8 needs a processor with AVX512_VNNI")


def detector(source_dir, *args):
    cfg = od_pred.load_model_config(str(source_dir / "models/sample/model.yaml"))
    return od_pred.od_pred(cfg, od_pred.with_network_files(["--force_cpu", "1", *args], cfg))


@pytest.fixture()
def images(tmp_path, source_dir):
    folder = tmp_path / "cam"
    folder.mkdir()
    for name in ("scene_01.jpg", "scene_02.jpg", "scene_03.jpg"):
        shutil.copy(source_dir / "samples/images" / name, folder / name)
    return folder


def test_the_attributes_default_to_no_table_and_100_images(source_dir, tmp_path):
    det = detector(source_dir)
    assert (det._calibration, det._calibration_images) == ("", 100)
    det._calibration = str(tmp_path / "t.yaml")
    det._calibration_images = 3
    assert (det._calibration, det._calibration_images) == (str(tmp_path / "t.yaml"), 3)
    with pytest.raises(ValueError, match="_calibration_images must be a whole number of at least 1"):
        det._calibration_images = 0
    assert det._calibration_images == 3


def test_a_table_without_int8_and_int8_without_a_table_are_refused(source_dir, tmp_path):
    det = detector(source_dir)
    det._calibration = str(tmp_path / "t.yaml")
    with pytest.raises(RuntimeError, match="only used with --precision int8.*precision is fp32"):
        det.init_caffe()
    det = detector(source_dir)
    det._precision = "int8"
    with pytest.raises(RuntimeError, match="--precision int8 needs a calibration table"):
        det.init_caffe()
    assert det._caffe_net is None
    assert not (tmp_path / "t.yaml").exists()


@needs_vnni
def test_init_caffe_makes_the_table_and_the_next_detector_reads_it(source_dir, images, tmp_path):
    table = tmp_path / "t.yaml"
    first = detector(source_dir, "--img_dir", str(images))
    first._precision, first._calibration, first._calibration_images = "int8", str(table), 2
    first.init_caffe()
    made = table.read_bytes()
    assert b"  - scene_01.jpg\n  - scene_02.jpg\nranges:" in made
    second = detector(source_dir, "--img_dir", str(images))
    second._precision, second._calibration = "int8", str(table)
    second.init_caffe()
    assert table.read_bytes() == made
    image = first.pred_img(__import__("cv2").imread(str(images / "scene_01.jpg")))[0]
    again = second.pred_img(__import__("cv2").imread(str(images / "scene_01.jpg")))[0]
    assert {k: list(map(list, v)) for k, v in image.items()} == \
        {k: list(map(list, v)) for k, v in again.items()}
    # A table of other tiling is refused saying what differs.
    third = detector(source_dir, "--img_dir", str(images), "--splits_num", "2")
    third._precision, third._calibration = "int8", str(table)
    with pytest.raises(RuntimeError, match="was made for splits_num 1 but this run has splits_num 2"):
        third.init_caffe()


@needs_vnni
def test_a_local_cluster_run_makes_the_table_once_and_equals_od_pred(source_dir, images, tmp_path):
    model = source_dir / "models/sample/model.yaml"
    int8 = ["--precision", "int8", "--calibration_images", "2"]
    subprocess.run([CLI, "--model", model, "--force_cpu", "1", "--img_dir", images, "--pred_dir",
                    tmp_path / "cli", *OUTPUTS, *int8, "--calibration", tmp_path / "cli.yaml"],
                   check=True, capture_output=True, timeout=300)
    done = run_dask(model, images, tmp_path / "out", "--local_workers", "2", *int8,
                    "--calibration", str(tmp_path / "dask.yaml"))
    assert done.stderr.count("int8 calibration on 2 of the 3 images") == 1, done.stderr[-3000:]
    assert (tmp_path / "dask.yaml").read_bytes() == (tmp_path / "cli.yaml").read_bytes()
    assert files_of(tmp_path / "out/cam") == files_of(tmp_path / "cli/cam")
    refused = subprocess.run(
        [Path(CLI).parent / "od_pred_dask", "--model", model, "--force_cpu", "1", "--img_dir",
         images, "--pred_dir", tmp_path / "x", "--local_workers", "1", "--precision", "int8"],
        env=client_env(), capture_output=True, text=True, timeout=120)
    assert refused.returncode == 2
    assert "argument --precision int8: needs --calibration FILE" in refused.stderr
