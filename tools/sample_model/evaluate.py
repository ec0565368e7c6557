"""Quality of the exported model measured with the torch reference path.

A quick developer check before the C++ benchmark (bench/quality_bench.cpp):
mAP at IoU 0.5 over held-out scenes written by make_images.py bench, with
the default post-processing (score >= 0.1, per-class NMS 0.01, whole pixel
coordinates, the per-class confidences of model.yaml).

    /usr/bin/python3 tools/sample_model/evaluate.py --model models/sample \
        --data tools/sample_model/work/bench [--count 50]

With --pick it ignores the confidences of model.yaml and prints, per class,
the threshold (in steps of 0.05) with the best F1 score on the scenes given;
run it on the validation scenes (make_images.py val), not the benchmark's.
"""
import argparse
import os

import cv2
import numpy as np
import torch

import reference
import scenes


def read_annotations(path):
    out = []
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("image "):
            i += 1
            continue
        _, name, w, h, n = lines[i].split()
        rows = [lines[i + 1 + k].split() for k in range(int(n))]
        labels = np.array([int(r[0]) for r in rows], np.int64)
        boxes = np.array([[float(v) for v in r[1:5]] for r in rows], np.float64).reshape(-1, 4)
        out.append((name, boxes, labels))
        i += 1 + int(n)
    return out


def read_confidences(path):
    conf = {}
    with open(path) as f:
        for line in f:
            if "name:" in line and "confidence:" in line:
                name = line.split("name:")[1].split(",")[0].strip()
                conf[name] = float(line.split("confidence:")[1].strip().rstrip("}").strip())
    return conf


def postprocess(scores, boxes, img_shape, conf, conf_thresh=0.1, nms_thresh=0.01):
    """{class index: rows (x1, y1, x2, y2, score)} as the default pipeline keeps them."""
    h, w = img_shape[:2]
    out = {}
    for k, name in enumerate(scenes.CLASSES, 1):
        s = scores[:, k]
        b = boxes[:, 4 * k:4 * k + 4]
        idx = np.where(s >= conf_thresh)[0]
        idx = idx[np.argsort(-s[idx], kind="stable")]
        keep = reference.nms(b[idx], nms_thresh)
        idx = idx[keep]
        rows = np.hstack([np.trunc(b[idx]), s[idx, None]])
        rows[:, 0::2][:, :2] = np.clip(rows[:, 0::2][:, :2], 0, w - 1)
        rows[:, 1:4:2] = np.clip(rows[:, 1:4:2], 0, h - 1)
        rows = rows[rows[:, 4] >= conf[name]]
        out[k] = rows
    return out


def iou(box, gts):
    iw = np.maximum(0, np.minimum(box[2], gts[:, 2]) - np.maximum(box[0], gts[:, 0]) + 1)
    ih = np.maximum(0, np.minimum(box[3], gts[:, 3]) - np.maximum(box[1], gts[:, 1]) + 1)
    inter = iw * ih
    a = (box[2] - box[0] + 1) * (box[3] - box[1] + 1)
    b = (gts[:, 2] - gts[:, 0] + 1) * (gts[:, 3] - gts[:, 1] + 1)
    return inter / (a + b - inter)


def match(dets, gts, thresh=0.5):
    """Scores and true-positive flags of dets in descending score order."""
    dets = sorted(dets, key=lambda d: -d[5])
    used = {k: np.zeros(len(g), bool) for k, g in gts.items()}
    tp = np.zeros(len(dets))
    for i, d in enumerate(dets):
        g = gts.get(d[0])
        if g is None or len(g) == 0:
            continue
        ov = iou(np.array(d[1:5]), g)
        j = int(ov.argmax())
        if ov[j] >= thresh and not used[d[0]][j]:
            used[d[0]][j] = True
            tp[i] = 1
    return np.array([d[5] for d in dets]), tp


def best_f1_threshold(dets, gts):
    npos = sum(len(g) for g in gts.values())
    scores, tp = match(dets, gts)
    best = (0.0, 0.5)
    for t in np.arange(0.1, 0.951, 0.05):
        sel = scores >= t - 1e-9
        n_tp = tp[sel].sum()
        f1 = 2 * n_tp / max(1, sel.sum() + npos)
        if f1 > best[0] + 1e-9:
            best = (f1, round(float(t), 2))
    return best


def average_precision(dets, gts, thresh=0.5):
    """dets: [(image, x1, y1, x2, y2, score)], gts: {image: boxes}; all-point AP."""
    npos = sum(len(g) for g in gts.values())
    if npos == 0:
        return float("nan"), 0.0
    _, tp = match(dets, gts, thresh)
    ctp = np.cumsum(tp)
    rec = ctp / npos
    prec = ctp / np.arange(1, len(dets) + 1)
    mrec = np.concatenate([[0.0], rec, [1.0]])
    mpre = np.concatenate([[0.0], prec, [0.0]])
    for i in range(len(mpre) - 2, -1, -1):
        mpre[i] = max(mpre[i], mpre[i + 1])
    idx = np.where(mrec[1:] != mrec[:-1])[0]
    return float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1])), float(rec[-1] if len(rec) else 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--pick", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    proto, weights = reference.load_model(args.model)
    conf = read_confidences(os.path.join(args.model, "model.yaml"))
    if args.pick:
        conf = {c: 0.1 for c in scenes.CLASSES}
    ann = read_annotations(os.path.join(args.data, "ground_truth.txt"))[:args.count]
    dets = {k: [] for k in range(1, len(scenes.CLASSES) + 1)}
    gts = {k: {} for k in dets}
    for name, boxes, labels in ann:
        img = cv2.imread(os.path.join(args.data, name), cv2.IMREAD_COLOR)
        scores, pboxes, *_ = reference.im_detect(proto, weights, img)
        kept = postprocess(scores, pboxes, img.shape, conf)
        for k in dets:
            gts[k][name] = boxes[labels == k]
            dets[k] += [(name, *r) for r in kept[k]]
    aps = []
    for k, cname in enumerate(scenes.CLASSES, 1):
        ap_, rec = average_precision(dets[k], gts[k])
        aps.append(ap_)
        print(f"{cname:10s} AP {ap_:.4f} recall {rec:.4f}")
    print(f"mAP {np.nanmean(aps):.4f} over {len(ann)} scenes")
    if args.pick:
        picked = []
        for k, cname in enumerate(scenes.CLASSES, 1):
            f1, t = best_f1_threshold(dets[k], gts[k])
            print(f"{cname:10s} best F1 {f1:.4f} at confidence {t}")
            picked.append(f"{cname}={t}")
        print("--confidences " + ",".join(picked))


if __name__ == "__main__":
    main()
