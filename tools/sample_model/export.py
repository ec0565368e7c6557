"""Export a trained checkpoint as a Caffe test network and its weights.

Writes <out>/test.prototxt, <out>/sample.caffemodel and <out>/model.yaml.
Batch norm is folded into the backbone convolutions, and the regression
normalisation (means 0, deviations 0.1, 0.1, 0.2, 0.2) into bbox_pred, so
the exported network yields plain box deltas.

    /usr/bin/python3 tools/sample_model/export.py \
        --checkpoint tools/sample_model/work/train/final.pt --out models/sample
"""
import argparse
import os

import numpy as np
import torch

import caffe_io
import net
import scenes

PROTOTXT = "test.prototxt"
CAFFEMODEL = "sample.caffemodel"
COLOURS = {  # blue, green, red
    "circle": [0, 255, 0],
    "square": [255, 0, 0],
    "triangle": [0, 0, 255],
    "cross": [0, 255, 255],
}


def _conv(name, bottom, top, num_output, kernel, pad, stride):
    return (f'layer {{\n  name: "{name}"\n  type: "Convolution"\n  bottom: "{bottom}"\n  top: "{top}"\n'
            f'  convolution_param {{\n    num_output: {num_output}\n    kernel_size: {kernel}\n'
            f'    pad: {pad}\n    stride: {stride}\n  }}\n}}\n')


def _relu(name, blob):
    return f'layer {{\n  name: "{name}"\n  type: "ReLU"\n  bottom: "{blob}"\n  top: "{blob}"\n}}\n'


def _fc(name, bottom, num_output):
    return (f'layer {{\n  name: "{name}"\n  type: "InnerProduct"\n  bottom: "{bottom}"\n  top: "{name}"\n'
            f'  inner_product_param {{\n    num_output: {num_output}\n  }}\n}}\n')


def prototxt(num_classes, proposal_layer=None):
    """The test network; `proposal_layer` replaces the proposal step's text."""
    A = net.NUM_ANCHORS
    s = ['name: "od_pred_sample"\n',
         'input: "data"\ninput_shape {\n  dim: 1\n  dim: 3\n  dim: 600\n  dim: 800\n}\n',
         'input: "im_info"\ninput_shape {\n  dim: 1\n  dim: 3\n}\n']
    bottom = "data"
    for i, (name, _, cout, stride) in enumerate(net.BACKBONE, 1):
        s.append(_conv(name, bottom, name, cout, 3, 1, stride))
        s.append(_relu(f"relu_{name}", name))
        bottom = name
    feat = bottom
    s.append(_conv("rpn_conv/3x3", feat, "rpn/output", 128, 3, 1, 1))
    s.append(_relu("rpn_relu/3x3", "rpn/output"))
    s.append(_conv("rpn_cls_score", "rpn/output", "rpn_cls_score", 2 * A, 1, 0, 1))
    s.append(_conv("rpn_bbox_pred", "rpn/output", "rpn_bbox_pred", 4 * A, 1, 0, 1))
    s.append('layer {\n  name: "rpn_cls_score_reshape"\n  type: "Reshape"\n  bottom: "rpn_cls_score"\n'
             '  top: "rpn_cls_score_reshape"\n  reshape_param {\n    shape {\n      dim: 0\n      dim: 2\n'
             '      dim: -1\n      dim: 0\n    }\n  }\n}\n')
    s.append('layer {\n  name: "rpn_cls_prob"\n  type: "Softmax"\n  bottom: "rpn_cls_score_reshape"\n'
             '  top: "rpn_cls_prob"\n}\n')
    s.append('layer {\n  name: "rpn_cls_prob_reshape"\n  type: "Reshape"\n  bottom: "rpn_cls_prob"\n'
             f'  top: "rpn_cls_prob_reshape"\n  reshape_param {{\n    shape {{\n      dim: 0\n      dim: {2 * A}\n'
             '      dim: -1\n      dim: 0\n    }\n  }\n}\n')
    if proposal_layer is None:
        s.append("layer {\n  name: 'proposal'\n  type: 'Python'\n  bottom: 'rpn_cls_prob_reshape'\n"
                 "  bottom: 'rpn_bbox_pred'\n  bottom: 'im_info'\n  top: 'rois'\n  python_param {\n"
                 "    module: 'rpn.proposal_layer'\n    layer: 'ProposalLayer'\n"
                 "    param_str: \"'feat_stride': 16\"\n  }\n}\n")
    else:
        s.append(proposal_layer)
    s.append(f'layer {{\n  name: "roi_pool5"\n  type: "ROIPooling"\n  bottom: "{feat}"\n  bottom: "rois"\n'
             f'  top: "pool5"\n  roi_pooling_param {{\n    pooled_w: {net.POOLED}\n    pooled_h: {net.POOLED}\n'
             f'    spatial_scale: 0.0625\n  }}\n}}\n')
    s.append(_fc("fc6", "pool5", net.FC_DIM))
    s.append(_relu("relu6", "fc6"))
    s.append(_fc("fc7", "fc6", net.FC_DIM))
    s.append(_relu("relu7", "fc7"))
    s.append(_fc("cls_score", "fc7", num_classes))
    s.append(_fc("bbox_pred", "fc7", 4 * num_classes))
    s.append('layer {\n  name: "cls_prob"\n  type: "Softmax"\n  bottom: "cls_score"\n  top: "cls_prob"\n}\n')
    return "".join(s)


def export_weights(model):
    """[(layer name, type, [weights, bias])] with the folds applied."""
    layers = []
    for (name, *_), conv, bn in zip(net.BACKBONE, model.convs, model.bns):
        k = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach().double()
        w = conv.weight.detach().double() * k[:, None, None, None]
        b = bn.bias.detach().double() - bn.running_mean.double() * k
        layers.append((name, "Convolution", [w.numpy(), b.numpy()]))
    for name, m in [("rpn_conv/3x3", model.rpn_conv), ("rpn_cls_score", model.rpn_cls_score),
                    ("rpn_bbox_pred", model.rpn_bbox_pred)]:
        layers.append((name, "Convolution", [m.weight.detach().numpy(), m.bias.detach().numpy()]))
    for name, m in [("fc6", model.fc6), ("fc7", model.fc7), ("cls_score", model.cls_score)]:
        w = m.weight.detach().numpy()
        layers.append((name, "InnerProduct", [w.reshape(w.shape[0], -1), m.bias.detach().numpy()]))
    m = model.bbox_pred
    w = m.weight.detach().double().numpy().reshape(m.weight.shape[0], -1)
    b = m.bias.detach().double().numpy()
    stds = np.tile(net.BBOX_STDS.astype(np.float64), model.num_classes)
    means = np.tile(net.BBOX_MEANS.astype(np.float64), model.num_classes)
    layers.append(("bbox_pred", "InnerProduct", [w * stds[:, None], b * stds + means]))
    return [(n, t, [np.asarray(a, np.float32) for a in bl]) for n, t, bl in layers]


def model_yaml(confidences):
    lines = ["classes:"]
    for i, name in enumerate(scenes.CLASSES, 1):
        c = COLOURS[name]
        lines.append(f"  - {{name: {name}, index: {i}, color: [{c[0]}, {c[1]}, {c[2]}], "
                     f"confidence: {confidences[name]}}}")
    lines.append(f"prototxt: {PROTOTXT}")
    lines.append(f"caffemodel: {CAFFEMODEL}")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--confidence", type=float, default=0.6, help="every class's confidence")
    ap.add_argument("--confidences", default="", help="per class, as circle=0.5,square=0.55,...")
    args = ap.parse_args()
    ck = torch.load(args.checkpoint)
    num_classes = len(scenes.CLASSES) + 1
    model = net.SampleNet(num_classes)
    model.load_state_dict(ck["model"])
    model.eval()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, PROTOTXT), "w") as f:
        f.write(prototxt(num_classes))
    with open(os.path.join(args.out, CAFFEMODEL), "wb") as f:
        f.write(caffe_io.encode_net("od_pred_sample", export_weights(model)))
    with open(os.path.join(args.out, "model.yaml"), "w") as f:
        conf = {c: args.confidence for c in scenes.CLASSES}
        for item in filter(None, args.confidences.split(",")):
            name, value = item.split("=")
            if name not in conf:
                raise SystemExit(f"unknown class {name}")
            conf[name] = float(value)
        f.write(model_yaml(conf))
    print("wrote", args.out)


if __name__ == "__main__":
    main()
