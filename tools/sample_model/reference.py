"""Test-time path of the exported network, computed in torch / numpy.

Runs the .prototxt + .caffemodel as written (its own reader, no Caffe and
no OpenCV DNN) in double precision: preprocessing, backbone, region
proposals, ROI pooling, heads and per-class box decoding, and writes the
first rows for a few images as a text fixture the C++ tests compare
im_detect against.

    /usr/bin/python3 tools/sample_model/reference.py --model models/sample \
        --out tests/data/reference samples/images/a.jpg samples/images/b.jpg ...
"""
import argparse
import os

import cv2
import numpy as np
import torch
import torch.nn.functional as F

import caffe_io

PIXEL_MEANS = np.array([102.9801, 115.9465, 122.7717], np.float32)
SCALES = (8, 16, 32)
RATIOS = (0.5, 1.0, 2.0)
PRE_NMS, POST_NMS, NMS_THRESH, MIN_SIZE = 6000, 300, 0.7, 16


def load_blob(img):
    h, w = img.shape[:2]
    scale = 600.0 / min(h, w)
    if round(scale * max(h, w)) > 1000:
        scale = 1000.0 / max(h, w)
    x = img.astype(np.float32) - PIXEL_MEANS
    x = cv2.resize(x, None, None, fx=scale, fy=scale, interpolation=cv2.INTER_LINEAR)
    return x.transpose(2, 0, 1)[None].astype(np.float64), scale


# ---------------------------------------------------------------- proposals

def anchors_for(stride):
    base = np.array([0.0, 0.0, stride - 1.0, stride - 1.0])
    w, h = base[2] - base[0] + 1, base[3] - base[1] + 1
    cx, cy = base[0] + 0.5 * (w - 1), base[1] + 0.5 * (h - 1)
    rows = []
    for r in RATIOS:
        ws = np.round(np.sqrt(w * h / r))
        hs = np.round(ws * r)
        for s in SCALES:
            sw, sh = ws * s, hs * s
            rows.append([cx - 0.5 * (sw - 1), cy - 0.5 * (sh - 1), cx + 0.5 * (sw - 1), cy + 0.5 * (sh - 1)])
    return np.array(rows)


def apply_deltas(boxes, d):
    w = boxes[:, 2] - boxes[:, 0] + 1.0
    h = boxes[:, 3] - boxes[:, 1] + 1.0
    cx = boxes[:, 0] + 0.5 * w
    cy = boxes[:, 1] + 0.5 * h
    out = np.zeros(d.shape)
    for k in range(d.shape[1] // 4):
        dx, dy, dw, dh = (d[:, 4 * k + j] for j in range(4))
        pcx, pcy = dx * w + cx, dy * h + cy
        pw, ph = np.exp(dw) * w, np.exp(dh) * h
        out[:, 4 * k:4 * k + 4] = np.stack([pcx - 0.5 * pw, pcy - 0.5 * ph, pcx + 0.5 * pw, pcy + 0.5 * ph], 1)
    return out


def nms(boxes, thresh):
    """Greedy NMS over boxes already in score order; +1 pixel areas."""
    x1, y1, x2, y2 = boxes.T
    areas = (x2 - x1 + 1) * (y2 - y1 + 1)
    alive = np.ones(len(boxes), bool)
    keep = []
    for i in range(len(boxes)):
        if not alive[i]:
            continue
        keep.append(i)
        rest = np.where(alive)[0]
        rest = rest[rest > i]
        iw = np.maximum(0.0, np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]) + 1)
        ih = np.maximum(0.0, np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]) + 1)
        inter = iw * ih
        ov = inter / (areas[i] + areas[rest] - inter)
        alive[rest[ov > thresh]] = False
    return np.array(keep, np.int64)


def proposal(prob, deltas, im_info, stride):
    A = len(SCALES) * len(RATIOS)
    fg = prob[0, A:]  # A, H, W
    fh, fw = fg.shape[1:]
    base = anchors_for(stride)
    sy, sx = np.meshgrid(np.arange(fh) * stride, np.arange(fw) * stride, indexing="ij")
    shifts = np.stack([sx, sy, sx, sy], -1).reshape(-1, 1, 4)
    anchors = (shifts + base[None]).reshape(-1, 4)
    scores = fg.transpose(1, 2, 0).reshape(-1)
    d = deltas[0].reshape(A, 4, fh, fw).transpose(2, 3, 0, 1).reshape(-1, 4)
    boxes = apply_deltas(anchors, d)
    H, W, s = im_info[0]
    boxes[:, 0::2] = np.clip(boxes[:, 0::2], 0, W - 1)
    boxes[:, 1::2] = np.clip(boxes[:, 1::2], 0, H - 1)
    ws = boxes[:, 2] - boxes[:, 0] + 1
    hs = boxes[:, 3] - boxes[:, 1] + 1
    keep = np.where((ws >= MIN_SIZE * s) & (hs >= MIN_SIZE * s))[0]
    boxes, scores = boxes[keep], scores[keep]
    order = np.argsort(-scores, kind="stable")[:PRE_NMS]
    boxes = boxes[order]
    keep = nms(boxes, NMS_THRESH)[:POST_NMS]
    boxes = boxes[keep]
    return np.hstack([np.zeros((len(boxes), 1)), boxes])


def roi_pool(feat, rois, ph, pw, scale):
    """Max ROI pooling. The bin edges are computed in single precision, as
    the classic layer computes them: 7 * (29 / 7) is 29 in float but just
    over 29 in double, which would widen the last bin by a cell."""
    _, C, H, W = feat.shape
    out = np.zeros((len(rois), C, ph, pw))
    f = feat[0]
    f32 = np.float32
    for n, r in enumerate(rois):
        x1, y1, x2, y2 = (int(np.floor(f32(v) * f32(scale) + f32(0.5))) for v in r[1:5])
        rw, rh = max(x2 - x1 + 1, 1), max(y2 - y1 + 1, 1)
        bw, bh = f32(rw) / f32(pw), f32(rh) / f32(ph)
        for i in range(ph):
            hs = min(max(int(np.floor(f32(i) * bh)) + y1, 0), H)
            he = min(max(int(np.ceil(f32(i + 1) * bh)) + y1, 0), H)
            for j in range(pw):
                ws = min(max(int(np.floor(f32(j) * bw)) + x1, 0), W)
                we = min(max(int(np.ceil(f32(j + 1) * bw)) + x1, 0), W)
                if he > hs and we > ws:
                    out[n, :, i, j] = f[:, hs:he, ws:we].max(axis=(1, 2))
    return out


# ---------------------------------------------------------------- network

def _one(d, key, default=None):
    return d.get(key, [default])[0]


def run_net(proto, weights, data, im_info):
    blobs = {"data": data, "im_info": im_info}
    for layer in proto["layer"]:
        name, kind = _one(layer, "name"), _one(layer, "type")
        bottoms = [blobs[b] for b in layer.get("bottom", [])]
        top = _one(layer, "top")
        w = weights.get(name, [])
        if kind == "Convolution":
            p = _one(layer, "convolution_param")
            x = torch.from_numpy(bottoms[0])
            y = F.conv2d(x, torch.from_numpy(w[0].astype(np.float64)), torch.from_numpy(w[1].astype(np.float64)),
                         stride=_one(p, "stride", 1), padding=_one(p, "pad", 0))
            out = y.numpy()
        elif kind == "ReLU":
            out = np.maximum(bottoms[0], 0)
        elif kind == "Reshape":
            dims = _one(_one(layer, "reshape_param"), "shape")["dim"]
            src = bottoms[0].shape
            shape = [src[i] if d == 0 else d for i, d in enumerate(dims)]
            out = bottoms[0].reshape(shape)
        elif kind == "Softmax":
            x = bottoms[0]
            e = np.exp(x - x.max(axis=1, keepdims=True))
            out = e / e.sum(axis=1, keepdims=True)
        elif kind == "Python":
            stride = int(_one(_one(layer, "python_param"), "param_str").split(":")[1])
            out = proposal(bottoms[0], bottoms[1], bottoms[2], stride)
        elif kind == "ROIPooling":
            p = _one(layer, "roi_pooling_param")
            out = roi_pool(bottoms[0], bottoms[1], _one(p, "pooled_h"), _one(p, "pooled_w"),
                           _one(p, "spatial_scale"))
        elif kind == "InnerProduct":
            x = bottoms[0].reshape(bottoms[0].shape[0], -1)
            out = x @ w[0].astype(np.float64).T + w[1].astype(np.float64)
        else:
            raise ValueError(f"layer type {kind} not handled")
        blobs[top] = out
    return blobs


def im_detect(proto, weights, img):
    data, scale = load_blob(img)
    im_info = np.array([[data.shape[2], data.shape[3], scale]])
    blobs = run_net(proto, weights, data, im_info)
    rois = blobs["rois"]
    boxes = apply_deltas(rois[:, 1:5] / scale, blobs["bbox_pred"])
    h, w = img.shape[:2]
    boxes[:, 0::2] = np.clip(boxes[:, 0::2], 0, w - 1)
    boxes[:, 1::2] = np.clip(boxes[:, 1::2], 0, h - 1)
    return blobs["cls_prob"], boxes, rois, data.shape, scale


def load_model(model_dir):
    proto = caffe_io.read_prototxt(os.path.join(model_dir, "test.prototxt"))
    weights = caffe_io.read_caffemodel(os.path.join(model_dir, "sample.caffemodel"))
    return proto, weights


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rows", type=int, default=50)
    ap.add_argument("--root", default=".", help="image paths in the fixture are relative to this")
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    torch.set_num_threads(8)
    proto, weights = load_model(args.model)
    os.makedirs(args.out, exist_ok=True)
    for path in args.images:
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        scores, boxes, rois, shape, scale = im_detect(proto, weights, img)
        n = min(args.rows, len(rois))
        rel = os.path.relpath(path, args.root)
        stem = os.path.splitext(os.path.basename(path))[0]
        with open(os.path.join(args.out, stem + ".txt"), "w") as f:
            f.write(f"image {rel}\n")
            f.write(f"size {img.shape[1]} {img.shape[0]}\n")
            f.write(f"blob {shape[3]} {shape[2]} {scale:.17g}\n")
            f.write(f"rows {n} of {len(rois)} classes {scores.shape[1]}\n")
            f.write("# per row: roi x1 y1 x2 y2 (blob pixels), scores per class, boxes per class\n")
            for i in range(n):
                vals = list(rois[i, 1:5]) + list(scores[i]) + list(boxes[i])
                f.write(" ".join(f"{v:.9g}" for v in vals) + "\n")
        print(f"{path}: blob {shape[3]}x{shape[2]} scale {scale:.4f}, {len(rois)} rois, wrote {n} rows")


if __name__ == "__main__":
    main()
