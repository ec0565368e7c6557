#!/usr/bin/python3
"""Generated networks (random weights, the test kit's writer) against the peer.

  /usr/bin/python3 bench/generated_nets.py --bin build/bin --work DIR [--reps N]
      [--nets tiny,zf,vgg16] [--pin "taskset -c 0-7"] [--before_bin OTHER/bin]

Writes the tiny, ZF-sized and VGG16-sized networks into DIR/nets (the
VGG16-sized weights are 548 MB; DIR is left to the caller to remove), the ten
sample images scaled to 800 x 600 (the network input as it is, scale 1), and
prints one Markdown section:

- tiny net, per image: ours is `folder_bench` (pred_file over the ten images,
  outputs off, network started before the clock), the peer is `peer.py` over
  the same folder after its warm-up; median seconds per pass over the
  folder, divided by ten. Before that the final detections of both are
  compared (same classes, same number of rows, boxes within 1 px).
- every net, one-image run: one process from its start to its exit, ours the
  command-line tool `od_pred` (pred_file over a folder holding one of the
  images), the peer `peer.py --warmup 0` (load, predict, exit); wall seconds
  and the process's peak resident memory (ru_maxrss of wait4). With
  --before_bin, the od_pred of that build runs in the same rounds too.

Ours and the peer's runs alternate, round after round, so that a change of
machine load falls on both; every figure is the median over the rounds.
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2

PY = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd):
    """Runs cmd; returns (wall seconds, peak resident KB). Raises on failure."""
    with tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            err.seek(0)
            tail = err.read().decode(errors="replace").strip().splitlines()[-1:]
            raise RuntimeError("%s failed (%d): %s" % (os.path.basename(cmd[1] if cmd[0] == PY else cmd[0]),
                                                       p.returncode, " ".join(tail)))
    return wall, usage.ru_maxrss


def write_net(bin_dir, kind, out):
    os.makedirs(out, exist_ok=True)
    proto = subprocess.run([os.path.join(bin_dir, "startup_bench"), "write", kind, out], check=True,
                           capture_output=True, text=True).stdout.split()
    model = os.path.join(out, kind + ".yaml")
    with open(model, "w") as f:
        # Two classes at confidence 0: every row above the base threshold counts.
        f.write("classes:\n"
                "  - {name: first, index: 1, color: [0, 255, 0], confidence: 0.0}\n"
                "  - {name: second, index: 2, color: [255, 0, 0], confidence: 0.0}\n"
                "prototxt: %s\ncaffemodel: %s\n" % (os.path.basename(proto[0]), os.path.basename(proto[1])))
    return model


def write_images(work):
    folder = os.path.join(work, "img800", "images")
    one = os.path.join(work, "one", "images")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(one, exist_ok=True)
    names = sorted(glob.glob(os.path.join(ROOT, "samples", "images", "*.jpg")))
    for i, path in enumerate(names):
        im = cv2.resize(cv2.imread(path), (800, 600), interpolation=cv2.INTER_AREA)
        cv2.imwrite(os.path.join(folder, os.path.basename(path)), im, [cv2.IMWRITE_JPEG_QUALITY, 95])
        if i == 0:
            cv2.imwrite(os.path.join(one, os.path.basename(path)), im, [cv2.IMWRITE_JPEG_QUALITY, 95])
    return folder, one, len(names)


def ours_dets(path):
    table = {}
    with open(path) as f:
        next(f)
        for line in f:
            name, cls, *v = line.split()
            table.setdefault(name, {}).setdefault(cls, []).append([float(x) for x in v])
    return table


def agreement(ours, peer):
    """(images agreeing, images, rows compared, largest box difference)."""
    agree, rows, worst = 0, 0, 0.0
    names = set(ours) | set(peer)
    for n in names:
        a, b = ours.get(n, {}), peer.get(n, {})
        ok = set(a) == set(b)
        for cls in set(a) & set(b):
            ra = sorted(a[cls], key=lambda r: -r[4])
            rb = sorted(b[cls], key=lambda r: -r[4])
            if len(ra) != len(rb):
                ok = False
                continue
            for x, y in zip(ra, rb):
                d = max(abs(p - q) for p, q in zip(x[:4], y[:4]))
                worst = max(worst, d)
                ok = ok and d <= 1
                rows += 1
        agree += ok
    return agree, len(names), rows, worst


def tiny_section(args, model, folder, images, pin, out):
    tmp = os.path.join(args.work, "tiny_run")
    os.makedirs(tmp, exist_ok=True)
    run(pin + [os.path.join(args.bin, "pipeline_bench"), "--model", model, "--images", folder, "--reps", "1",
               "--times", os.path.join(tmp, "t.csv"), "--dets", os.path.join(tmp, "d.csv")])
    run(pin + [PY, os.path.join(HERE, "peer", "peer.py"), "--model", model, "--img_dir", folder,
               "--dump", os.path.join(tmp, "d.json")])
    with open(os.path.join(tmp, "d.json")) as f:
        agree, n, rows, worst = agreement(ours_dets(os.path.join(tmp, "d.csv")), json.load(f))
    ours_s, peer_s = [], []
    for r in range(args.reps):
        times = os.path.join(tmp, "ours_%d.csv" % r)
        run(pin + [os.path.join(args.bin, "folder_bench"), "--model", model, "--reps", "3", "--times", times,
                   "--img_dir", folder, "--pred_dir", os.path.join(tmp, "out")])
        with open(times) as f:
            next(f)
            ours_s += [float(l.split()[2]) for l in f if int(l.split()[0]) >= 0]
        pj = os.path.join(tmp, "peer_%d.json" % r)
        run(pin + [PY, os.path.join(HERE, "peer", "peer.py"), "--model", model, "--img_dir", folder,
                   "--repeat", "3", "--times", pj])
        with open(pj) as f:
            peer_s += json.load(f)["seconds"]
    o, p = statistics.median(ours_s) / images * 1e3, statistics.median(peer_s) / images * 1e3
    out.append("### Tiny net, 800 x 600 images, per image\n")
    out.append("Ours: `folder_bench` (pred_file, outputs off, network started before the clock); peer: "
               "`peer.py` (after its warm-up). Median of %d passes each over the %d images, "
               "alternating, divided by the image count.\n" % (len(ours_s), images))
    out.append("| detections agreeing (images) | rows compared | largest box difference (px) | "
               "ours (ms/image) | peer (ms/image) | peer / ours | goal ≥ 2× |")
    out.append("|---:|---:|---:|---:|---:|---:|---|")
    out.append("| %d of %d | %d | %.2g | %.2f | %.2f | %.2f× | %s |\n" % (
        agree, n, rows, worst, o, p, p / o, "met" if p / o >= 2 and agree == n else "**missed**"))


def one_image_section(args, models, one, pin, out):
    before = args.before_bin
    out.append("### One-image runs: process start to exit\n")
    out.append("Ours: `od_pred --model M --img_dir DIR --pred_dir P --force_cpu 1` (pred_file over a "
               "folder of one 800 x 600 image, report files written); peer: `peer.py --warmup 0` (load, "
               "predict the image, exit)%s. Wall seconds and peak resident memory (ru_maxrss) of the "
               "process; medians of %d alternating rounds.\n"
               % ("; before: the same command of the build in `%s`" % before if before else "", args.reps))
    if before:
        out.append("| network (weights) | ours (s) | before (s) | peer (s) | ours / before | ours / peer "
                   "| ours peak (MB) | before peak (MB) | peer peak (MB) | ours / before peak | ours / peer peak |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        out.append("| network (weights) | ours (s) | peer (s) | peer / ours | ours peak (MB) | peer peak (MB) |")
        out.append("|---|---:|---:|---:|---:|---:|")
    for kind, model in models:
        size = os.path.getsize(glob.glob(os.path.join(os.path.dirname(model), "*.caffemodel"))[0]) / 1e6
        ours, peer, old = [], [], []

        def tool(bin_dir, name, r):
            pred = os.path.join(args.work, "one_out_%s_%s_%d" % (name, kind, r))
            return run(pin + [os.path.join(bin_dir, "od_pred"), "--model", model, "--img_dir", one,
                              "--pred_dir", pred, "--force_cpu", "1", "--log_level", "error"])
        for r in range(args.reps):
            ours.append(tool(args.bin, "ours", r))
            if before:
                old.append(tool(before, "before", r))
            peer.append(run(pin + [PY, os.path.join(HERE, "peer", "peer.py"), "--model", model,
                                   "--img_dir", one, "--repeat", "1", "--warmup", "0"]))
        ow, pw = statistics.median(w for w, _ in ours), statistics.median(w for w, _ in peer)
        om, pm = statistics.median(m for _, m in ours) / 1024, statistics.median(m for _, m in peer) / 1024
        if before:
            bw, bm = statistics.median(w for w, _ in old), statistics.median(m for _, m in old) / 1024
            out.append("| %s (%.0f MB) | %.3f | %.3f | %.3f | %.2f× | %.2f× | %.0f | %.0f | %.0f | %.2f× | %.2f× |"
                       % (kind, size, ow, bw, pw, ow / bw, ow / pw, om, bm, pm, om / bm, om / pm))
        else:
            out.append("| %s (%.0f MB) | %.3f | %.3f | %.2f× | %.0f | %.0f |" % (kind, size, ow, pw, pw / ow, om, pm))
    out.append("")


def main(argv):
    p = argparse.ArgumentParser(description="generated networks against the peer")
    p.add_argument("--bin", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--nets", default="tiny,zf,vgg16")
    p.add_argument("--pin", default="", help="command prefix, e.g. 'taskset -c 0-7'")
    p.add_argument("--before_bin", default="",
                   help="the bin folder of another build (e.g. before a change): its od_pred runs "
                        "in the same rounds, side by side")
    a = p.parse_args(argv)
    pin = a.pin.split()
    folder, one, images = write_images(a.work)
    kinds = [k for k in a.nets.split(",") if k]
    models = [(k, write_net(a.bin, k, os.path.join(a.work, "nets", k))) for k in kinds]
    out = ["## Generated networks against the peer\n",
           "Random-weight networks from the test kit's writer (tiny: four stride-2 convolutions; "
           "ZF-sized; VGG16-sized), on %s; load average at the start %s.\n"
           % ("`%s`" % a.pin if a.pin else "all CPUs", " ".join("%.1f" % x for x in os.getloadavg()))]
    if "tiny" in kinds:
        tiny_section(a, dict(models)["tiny"], folder, images, pin, out)
    one_image_section(a, models, one, pin, out)
    out.append("Load average at the end: %s.\n" % " ".join("%.1f" % x for x in os.getloadavg()))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
