"""Check the exported files against OpenCV DNN, without the proposal step.

OpenCV's Python binding cannot run the 'Python' proposal layer, so two
scratch copies of the network are loaded: one cut after the RPN outputs, and
one where 'rois' is an input fed with the torch reference's proposals. Both
are compared with the reference (tools/sample_model/reference.py).

    /usr/bin/python3 tools/sample_model/check_opencv.py --model models/sample samples/images/scene_01.jpg
"""
import argparse
import os
import re
import tempfile

import cv2
import numpy as np

import reference


def scratch_prototxts(text):
    start = text.index("layer {\n  name: 'proposal'")
    end = text.index("layer {", start + 1)
    rpn_only = text[:start]
    with_rois = text[:start] + text[end:]
    with_rois = with_rois.replace('input: "im_info"\ninput_shape {\n  dim: 1\n  dim: 3\n}\n',
                                  'input: "rois"\ninput_shape {\n  dim: 300\n  dim: 5\n}\n')
    rpn_only = rpn_only.replace('input: "im_info"\ninput_shape {\n  dim: 1\n  dim: 3\n}\n', "")
    return rpn_only, with_rois


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    with open(os.path.join(args.model, "test.prototxt")) as f:
        text = f.read()
    rpn_only, with_rois = scratch_prototxts(text)
    weights = os.path.join(args.model, "sample.caffemodel")
    proto, w = reference.load_model(args.model)
    tmp = tempfile.mkdtemp()
    p1, p2 = os.path.join(tmp, "rpn.prototxt"), os.path.join(tmp, "head.prototxt")
    open(p1, "w").write(rpn_only)
    open(p2, "w").write(with_rois)
    net1 = cv2.dnn.readNetFromCaffe(p1, weights)
    net2 = cv2.dnn.readNetFromCaffe(p2, weights)
    ok = True
    for path in args.images:
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        data, scale = reference.load_blob(img)
        im_info = np.array([[data.shape[2], data.shape[3], scale]])
        ref = reference.run_net(proto, w, data, im_info)
        net1.setInput(data.astype(np.float32), "data")
        prob, deltas = net1.forward(["rpn_cls_prob_reshape", "rpn_bbox_pred"])
        d1 = np.abs(prob - ref["rpn_cls_prob_reshape"]).max()
        d2 = np.abs(deltas - ref["rpn_bbox_pred"]).max()
        net2.setInput(data.astype(np.float32), "data")
        net2.setInput(ref["rois"].astype(np.float32), "rois")
        cls_prob, bbox_pred = net2.forward(["cls_prob", "bbox_pred"])
        d3 = np.abs(cls_prob - ref["cls_prob"]).max()
        d4 = np.abs(bbox_pred - ref["bbox_pred"]).max()
        print(f"{path}: rois {len(ref['rois'])}; max |diff| rpn prob {d1:.2e} rpn deltas {d2:.2e} "
              f"cls_prob {d3:.2e} bbox_pred {d4:.2e}")
        ok &= max(d1, d3) < 1e-4 and max(d2, d4) < 1e-3
    print("agree" if ok else "DISAGREE")


if __name__ == "__main__":
    main()
