"""The command-line tool's --coco and --voc_compat exports on the sample model,
read back the way other tools read them and checked against pred_img."""
import json
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import numpy as np
import pytest

import od_pred

# The tool is built next to the package: build/bin/od_pred beside build/python/od_pred.
CLI = Path(od_pred.__file__).resolve().parents[2] / "bin" / "od_pred"


@pytest.fixture(scope="module")
def sample_run(tmp_path_factory, source_dir):
    if not CLI.exists():
        pytest.skip(f"the command-line tool is not built at {CLI}")
    root = source_dir
    work = tmp_path_factory.mktemp("exports")
    images = work / "cam01"
    images.mkdir()
    for name in ("scene_01.jpg", "scene_02.jpg", "gray_01.jpg", "tiny_01.jpg"):
        shutil.copy(root / "samples/images" / name, images / name)
    coco = work / "export" / "run.json"
    done = subprocess.run(
        [str(CLI), "--model", str(root / "models/sample/model.yaml"), "--force_cpu", "1",
         "--img_dir", str(images), "--pred_dir", str(work / "pred"), "--save_img", "True",
         "--save_label", "True", "--coco", str(coco), "--voc_compat"],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    cfg = od_pred.load_model_config(str(root / "models/sample/model.yaml"))
    det = od_pred.od_pred(cfg, ["--force_cpu", "1", "--def", cfg.prototxt,
                                "--net", cfg.caffemodel])
    return {"images": images, "coco": coco, "dataset": work / "pred" / "cam01" / "dataset_pred",
            "cfg": cfg, "det": det}


def coco_rows(row):
    """A detection row as the COCO file holds it: pixel-inclusive corners
    become [x, y, width, height] with width = x2 - x1 + 1."""
    x1, y1, x2, y2, score = (float(v) for v in row)
    return [x1, y1, x2 - x1 + 1, y2 - y1 + 1], np.float32(score)


def test_coco_file_holds_every_box_and_score_of_pred_img(sample_run):
    data = json.loads(sample_run["coco"].read_text())
    cfg, det = sample_run["cfg"], sample_run["det"]
    assert data["categories"] == [{"id": i, "name": n} for n, i in
                                  sorted(cfg.get_model_index().items(), key=lambda e: e[1])]
    names = {c["id"]: c["name"] for c in data["categories"]}
    assert sorted(i["file_name"] for i in data["images"]) == sorted(
        p.name for p in sample_run["images"].iterdir())
    # Image ids follow the byte order of the names, whatever the listing's order.
    ranks = {name: k + 1 for k, name in enumerate(sorted(i["file_name"] for i in data["images"]))}
    assert [i["id"] for i in data["images"]] == [ranks[i["file_name"]] for i in data["images"]]
    assert [a["id"] for a in data["annotations"]] == list(range(1, len(data["annotations"]) + 1))

    checked = 0
    for image in data["images"]:
        im = cv2.imread(str(sample_run["images"] / image["file_name"]), -1)
        assert (image["height"], image["width"]) == im.shape[:2]
        dets = det.pred_img(im)[0]
        # Classes in name order, rows in row order, as the run wrote them.
        want = [(name, *coco_rows(row)) for name in sorted(dets) for row in dets[name]]
        got = [(names[a["category_id"]], a["bbox"], np.float32(a["score"]))
               for a in data["annotations"] if a["image_id"] == image["id"]]
        assert got == want, image["file_name"]
        for a in data["annotations"]:
            if a["image_id"] == image["id"]:
                assert a["area"] == a["bbox"][2] * a["bbox"][3]
                assert a["iscrowd"] == 0
        checked += len(want)
    assert checked == len(data["annotations"]) > 0


def read_voc_labelimg_style(xml_file):
    """A reader as labelling tools do it: the image file name, the size and
    every object's name and whole-pixel box are required."""
    root = ET.parse(xml_file).getroot()
    assert root.tag == "annotation"
    filename = root.find("filename")
    size = root.find("size")
    assert filename is not None and filename.text, f"{xml_file}: no filename"
    assert size is not None, f"{xml_file}: no size"
    shape = tuple(int(size.find(k).text) for k in ("height", "width", "depth"))
    objects = []
    for obj in root.findall("object"):
        name, box = obj.find("name"), obj.find("bndbox")
        assert name is not None and name.text and box is not None, f"{xml_file}: object"
        objects.append((name.text, [int(float(box.find(k).text))
                                    for k in ("xmin", "ymin", "xmax", "ymax")]))
    return filename.text, shape, objects


def test_voc_dataset_reads_as_a_standard_voc_dataset(sample_run):
    dataset, det = sample_run["dataset"], sample_run["det"]
    coco = json.loads(sample_run["coco"].read_text())
    listed = (dataset / "ImageSets" / "Main" / "default.txt").read_text().splitlines()
    # Listing order, the same as the COCO file's.
    assert listed == [Path(i["file_name"]).stem for i in coco["images"]]
    for stem in listed:
        filename, (h, w, depth), objects = read_voc_labelimg_style(
            dataset / "Annotations" / f"{stem}.xml")
        assert filename == f"{stem}.jpg"
        copy = cv2.imread(str(dataset / "JPEGImages" / filename), -1)
        assert copy is not None and copy.shape[:2] == (h, w) and depth == 3
        dets = det.pred_img(cv2.imread(str(sample_run["images"] / f"{stem}.jpg"), -1))[0]
        want = [(name, [int(v) for v in row[:4]]) for name in sorted(dets) for row in dets[name]]
        assert objects == want, stem


def test_labelmap_lists_the_model_classes_in_rgb(sample_run):
    cfg = sample_run["cfg"]
    lines = (sample_run["dataset"] / "labelmap.txt").read_text().splitlines()
    assert lines[0] == "# label:color_rgb:parts:actions"
    entries = {}
    for line in lines[1:]:
        name, color, parts, actions = line.split(":")
        assert name not in entries and parts == "" and actions == ""
        entries[name] = [int(c) for c in color.split(",")]
    assert list(entries)[0] == "background" and entries["background"] == [0, 0, 0]
    assert {n: c for n, c in entries.items() if n != "background"} == {
        n: list(reversed(c)) for n, c in cfg.get_model_color().items()}


def test_torchvision_reads_the_dataset_as_a_voc_year(sample_run, tmp_path):
    """torchvision's VOCDetection (python3-torchvision, a Debian 12 package)
    on the --voc_compat output placed as the VOCdevkit/VOC2012 folder it
    wants, with the listing as its train split."""
    from torchvision.datasets import VOCDetection

    voc_root = tmp_path / "VOCdevkit" / "VOC2012"
    shutil.copytree(sample_run["dataset"], voc_root)
    main = voc_root / "ImageSets" / "Main"
    shutil.copy(main / "default.txt", main / "train.txt")
    data = VOCDetection(str(tmp_path), year="2012", image_set="train")
    listed = (main / "default.txt").read_text().splitlines()
    assert len(data) == len(listed) > 0
    boxes = 0
    for k, stem in enumerate(listed):
        image, target = data[k]
        parsed = target["annotation"]
        filename, (h, w, depth), objects = read_voc_labelimg_style(
            voc_root / "Annotations" / f"{stem}.xml")
        assert parsed["filename"] == filename == f"{stem}.jpg"
        assert image.size == (w, h) and image.mode == "RGB"
        assert (int(parsed["size"]["width"]), int(parsed["size"]["height"])) == (w, h)
        got = parsed.get("object", [])
        got = got if isinstance(got, list) else [got]
        assert [(o["name"], [int(o["bndbox"][c]) for c in ("xmin", "ymin", "xmax", "ymax")])
                for o in got] == objects, stem
        boxes += len(objects)
    assert boxes > 0


def test_exports_switched_on_from_python_equal_the_tools(sample_run, tmp_path):
    det = sample_run["det"]
    assert repr(det._exports) == "export_options(voc_compat=False, coco_file='', html=False)"
    det._exports.coco_file = str(tmp_path / "py.json")
    det._exports.voc_compat = True
    det._args.img_dir = str(sample_run["images"])
    det._args.pred_dir = str(tmp_path / "pred")
    det._args.save_img = "True"
    det._args.save_label = "True"
    det.pred_file()
    ours = json.loads((tmp_path / "py.json").read_text())
    tools = json.loads(sample_run["coco"].read_text())
    strip = lambda d: {k: v for k, v in d.items() if k != "score"}
    assert ours["images"] == tools["images"] and ours["categories"] == tools["categories"]
    assert [strip(a) for a in ours["annotations"]] == [strip(a) for a in tools["annotations"]]
    dataset = tmp_path / "pred" / "cam01" / "dataset_pred"
    assert (dataset / "labelmap.txt").read_text() == (sample_run["dataset"] / "labelmap.txt").read_text()
