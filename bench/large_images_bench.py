#!/usr/bin/python3
"""Peak resident memory of folder runs on large images: `od_pred --workers 1`
and `--workers 4` (the read-ahead budget at its default and at 256 MiB) on
copies of one generated 10000 x 10000 JPEG (100 megapixels, 300 MB decoded),
outputs off.

    large_images_bench.py --od_pred BIN --model FILE.yaml [--images N] [--side PX]

Each configuration is one `od_pred` process; its peak resident set is the
child's ru_maxrss (os.wait4), its seconds the process's wall time (start,
network start, listing, every image, the reports). Prints one Markdown table:
a row per configuration with the read-ahead budget (OD_PRED_READ_AHEAD_BYTES),
the bound it sets on the decoded images held (budget + readers x one decoded
image: a reader starts a read while the images held are under the budget, and
an image is held from its read until its results are written), the peak and
the seconds. The first line names the machine's memory.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

MIB = 1 << 20


def machine_memory_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 0


def large_jpeg(path, side):
    """A smooth picture with a few shapes: quick to write, small on disk, as
    large as any other once decoded."""
    ramp = np.linspace(0, 255, side, dtype=np.float32)
    img = np.empty((side, side, 3), np.uint8)
    img[:, :, 0] = ramp[None, :].astype(np.uint8)
    img[:, :, 1] = ramp[:, None].astype(np.uint8)
    img[:, :, 2] = 128
    for k in range(8):
        c = (side * (k + 1) // 9, side * (8 - k) // 9)
        cv2.circle(img, c, side // 20, (255 - 30 * k, 30 * k, 200), -1)
    if not cv2.imwrite(path, img, [cv2.IMWRITE_JPEG_QUALITY, 90]):
        raise SystemExit("large_images_bench: cannot write %s" % path)


def run_once(cmd, env):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        last = err.decode(errors="replace").strip().splitlines()[-1:] or ["(no output)"]
        raise SystemExit("large_images_bench: od_pred ended with %d: %s" % (code, last[0]))
    return usage.ru_maxrss // 1024, seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--od_pred", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--images", type=int, default=12)
    ap.add_argument("--side", type=int, default=10000)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="od_pred_large.")
    try:
        folder = os.path.join(work, "large")
        os.mkdir(folder)
        first = os.path.join(folder, "img_00.jpg")
        large_jpeg(first, a.side)
        for i in range(1, a.images):
            shutil.copyfile(first, os.path.join(folder, "img_%02d.jpg" % i))
        decoded = a.side * a.side * 3
        default_budget = 1 << 30
        rows = []
        for workers, budget in ((1, None), (4, None), (4, 256 * MIB)):
            env = dict(os.environ)
            env.pop("OD_PRED_READ_AHEAD_BYTES", None)
            if budget is not None:
                env["OD_PRED_READ_AHEAD_BYTES"] = str(budget)
            pred = os.path.join(work, "pred_%d_%s" % (workers, budget or "default"))
            cmd = [a.od_pred, "--model", a.model, "--force_cpu", "1", "--img_dir", folder,
                   "--pred_dir", pred, "--workers", str(workers)]
            peak, seconds = run_once(cmd, env)
            shutil.rmtree(pred, ignore_errors=True)
            if workers == 1:
                bound = "— (no read-ahead)"
                budget_text = "—"
            else:
                b = budget or default_budget
                readers = 1 + workers // 4
                bound = "%d MiB + %d × %d MiB = %d MiB" % (
                    b // MIB, readers, decoded // MIB, (b + readers * decoded) // MIB)
                budget_text = "%d MiB%s" % (b // MIB, "" if budget else " (default)")
            rows.append((workers, budget_text, bound, peak, seconds))
        print("Machine memory: %d MiB. %d copies of one %d × %d JPEG (%.0f megapixels, %d MiB "
              "decoded, %.1f MiB on disk), outputs off.\n"
              % (machine_memory_mib(), a.images, a.side, a.side, a.side * a.side / 1e6,
                 decoded // MIB, os.path.getsize(first) / MIB))
        print("| --workers | OD_PRED_READ_AHEAD_BYTES | decoded images held at most "
              "| peak RSS (MiB) | s per run |")
        print("|---:|---|---|---:|---:|")
        for workers, budget_text, bound, peak, seconds in rows:
            print("| %d | %s | %s | %d | %.1f |" % (workers, budget_text, bound, peak, seconds))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
