"""eval.txt's figures against an independent evaluator (tests/independent_eval.py,
which shares no code with od_pred), and the COCO files' ids (the byte order of
the names, or the user's own dataset file with --coco_gt), on the sample model
and the shipped sample images through the command-line tool."""
import importlib.util
import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import od_pred

CLI = Path(od_pred.__file__).resolve().parents[2] / "bin" / "od_pred"

# The tiled settings the README recommends, and the goal's margin of 32.
RECOMMENDED = ["--splits_num", "3", "--splits_pad", "48", "--merge_tiles", "0.5",
               "--merge_metric", "ios", "--whole_image_pass"]
PAD_32_IOS = ["--splits_num", "3", "--splits_pad", "32", "--merge_tiles", "0.5",
              "--merge_metric", "ios", "--whole_image_pass"]


def independent_evaluator(source_dir):
    found = importlib.util.spec_from_file_location(
        "independent_eval", source_dir / "tests" / "independent_eval.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run_cli(source_dir, images, work, *extra):
    if not CLI.exists():
        pytest.skip(f"the command-line tool is not built at {CLI}")
    done = subprocess.run(
        [str(CLI), "--model", str(source_dir / "models/sample/model.yaml"), "--force_cpu", "1",
         "--img_dir", str(images), "--pred_dir", str(work / "pred"), "--log_level", "error",
         *[str(e) for e in extra]],
        capture_output=True, text=True, timeout=600)
    return done


def eval_figures(text):
    """Per class (VOC AP, COCO AP@[0.5:0.95], AP@0.75) and the three means."""
    voc = dict(re.findall(r"^(\S+) +\d+ +\d+ +\d+ +\d+ +\d+ +([0-9.]+) +[0-9.]+$", text, re.M))
    coco_part = text[text.index("COCO figures"):]
    coco = {m[0]: (float(m[1]), float(m[2]))
            for m in re.findall(r"^(\S+) +([0-9.]+) +([0-9.]+)$", coco_part, re.M)}
    classes = {name: (float(voc[name]), *coco[name]) for name in voc}
    means = (float(re.search(r"^mAP@0\.5: ([0-9.]+)$", text, re.M)[1]),
             float(re.search(r"^mAP@\[0\.5:0\.95\]: ([0-9.]+)$", text, re.M)[1]),
             float(re.search(r"^mAP@0\.75: ([0-9.]+)$", text, re.M)[1]))
    return classes, means


@pytest.mark.parametrize("settings", [[], PAD_32_IOS, RECOMMENDED],
                         ids=["whole images", "pad 32 ios", "recommended"])
def test_eval_txt_agrees_with_an_independent_evaluator(source_dir, tmp_path, settings, capsys):
    coco, results = tmp_path / "run.json", tmp_path / "res.json"
    truth = source_dir / "samples/annotations"
    done = run_cli(source_dir, source_dir / "samples/images", tmp_path, "--eval", truth,
                   "--coco", coco, "--coco_results", results, *settings)
    assert done.returncode == 0, done.stderr
    classes, means = eval_figures((tmp_path / "pred/images/eval.txt").read_text())
    figures = independent_evaluator(source_dir).evaluate(coco, results, truth)
    assert set(figures["classes"]) == set(classes)
    for name, ours in classes.items():
        theirs = figures["classes"][name]
        assert ours == pytest.approx(theirs, abs=0.01), name
    assert means == pytest.approx(figures["overall"], abs=0.01)
    with capsys.disabled():
        print(f"\n{' '.join(settings) or 'defaults'}: eval.txt {means}, "
              f"independent {tuple(round(v, 4) for v in figures['overall'])}")
    if settings == PAD_32_IOS:
        assert figures["overall"][0] >= 0.85, "the goal at a margin of 32"
    if settings == RECOMMENDED:
        assert figures["overall"][0] >= 0.88, "the demo's goal"


def test_failed_image_counts_as_missed_in_both(source_dir, tmp_path):
    """An image that cannot be read: eval.txt counts its objects as missed,
    it is in no COCO file (its id stays unused), and the independent
    evaluator, told the folder's images, agrees."""
    images = tmp_path / "cam"
    images.mkdir()
    names = ["scene_03.jpg", "scene_01.jpg", "scene_02.jpg"]
    for name in names:
        shutil.copy(source_dir / "samples/images" / name, images / name)
    (images / "scene_02.jpg").write_bytes(b"not a jpeg")
    coco, results = tmp_path / "run.json", tmp_path / "res.json"
    truth = source_dir / "samples/annotations"
    done = run_cli(source_dir, images, tmp_path, "--eval", truth, "--coco", coco,
                   "--coco_results", results)
    assert done.returncode == 0, done.stderr
    data = json.loads(coco.read_text())
    assert sorted((i["file_name"], i["id"]) for i in data["images"]) == [
        ("scene_01.jpg", 1), ("scene_03.jpg", 3)]
    classes, means = eval_figures((tmp_path / "pred/cam/eval.txt").read_text())
    figures = independent_evaluator(source_dir).evaluate(coco, results, truth, images=images)
    assert means == pytest.approx(figures["overall"], abs=0.01)


def dataset_of(source_dir, names, categories):
    """A COCO dataset file of `names` (ids 100, 101, ... in reverse name
    order, file_names under a folder) and `categories` (name: id)."""
    return {"images": [{"id": 100 + k, "file_name": f"val2024/{n}", "width": 1, "height": 1}
                       for k, n in enumerate(sorted(names, reverse=True))],
            "annotations": [],
            "categories": [{"id": i, "name": n} for n, i in categories.items()]}


SAMPLE_CATEGORIES = {"cross": 1, "triangle": 5, "square": 9, "circle": 20}


@pytest.fixture()
def four_images(source_dir, tmp_path):
    images = tmp_path / "cam"
    images.mkdir()
    for name in ("scene_01.jpg", "scene_02.jpg", "gray_01.jpg", "tiny_01.jpg"):
        shutil.copy(source_dir / "samples/images" / name, images / name)
    return images


def test_coco_gt_gives_the_datasets_ids(source_dir, tmp_path, four_images):
    names = sorted(p.name for p in four_images.iterdir())
    gt = tmp_path / "gt.json"
    gt.write_text(json.dumps(dataset_of(source_dir, names, SAMPLE_CATEGORIES)))
    coco, results = tmp_path / "run.json", tmp_path / "res.json"
    done = run_cli(source_dir, four_images, tmp_path, "--coco", coco, "--coco_results",
                   results, "--coco_gt", gt)
    assert done.returncode == 0, done.stderr
    want = {f"{n}": 100 + k for k, n in enumerate(sorted(names, reverse=True))}
    data = json.loads(coco.read_text())
    assert {i["file_name"]: i["id"] for i in data["images"]} == want
    assert {c["name"]: c["id"] for c in data["categories"]} == SAMPLE_CATEGORIES
    by_id = {c["id"]: c["name"] for c in data["categories"]}
    listed = json.loads(results.read_text())
    assert listed and {r["image_id"] for r in listed} <= set(want.values())
    assert {r["category_id"] for r in listed} <= set(SAMPLE_CATEGORIES.values())
    # The results list and the COCO file say the same.
    assert sorted((r["image_id"], by_id[r["category_id"]], r["bbox"]) for r in listed) == sorted(
        (a["image_id"], by_id[a["category_id"]], a["bbox"]) for a in data["annotations"])


@pytest.mark.parametrize("what, change, status, message", [
    ("an image it lacks", lambda d: d["images"].pop(0), 1,
     "error: COCO dataset file '{gt}': no image has the file_name 'tiny_01.jpg'"),
    ("a class it lacks", lambda d: d["categories"].pop(1), 1,
     "error: COCO dataset file '{gt}': no category is named 'triangle'"),
    ("no JSON", None, 1, "error: COCO dataset file '{gt}': no valid JSON"),
])
def test_coco_gt_names_what_it_lacks(source_dir, tmp_path, four_images, what, change, status,
                                     message):
    names = sorted(p.name for p in four_images.iterdir())
    data = dataset_of(source_dir, names, SAMPLE_CATEGORIES)
    gt = tmp_path / "gt.json"
    if change is None:
        gt.write_text("{\"images\": [")
    else:
        change(data)
        gt.write_text(json.dumps(data))
    done = run_cli(source_dir, four_images, tmp_path, "--coco", tmp_path / "run.json",
                   "--coco_gt", gt)
    assert done.returncode == status, what
    assert message.format(gt=gt) in done.stderr, done.stderr
    assert not (tmp_path / "run.json").exists()


def test_coco_gt_is_no_export_target(source_dir, tmp_path, four_images):
    gt = tmp_path / "gt.json"
    gt.write_text(json.dumps(dataset_of(source_dir, [], SAMPLE_CATEGORIES)))
    before = gt.read_bytes()
    done = run_cli(source_dir, four_images, tmp_path, "--coco", gt, "--coco_gt", gt)
    assert done.returncode == 2
    assert f"argument --coco: '{gt}' is the file that --coco_gt names too" in done.stderr
    done = run_cli(source_dir, four_images, tmp_path, "--coco_gt", gt)
    assert done.returncode == 2
    assert "argument --coco_gt: only with --coco or --coco_results" in done.stderr
    assert gt.read_bytes() == before
