#!/usr/bin/env python3
"""Accuracy of the bundled model in int8 against fp32, per range rule.

    /usr/bin/python3 bench/int8_accuracy.py [--build build] [--work DIR]
        [--count 130] [--large 20] [--images 100]

Two image sets, each predicted with the README's recommended tiled settings
(--splits_num 3 --splits_pad 48 --merge_tiles 0.5 --merge_metric ios
--whole_image_pass) and evaluated by the tool's own --eval (eval.txt:
mAP@0.5 as VOC computes it, mAP@[0.5:0.95] as COCO does):

- the ten shipped sample images (samples/images, samples/annotations);
- fresh scenes of the sample model's generator, never seen in training
  (tools/sample_model/make_images.py bench: COUNT regular scenes and
  LARGE large 2000x1500 ones, with Pascal VOC ground truth).

Per set: the fp32 run, then one int8 run per calibration table, each table
made by calibration_rules_bench from the same passes over up to IMAGES
images of the set itself (as --calibration does on --img_dir) by one rule:
max, percentile 99.9 / 99.99 / 99.999, entropy. Prints a Markdown table with
each run's figures and their difference from fp32, and the wall time of each
od_pred run (the whole process: start-up, calibration-free prediction of the
folder, evaluation).
"""
import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
TILED = ["--splits_num", "3", "--splits_pad", "48", "--merge_tiles", "0.5", "--merge_metric",
         "ios", "--whole_image_pass"]
RULES = ["max", "percentile_99.9", "percentile_99.99", "percentile_99.999", "entropy"]


def figures(eval_txt):
    text = eval_txt.read_text()
    m50 = float(re.search(r"^mAP@0\.5: ([0-9.]+)$", text, re.M)[1])
    coco = float(re.search(r"^mAP@\[0\.5:0\.95\]: ([0-9.]+)$", text, re.M)[1])
    return m50, coco


def od_pred(build, images, truth, out, *extra):
    start = time.monotonic()
    subprocess.run([build / "bin/od_pred", "--model", SOURCE / "models/sample/model.yaml",
                    "--force_cpu", "1", "--img_dir", images, "--pred_dir", out, "--eval", truth,
                    "--log_level", "error", *TILED, *extra], check=True)
    return figures(out / images.name / "eval.txt"), time.monotonic() - start


def one_set(build, work, name, images, truth, count):
    rows = []
    base, seconds = od_pred(build, images, truth, work / f"{name}_fp32")
    rows.append(("fp32", base, seconds))
    tables = work / f"{name}_tables"
    subprocess.run([build / "bin/calibration_rules_bench", "--model",
                    SOURCE / "models/sample/model.yaml", "--out", tables, "--images", str(count),
                    "--whole_image_pass", "--force_cpu", "1", "--img_dir", images,
                    "--splits_num", "3", "--splits_pad", "48"], check=True,
                   stdout=subprocess.DEVNULL)
    for rule in RULES:
        got, seconds = od_pred(build, images, truth, work / f"{name}_{rule}", "--precision",
                               "int8", "--calibration", tables / f"{rule}.yaml")
        rows.append((f"int8, {rule.replace('_', ' ')}", got, seconds))
    print(f"\n{name}: {len(list(images.glob('*.jpg')))} images\n")
    print("| run | mAP@0.5 | vs fp32 | mAP@[0.5:0.95] | vs fp32 | od_pred run (s) |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, (m50, coco), seconds in rows:
        print(f"| {label} | {m50:.4f} | {m50 - base[0]:+.4f} | {coco:.4f} | {coco - base[1]:+.4f} "
              f"| {seconds:.1f} |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=SOURCE / "build")
    ap.add_argument("--work", type=Path, default=Path("/tmp/od_pred_int8_accuracy"))
    ap.add_argument("--count", type=int, default=130)
    ap.add_argument("--large", type=int, default=20)
    ap.add_argument("--images", type=int, default=100)
    args = ap.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    one_set(args.build.resolve(), args.work, "samples", SOURCE / "samples/images",
            SOURCE / "samples/annotations", args.images)
    fresh, truth = args.work / "fresh", args.work / "fresh_gt"
    if not truth.is_dir():
        subprocess.run([sys.executable, SOURCE / "tools/sample_model/make_images.py", "bench",
                        "--out", fresh, "--count", str(args.count), "--large", str(args.large),
                        "--voc", truth], check=True)
    one_set(args.build.resolve(), args.work, "fresh", fresh, truth, args.images)


if __name__ == "__main__":
    main()
