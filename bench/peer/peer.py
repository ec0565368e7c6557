#!/usr/bin/python3
"""The default-options detection path written plainly with OpenCV's DNN and numpy.

This is what a user would write instead of od_pred: read and decode each
.jpg of a folder, subtract the pixel means and scale the image (shorter side
600, longer side at most 1000), run the Caffe network through
cv2.dnn.readNetFromCaffe with a numpy region-proposal layer registered for
the prototxt's Python layer, decode the boxes, suppress per class, keep the
rows above the base threshold and then above each class's own confidence,
and optionally write the result image (quality 50, with a small data file)
and a Pascal VOC label file with a quality-100 JPEG copy.

  /usr/bin/python3 bench/peer/peer.py --model models/sample/model.yaml \
      --img_dir samples/images [--pred_dir OUT --save_img True --save_label True] \
      [--repeat N] [--dump dets.json] [--times times.json] [--warmup 0]

--dump writes the final detections of every image (class -> rows) as JSON;
--times writes the wall-clock seconds of each timed pass over the folder.
Timing starts after the network has been loaded and run once on a small
image (--warmup 0 leaves that run out: load, predict, exit).
"""
import argparse
import ast
import json
import os
import sys
import time
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import yaml

PIXEL_MEANS = np.array([102.9801, 115.9465, 122.7717], dtype=np.float32)
TEST_SCALE = 600
TEST_MAX_SIZE = 1000
RPN_PRE_NMS_TOP_N = 6000
RPN_POST_NMS_TOP_N = 300
RPN_NMS_THRESH = 0.7
RPN_MIN_SIZE = 16


class PeerError(Exception):
    """A bad input of the peer: the message names the thing and the problem."""


# ---------------------------------------------------------------- boxes


def nms(dets, thresh):
    """Greedy suppression by descending score; overlaps with the +1 pixel rule."""
    if dets.shape[0] == 0:
        return np.zeros(0, dtype=np.int64)
    x1, y1, x2, y2, scores = dets[:, 0], dets[:, 1], dets[:, 2], dets[:, 3], dets[:, 4]
    areas = (x2 - x1 + 1) * (y2 - y1 + 1)
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size > 0:
        i = order[0]
        keep.append(i)
        rest = order[1:]
        w = np.maximum(0.0, np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]) + 1)
        h = np.maximum(0.0, np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]) + 1)
        inter = w * h
        ovr = inter / (areas[i] + areas[rest] - inter)
        order = rest[ovr <= thresh]
    return np.array(keep, dtype=np.int64)


def bbox_transform_inv(boxes, deltas):
    """Applies (dx, dy, dw, dh) deltas, four columns per class, to boxes."""
    widths = boxes[:, 2] - boxes[:, 0] + 1.0
    heights = boxes[:, 3] - boxes[:, 1] + 1.0
    ctr_x = boxes[:, 0] + 0.5 * widths
    ctr_y = boxes[:, 1] + 0.5 * heights
    dx, dy, dw, dh = deltas[:, 0::4], deltas[:, 1::4], deltas[:, 2::4], deltas[:, 3::4]
    pred_ctr_x = dx * widths[:, None] + ctr_x[:, None]
    pred_ctr_y = dy * heights[:, None] + ctr_y[:, None]
    pred_w = np.exp(dw) * widths[:, None]
    pred_h = np.exp(dh) * heights[:, None]
    out = np.empty(deltas.shape, dtype=np.float32)
    out[:, 0::4] = pred_ctr_x - 0.5 * pred_w
    out[:, 1::4] = pred_ctr_y - 0.5 * pred_h
    out[:, 2::4] = pred_ctr_x + 0.5 * pred_w
    out[:, 3::4] = pred_ctr_y + 0.5 * pred_h
    return out


def clip_boxes(boxes, height, width):
    boxes[:, 0::4] = np.clip(boxes[:, 0::4], 0, width - 1)
    boxes[:, 1::4] = np.clip(boxes[:, 1::4], 0, height - 1)
    boxes[:, 2::4] = np.clip(boxes[:, 2::4], 0, width - 1)
    boxes[:, 3::4] = np.clip(boxes[:, 3::4], 0, height - 1)
    return boxes


# ---------------------------------------------------------------- proposals


def generate_anchors(base_size=16, ratios=(0.5, 1, 2), scales=(8, 16, 32)):
    """Anchors about (0, 0, base-1, base-1): ratio-major, then scale."""
    w = h = float(base_size)
    cx, cy = 0.5 * (w - 1), 0.5 * (h - 1)
    rows = []
    for ratio in ratios:
        rw = np.round(np.sqrt(w * h / ratio))
        rh = np.round(rw * ratio)
        for scale in scales:
            sw, sh = rw * scale, rh * scale
            rows.append([cx - 0.5 * (sw - 1), cy - 0.5 * (sh - 1),
                         cx + 0.5 * (sw - 1), cy + 0.5 * (sh - 1)])
    return np.array(rows, dtype=np.float32)


class ProposalLayer(object):
    """The prototxt's `type: "Python"` proposal step, for cv2.dnn_registerLayer.

    OpenCV needs a fixed output shape, so the output is padded to 300 rows;
    `real_rows` (on the class: OpenCV creates the instance) tells how many
    are real proposals.
    """

    real_rows = 0

    def __init__(self, params, blobs):
        module = params.get("module", "")
        layer = params.get("layer", "")
        if module != "rpn.proposal_layer" or layer != "ProposalLayer":
            raise PeerError("Python layer of module '%s' class '%s' is not the proposal step"
                            % (module, layer))
        try:
            opts = ast.literal_eval("{" + params.get("param_str", "") + "}")
        except (ValueError, SyntaxError) as e:
            raise PeerError("proposal layer param_str %r is not a dict: %s"
                            % (params.get("param_str", ""), e))
        self.feat_stride = int(opts.get("feat_stride", 16))
        self.anchors = generate_anchors(ratios=tuple(opts.get("ratios", (0.5, 1, 2))),
                                        scales=tuple(opts.get("scales", (8, 16, 32))))

    def getMemoryShapes(self, inputs):
        return [[RPN_POST_NMS_TOP_N, 5]]

    def forward(self, inputs):
        scores, deltas, im_info = inputs
        A = self.anchors.shape[0]
        H, W = scores.shape[2], scores.shape[3]
        im_h, im_w, im_scale = float(im_info.flat[0]), float(im_info.flat[1]), float(im_info.flat[2])

        shift_x, shift_y = np.meshgrid(np.arange(W) * self.feat_stride,
                                       np.arange(H) * self.feat_stride)
        shifts = np.stack([shift_x.ravel(), shift_y.ravel()] * 2, axis=1).astype(np.float32)
        anchors = (self.anchors[None, :, :] + shifts[:, None, :]).reshape(-1, 4)

        fg = scores[0, A:, :, :].transpose(1, 2, 0).reshape(-1)
        d = deltas[0].transpose(1, 2, 0).reshape(-1, 4)
        boxes = clip_boxes(bbox_transform_inv(anchors, d), im_h, im_w)

        min_side = RPN_MIN_SIZE * im_scale
        ws = boxes[:, 2] - boxes[:, 0] + 1
        hs = boxes[:, 3] - boxes[:, 1] + 1
        keep = np.where((ws >= min_side) & (hs >= min_side))[0]
        boxes, fg = boxes[keep], fg[keep]

        order = np.argsort(-fg, kind="stable")[:RPN_PRE_NMS_TOP_N]
        dets = np.hstack([boxes[order], fg[order, None]]).astype(np.float32)
        keep = nms(dets, RPN_NMS_THRESH)[:RPN_POST_NMS_TOP_N]

        out = np.zeros((RPN_POST_NMS_TOP_N, 5), dtype=np.float32)
        out[:keep.size, 1:] = dets[keep, :4]
        ProposalLayer.real_rows = int(keep.size)
        return [out]


# ---------------------------------------------------------------- detection


def load_model(model_file):
    try:
        with open(model_file) as f:
            model = yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        raise PeerError("model file %s cannot be read: %s" % (model_file, e))
    if not isinstance(model, dict) or not isinstance(model.get("classes"), list):
        raise PeerError("model file %s has no list 'classes'" % model_file)
    base = os.path.dirname(os.path.abspath(model_file))
    classes = []
    for entry in model["classes"]:
        try:
            classes.append({"name": str(entry["name"]), "index": int(entry["index"]),
                            "color": tuple(int(c) for c in entry.get("color", (255, 0, 0))),
                            "confidence": float(entry["confidence"])})
        except (KeyError, TypeError, ValueError) as e:
            raise PeerError("model file %s: class entry %r is incomplete: %s" % (model_file, entry, e))
    classes.sort(key=lambda c: c["index"])
    for key in ("prototxt", "caffemodel"):
        if key not in model:
            raise PeerError("model file %s names no %s" % (model_file, key))
        path = os.path.join(base, str(model[key]))
        if not os.path.isfile(path):
            raise PeerError("%s %s (from %s) does not exist" % (key, path, model_file))
        model[key] = path
    model["classes"] = classes
    return model


def load_net(prototxt, caffemodel):
    cv2.dnn_registerLayer("Python", ProposalLayer)
    try:
        net = cv2.dnn.readNetFromCaffe(prototxt, caffemodel)
    except cv2.error as e:
        raise PeerError("cannot load %s with %s: %s" % (prototxt, caffemodel, e))
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    return net


def im_detect(net, im):
    """Scores R x K and boxes R x 4K for one BGR image."""
    h, w = im.shape[:2]
    scale = float(TEST_SCALE) / min(h, w)
    if np.round(scale * max(h, w)) > TEST_MAX_SIZE:
        scale = float(TEST_MAX_SIZE) / max(h, w)
    blob = im.astype(np.float32) - PIXEL_MEANS
    if scale != 1.0:
        blob = cv2.resize(blob, None, fx=scale, fy=scale, interpolation=cv2.INTER_LINEAR)
    info = np.array([[blob.shape[0], blob.shape[1], scale]], dtype=np.float32)
    net.setInput(blob.transpose(2, 0, 1)[None], "data")
    net.setInput(info, "im_info")
    rois, cls_prob, bbox_pred = net.forward(["proposal", "cls_prob", "bbox_pred"])
    n = ProposalLayer.real_rows
    boxes = rois.reshape(-1, 5)[:n, 1:5] / scale
    scores = cls_prob.reshape(cls_prob.shape[0], -1)[:n]
    deltas = bbox_pred.reshape(bbox_pred.shape[0], -1)[:n]
    return scores, clip_boxes(bbox_transform_inv(boxes, deltas), h, w)


def detect(net, classes, im, conf_thresh=0.1, nms_thresh=0.01):
    """Final table: class name -> float32 rows (x1, y1, x2, y2, score)."""
    if im.ndim == 2:
        im = cv2.cvtColor(im, cv2.COLOR_GRAY2BGR)
    elif im.shape[2] == 4:
        im = cv2.cvtColor(im, cv2.COLOR_BGRA2BGR)
    h, w = im.shape[:2]
    scores, boxes = im_detect(net, im)
    if scores.shape[1] * 4 != boxes.shape[1]:
        raise PeerError("network output has %d score and %d box columns"
                        % (scores.shape[1], boxes.shape[1]))
    table = {}
    for c in classes:
        k = c["index"]
        if k >= scores.shape[1]:
            raise PeerError("class %s has index %d, the network has %d columns"
                            % (c["name"], k, scores.shape[1]))
        dets = np.hstack([boxes[:, 4 * k:4 * k + 4], scores[:, k:k + 1]]).astype(np.float32)
        dets = dets[nms(dets, nms_thresh)]
        dets = dets[dets[:, 4] >= conf_thresh]
        # Whole pixels inside the image, as the tile assembly stores them.
        dets[:, :4] = np.trunc(dets[:, :4])
        dets[:, [0, 1]] = np.maximum(dets[:, [0, 1]], 0)
        dets[:, 2] = np.minimum(dets[:, 2], w)
        dets[:, 3] = np.minimum(dets[:, 3], h)
        if c["confidence"] > conf_thresh:
            dets = dets[dets[:, 4] >= c["confidence"]]
        if dets.shape[0]:
            table[c["name"]] = dets
    return table


# ---------------------------------------------------------------- outputs


def makedirs(path):
    if not os.path.exists(path):
        os.makedirs(path)


def save_result_image(table, im, name, out_dir, colors):
    base = os.path.splitext(name)[0]
    img_dir, data_dir = os.path.join(out_dir, "images_pred"), os.path.join(out_dir, "data_pred")
    makedirs(img_dir)
    makedirs(data_dir)
    im = im.copy()
    h, w = im.shape[:2]
    with open(os.path.join(data_dir, base + ".csv"), "w") as data:
        for cls, rows in table.items():
            color = colors.get(cls, (255, 0, 0))
            for r in rows:
                x1, y1, x2, y2 = (int(v) for v in r[:4])
                cv2.rectangle(im, (max(x1, 0), max(y1, 0)), (min(x2, w), min(y2, h)), color, 2)
                ty = y1 - 20 if y1 - 20 >= 20 else y2 + 60
                cv2.putText(im, "{:.2f} {}".format(r[4], cls), (x1, ty),
                            cv2.FONT_HERSHEY_SIMPLEX, 1, color, 2)
                data.write("{} {}\n".format(cls, float(r[4])))
    cv2.imwrite(os.path.join(img_dir, name), im, [cv2.IMWRITE_JPEG_QUALITY, 50])


def save_label_files(table, im, name, out_dir):
    base = os.path.splitext(name)[0]
    jpg_dir = os.path.join(out_dir, "dataset_pred", "JPEGImages")
    xml_dir = os.path.join(out_dir, "dataset_pred", "Annotations")
    makedirs(jpg_dir)
    makedirs(xml_dir)
    root = ET.Element("annotation", verified="no")
    ET.SubElement(root, "folder").text = "JPEGImages"
    ET.SubElement(ET.SubElement(root, "source"), "database").text = "Unknown"
    size = ET.SubElement(root, "size")
    ET.SubElement(size, "width").text = str(im.shape[1])
    ET.SubElement(size, "height").text = str(im.shape[0])
    ET.SubElement(size, "depth").text = "3"
    ET.SubElement(root, "segmented").text = "0"
    for cls, rows in table.items():
        for r in rows:
            obj = ET.SubElement(root, "object")
            ET.SubElement(obj, "name").text = cls
            ET.SubElement(obj, "pose").text = "Unspecified"
            ET.SubElement(obj, "truncated").text = "0"
            ET.SubElement(obj, "difficult").text = "0"
            box = ET.SubElement(obj, "bndbox", updated="yes")
            for tag, v in zip(("xmin", "ymin", "xmax", "ymax"), r[:4]):
                ET.SubElement(box, tag).text = str(int(v))
    ET.ElementTree(root).write(os.path.join(xml_dir, base + ".xml"), encoding="utf-8")
    cv2.imwrite(os.path.join(jpg_dir, base + ".jpg"), im, [cv2.IMWRITE_JPEG_QUALITY, 100])


# ---------------------------------------------------------------- folder run


def run_folder(net, model, img_dir, out_dir, save_img, save_label):
    """One pass over the folder; returns {name: table}."""
    colors = {c["name"]: c["color"] for c in model["classes"]}
    results = {}
    for name in sorted(os.listdir(img_dir)):
        if not name.endswith(".jpg"):
            continue
        path = os.path.join(img_dir, name)
        im = cv2.imdecode(np.fromfile(path, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
        if im is None:
            print("peer: %s does not decode, skipped" % path, file=sys.stderr)
            continue
        table = detect(net, model["classes"], im)
        results[name] = table
        if save_img:
            prefix = "Found_" if table else "None_"
            save_result_image(table, im, prefix + name, out_dir, colors)
            if save_label:
                save_label_files(table, im, name, out_dir)
    return results


def main(argv):
    p = argparse.ArgumentParser(description="od_pred's default path in plain numpy and cv2")
    p.add_argument("--model", required=True, help="model configuration (.yaml)")
    p.add_argument("--img_dir", required=True, help="folder of .jpg images")
    p.add_argument("--pred_dir", help="result folder (needed when outputs are on)")
    p.add_argument("--save_img", default="False")
    p.add_argument("--save_label", default="False")
    p.add_argument("--repeat", type=int, default=1, help="timed passes over the folder")
    p.add_argument("--dump", help="write the detections of the last pass as JSON")
    p.add_argument("--times", help="write the seconds of each pass as JSON")
    p.add_argument("--warmup", type=int, default=1,
                   help="1: run the network once on a small image before the timed passes")
    a = p.parse_args(argv)
    save_img, save_label = a.save_img == "True", a.save_label == "True"
    if save_img and not a.pred_dir:
        p.error("--pred_dir is needed with --save_img True")
    if not os.path.isdir(a.img_dir):
        p.error("--img_dir %s is not a folder" % a.img_dir)
    if a.repeat < 1:
        p.error("--repeat must be at least 1")
    model = load_model(a.model)
    net = load_net(model["prototxt"], model["caffemodel"])
    if a.warmup:
        detect(net, model["classes"], np.full((128, 128, 3), 127, np.uint8))
    out_dir = os.path.join(a.pred_dir, os.path.basename(os.path.normpath(a.img_dir))) if a.pred_dir else None
    seconds, results = [], {}
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        results = run_folder(net, model, a.img_dir, out_dir, save_img, save_label)
        seconds.append(time.perf_counter() - t0)
    if a.dump:
        with open(a.dump, "w") as f:
            json.dump({n: {c: r.tolist() for c, r in t.items()} for n, t in results.items()}, f)
    if a.times:
        with open(a.times, "w") as f:
            json.dump({"images": len(results), "seconds": seconds}, f)
    print("peer: %d images, passes %s s" % (len(results), ", ".join("%.3f" % s for s in seconds)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PeerError as e:
        print("peer: error: %s" % e, file=sys.stderr)
        sys.exit(1)
