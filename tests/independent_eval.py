#!/usr/bin/python3
"""An evaluator of detections against Pascal VOC ground truth, written apart
from od_pred's own (it shares no code with it), to check eval.txt's figures.

It reads the run's COCO file (--coco: image ids, file names, category names)
and its COCO results list (--coco_results: the boxes) and the annotation
folder (--eval's GT_DIR), then computes per class and overall:

- VOC AP at IoU 0.5, all-point interpolation, as the VOC development kit:
  per image, detections in descending score order take the ground-truth box
  they overlap most; a true positive when that box is free and the overlap
  at least 0.5; difficult boxes count neither way.
- COCO's AP at IoU 0.50:0.05:0.95 and at 0.75, as COCO's evaluation computes
  it: per image and class at most 100 detections (the highest scores), each
  matched to the free box it overlaps most (unless only an ignored one is
  left; difficult boxes are ignored regions), precision made monotone from
  the right and read at 101 recall points.

Boxes are [x, y, width, height] on the continuous grid; a VOC box xmin..xmax
is [xmin, xmax + 1) there, as the COCO export writes rows.

Usage: independent_eval.py COCO.json RESULTS.json GT_DIR [--images DIR] [--missed]
The images evaluated are those of the COCO file, or with --images the .jpg
files of DIR (an image that failed is in no COCO file), that have an
annotation file.
Prints "class <name> ap50 <v> coco <v> ap75 <v>" per class with objects and
"overall ap50 <v> coco <v> ap75 <v>", and with --missed the objects no
detection found at IoU 0.5.
"""
import json
import os
import sys
import xml.etree.ElementTree as ET

import numpy as np


def read_truth(path):
    """[(name, [x, y, w, h], difficult)] of one VOC annotation file."""
    out = []
    for obj in ET.parse(path).getroot().iter("object"):
        box = obj.find("bndbox")
        x1, y1, x2, y2 = (float(box.find(k).text) for k in ("xmin", "ymin", "xmax", "ymax"))
        diff = obj.find("difficult")
        out.append((obj.find("name").text.strip(), [x1, y1, x2 - x1 + 1, y2 - y1 + 1],
                    diff is not None and diff.text.strip() == "1"))
    return out


def overlaps(dets, gts):
    """IoU matrix, rows detections, columns ground truth, boxes as xywh."""
    if len(dets) == 0 or len(gts) == 0:
        return np.zeros((len(dets), len(gts)))
    d = np.asarray(dets, dtype=np.float64)
    g = np.asarray(gts, dtype=np.float64)
    ix = np.minimum(d[:, None, 0] + d[:, None, 2], g[None, :, 0] + g[None, :, 2]) - \
        np.maximum(d[:, None, 0], g[None, :, 0])
    iy = np.minimum(d[:, None, 1] + d[:, None, 3], g[None, :, 1] + g[None, :, 3]) - \
        np.maximum(d[:, None, 1], g[None, :, 1])
    inter = np.clip(ix, 0, None) * np.clip(iy, 0, None)
    union = (d[:, 2] * d[:, 3])[:, None] + (g[:, 2] * g[:, 3])[None, :] - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)


def voc_outcomes(dets, gts, difficult):
    """Per detection (already in score order): 1 TP, 0 FP, -1 ignored."""
    iou = overlaps([d[0] for d in dets], gts)
    taken = np.zeros(len(gts), dtype=bool)
    out = []
    for i in range(len(dets)):
        if len(gts) == 0:
            out.append(0)
            continue
        k = int(np.argmax(iou[i]))
        if iou[i, k] >= 0.5:
            if difficult[k]:
                out.append(-1)
            elif not taken[k]:
                taken[k] = True
                out.append(1)
            else:
                out.append(0)
        else:
            out.append(0)
    return out, taken


def coco_outcomes(dets, gts, ignored, thr):
    """COCO's greedy matching at one threshold; per detection 1, 0, -1."""
    # Ground truth that counts first, ignored last, as COCO orders it.
    order = sorted(range(len(gts)), key=lambda k: ignored[k])
    iou = overlaps([d[0] for d in dets], [gts[k] for k in order])
    ign = [ignored[k] for k in order]
    used = [False] * len(order)
    out = []
    for i in range(len(dets)):
        best, m = min(thr, 1 - 1e-10), -1
        for g in range(len(order)):
            if used[g]:
                continue
            if m > -1 and not ign[m] and ign[g]:
                break
            if iou[i, g] < best:
                continue
            best, m = iou[i, g], g
        if m == -1:
            out.append(0)
        else:
            used[m] = True
            out.append(-1 if ign[m] else 1)
    return out


def voc_ap(tp, fp, npos):
    rec = np.cumsum(tp) / npos
    prec = np.cumsum(tp) / np.maximum(np.cumsum(tp) + np.cumsum(fp), np.finfo(np.float64).eps)
    mrec = np.concatenate(([0.0], rec, [1.0]))
    mpre = np.concatenate(([0.0], prec, [0.0]))
    for i in range(len(mpre) - 2, -1, -1):
        mpre[i] = max(mpre[i], mpre[i + 1])
    idx = np.where(mrec[1:] != mrec[:-1])[0]
    return float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1]))


def coco_ap(scores, outcomes, npos):
    order = np.argsort(-np.asarray(scores, dtype=np.float64), kind="mergesort")
    o = np.asarray(outcomes)[order] if len(outcomes) else np.zeros(0)
    keep = o >= 0
    tp = np.cumsum(o[keep] == 1)
    fp = np.cumsum(o[keep] == 0)
    rec = tp / npos
    prec = tp / (tp + fp + np.spacing(1))
    prec = list(prec)
    for i in range(len(prec) - 1, 0, -1):
        if prec[i] > prec[i - 1]:
            prec[i - 1] = prec[i]
    points = np.linspace(0.0, 1.0, 101)
    at = np.searchsorted(rec, points, side="left")
    q = [prec[i] if i < len(prec) else 0.0 for i in at]
    return float(np.mean(q))


def evaluate(coco_file, results_file, gt_dir, images=None, missed=False):
    """{"classes": {name: (ap50, coco, ap75)}, "overall": (ap50, coco, ap75)}
    over the classes with objects; `images`: a folder whose .jpg files are
    the images evaluated (default: the COCO file's)."""
    with open(coco_file, encoding="utf-8") as f:
        coco = json.load(f)
    with open(results_file, encoding="utf-8") as f:
        results = json.load(f)
    names = {i["id"]: i["file_name"] for i in coco["images"]}
    classes = {c["id"]: c["name"] for c in coco["categories"]}
    boxes = {}  # (file name, class) -> [(bbox, score)]
    for r in results:
        boxes.setdefault((names[r["image_id"]], classes[r["category_id"]]), []).append(
            (r["bbox"], r["score"]))
    if images is not None:
        listed = [f for f in os.listdir(images) if f.endswith(".jpg")]
    else:
        listed = list(names.values())
    evaluated = sorted(n for n in listed
                       if os.path.exists(os.path.join(gt_dir, n[:-4] + ".xml")))
    truth = {}
    for image in evaluated:
        for name, box, diff in read_truth(os.path.join(gt_dir, image[:-4] + ".xml")):
            truth.setdefault((image, name), []).append((box, diff))
    all_classes = sorted({c for _, c in truth} | {c for _, c in boxes})
    thresholds = np.linspace(0.5, 0.95, 10)
    figures = {}
    for cls in all_classes:
        npos = 0
        voc_scores, voc_out = [], []
        coco_scores, coco_out = [], [[] for _ in thresholds]
        for image in evaluated:
            gt = truth.get((image, cls), [])
            gts = [g[0] for g in gt]
            diff = [g[1] for g in gt]
            npos += sum(1 for d in diff if not d)
            dets = sorted(boxes.get((image, cls), []), key=lambda d: -d[1])
            out, taken = voc_outcomes(dets, gts, diff)
            voc_scores += [d[1] for d in dets]
            voc_out += out
            if missed:
                for k, t in enumerate(taken):
                    if not t and not diff[k]:
                        print(f"missed {image} {cls} {gts[k]}")
            top = dets[:100]
            coco_scores += [d[1] for d in top]
            for t, thr in enumerate(thresholds):
                coco_out[t] += coco_outcomes(top, gts, diff, thr)
        if npos == 0:
            continue
        order = np.argsort(-np.asarray(voc_scores), kind="stable")
        o = np.asarray(voc_out)[order] if voc_out else np.zeros(0)
        o = o[o >= 0]
        ap50 = voc_ap((o == 1).astype(float), (o == 0).astype(float), npos)
        per_thr = [coco_ap(coco_scores, coco_out[t], npos) for t in range(len(thresholds))]
        figures[cls] = (ap50, float(np.mean(per_thr)), per_thr[5])
    overall = tuple(float(v) for v in np.mean(np.asarray(list(figures.values())), axis=0)) \
        if figures else None
    return {"classes": figures, "overall": overall}


def main(argv):
    images = argv[argv.index("--images") + 1] if "--images" in argv else None
    figures = evaluate(argv[1], argv[2], argv[3], images, "--missed" in argv)
    for cls, (ap50, c, ap75) in figures["classes"].items():
        print(f"class {cls} ap50 {ap50:.6f} coco {c:.6f} ap75 {ap75:.6f}")
    if figures["overall"]:
        ap50, c, ap75 = figures["overall"]
        print(f"overall ap50 {ap50:.6f} coco {c:.6f} ap75 {ap75:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
