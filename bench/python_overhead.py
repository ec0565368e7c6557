#!/usr/bin/python3
"""pred_img from Python against pred_img from C++, on the sample model and the
sample images, with the same options (the defaults and --force_cpu 1).

    CAFFE_FRCNN=/any PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_overhead.py \
        [--bench BUILD/bin/pred_img_bench] [--rounds 7] [--repeats 3]

Both sides warm up once per image, then time each call over the same rounds
and take the median per image. The C++ and Python runs alternate `repeats`
times so that drift of the machine hits both; the medians of the per-repeat
totals are compared.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import cv2

os.environ.setdefault("CAFFE_FRCNN", "/opt/caffe-frcnn")  # the module needs it at import
import od_pred  # noqa: E402

SOURCE = Path(__file__).resolve().parents[1]


def python_medians(det, images, rounds):
    for im in images.values():
        det.pred_img(im)
    times = {name: [] for name in images}
    for _ in range(rounds):
        for name, im in images.items():
            start = time.perf_counter()
            dets = det.pred_img(im)[0]
            times[name].append((time.perf_counter() - start) * 1000)
            if dets is None:
                sys.exit(f"pred_img failed on {name}")
    return {name: statistics.median(t) for name, t in times.items()}


def cpp_medians(bench, paths, rounds):
    out = subprocess.run([bench, str(rounds), *map(str, paths)], capture_output=True, text=True,
                         check=True).stdout
    medians = {}
    for line in out.splitlines():
        name, value = line.rsplit(" ", 1)
        if name != "total":
            medians[name] = float(value)
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=str(SOURCE / "build/bin/pred_img_bench"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=3)
    a = parser.parse_args()

    paths = sorted((SOURCE / "samples/images").glob("*.jpg"))
    images = {p.name: cv2.imread(str(p), cv2.IMREAD_UNCHANGED) for p in paths}
    cfg = od_pred.load_model_config(str(SOURCE / "models/sample/model.yaml"))
    det = od_pred.od_pred(cfg, ["--force_cpu", "1", "--def", cfg.prototxt,
                                "--net", cfg.caffemodel])

    cpp_runs, py_runs = [], []
    for _ in range(a.repeats):
        cpp_runs.append(cpp_medians(a.bench, paths, a.rounds))
        py_runs.append(python_medians(det, images, a.rounds))

    print(f"{'image':16} {'C++ ms':>10} {'Python ms':>10} {'diff %':>8}")
    for name in images:
        c = statistics.median(r[name] for r in cpp_runs)
        p = statistics.median(r[name] for r in py_runs)
        print(f"{name:16} {c:10.2f} {p:10.2f} {100 * (p - c) / c:8.2f}")
    c_total = statistics.median(sum(r.values()) for r in cpp_runs)
    p_total = statistics.median(sum(r.values()) for r in py_runs)
    print(f"{'total':16} {c_total:10.2f} {p_total:10.2f} {100 * (p_total - c_total) / c_total:8.2f}")


if __name__ == "__main__":
    main()
