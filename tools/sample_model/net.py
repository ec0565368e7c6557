"""The sample network in torch and the box arithmetic shared by training.

The layer list mirrors the exported Caffe network one to one: a stride-16
backbone of 3x3 convolutions (batch norm during training, folded into the
convolution on export), the region-proposal head with 9 anchors, 7x7 max ROI
pooling, two fully connected layers and the class / box heads.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchvision

PIXEL_MEANS = np.array([102.9801, 115.9465, 122.7717], np.float32)  # B, G, R
FEAT_STRIDE = 16
ANCHOR_SCALES = (8, 16, 32)
ANCHOR_RATIOS = (0.5, 1.0, 2.0)
NUM_ANCHORS = len(ANCHOR_SCALES) * len(ANCHOR_RATIOS)
BBOX_MEANS = np.array([0.0, 0.0, 0.0, 0.0], np.float32)
BBOX_STDS = np.array([0.1, 0.1, 0.2, 0.2], np.float32)
TEST_SHORT = 600
TEST_MAX = 1000

# name, in channels, out channels, stride
BACKBONE = [
    ("conv1", 3, 16, 2),
    ("conv2", 16, 32, 2),
    ("conv3", 32, 64, 2),
    ("conv4", 64, 128, 2),
    ("conv5", 128, 128, 1),
    ("conv6", 128, 128, 1),
]
FEAT_CHANNELS = BACKBONE[-1][2]
FC_DIM = 256
POOLED = 7


class SampleNet(nn.Module):
    def __init__(self, num_classes):
        super().__init__()
        self.num_classes = num_classes  # background included
        self.convs = nn.ModuleList()
        self.bns = nn.ModuleList()
        for _, cin, cout, stride in BACKBONE:
            self.convs.append(nn.Conv2d(cin, cout, 3, stride, 1, bias=False))
            self.bns.append(nn.BatchNorm2d(cout))
        self.rpn_conv = nn.Conv2d(FEAT_CHANNELS, 128, 3, 1, 1)
        # Channels 0..A-1 score background, A..2A-1 foreground, as the Caffe
        # Reshape(0, 2, -1, 0) + Softmax pairs them.
        self.rpn_cls_score = nn.Conv2d(128, 2 * NUM_ANCHORS, 1)
        self.rpn_bbox_pred = nn.Conv2d(128, 4 * NUM_ANCHORS, 1)
        # The fully connected layers are kept as convolutions covering the
        # whole 7x7 input (1x1 after fc6): the same products as InnerProduct
        # over the C-major flattened blob, and much faster than the reference
        # BLAS this torch build links for matrix products. Exported as
        # InnerProduct weights (out, in * 7 * 7).
        self.fc6 = nn.Conv2d(FEAT_CHANNELS, FC_DIM, POOLED)
        self.fc7 = nn.Conv2d(FC_DIM, FC_DIM, 1)
        self.cls_score = nn.Conv2d(FC_DIM, num_classes, 1)
        self.bbox_pred = nn.Conv2d(FC_DIM, 4 * num_classes, 1)
        for m in [self.rpn_conv, self.rpn_cls_score, self.rpn_bbox_pred]:
            nn.init.normal_(m.weight, std=0.01)
            nn.init.zeros_(m.bias)
        nn.init.normal_(self.cls_score.weight, std=0.01)
        nn.init.normal_(self.bbox_pred.weight, std=0.001)
        nn.init.zeros_(self.cls_score.bias)
        nn.init.zeros_(self.bbox_pred.bias)

    def features(self, x):
        for conv, bn in zip(self.convs, self.bns):
            x = F.relu(bn(conv(x)))
        return x

    def rpn(self, feat):
        h = F.relu(self.rpn_conv(feat))
        return self.rpn_cls_score(h), self.rpn_bbox_pred(h)

    def head(self, feat, rois):
        """rois: (N, 5) rows (0, x1, y1, x2, y2) in blob coordinates."""
        pooled = roi_max_pool(feat, rois, POOLED, 1.0 / FEAT_STRIDE)
        h = F.relu(self.fc6(pooled))
        h = F.relu(self.fc7(h))
        return self.cls_score(h).flatten(1), self.bbox_pred(h).flatten(1)


def roi_max_pool(feat, rois, pooled, spatial_scale):
    """Max ROI pooling with the classic bin layout.

    ROI ends are rounded after scaling, the ROI spans max(x2 - x1 + 1, 1)
    cells, bin i covers [floor(i * n / P), ceil((i + 1) * n / P)) of it --
    the bins adaptive max pooling uses over a crop. Cells past the map edge
    are taken as zero, which equals dropping them because the input is a
    ReLU output, and gives 0 for bins lying wholly outside.
    """
    fh, fw = feat.shape[2:]
    r = torch.floor(rois[:, 1:5] * spatial_scale + 0.5).long().tolist()
    pad_r = max([0] + [x2 + 1 - fw for _, _, x2, _ in r])
    pad_b = max([0] + [y2 + 1 - fh for _, _, _, y2 in r])
    if pad_r or pad_b:
        feat = F.pad(feat, (0, pad_r, 0, pad_b))
    out = []
    for x1, y1, x2, y2 in r:
        w = max(x2 - x1 + 1, 1)
        h = max(y2 - y1 + 1, 1)
        out.append(F.adaptive_max_pool2d(feat[:, :, y1:y1 + h, x1:x1 + w], pooled))
    return torch.cat(out, 0)


# ---------------------------------------------------------------- anchors

def _whctrs(a):
    w = a[2] - a[0] + 1
    h = a[3] - a[1] + 1
    return w, h, a[0] + 0.5 * (w - 1), a[1] + 0.5 * (h - 1)


def _mk(ws, hs, cx, cy):
    ws = np.asarray(ws, np.float64)[:, None]
    hs = np.asarray(hs, np.float64)[:, None]
    return np.hstack([cx - 0.5 * (ws - 1), cy - 0.5 * (hs - 1), cx + 0.5 * (ws - 1), cy + 0.5 * (hs - 1)])


def base_anchors():
    """The A anchors around the 16x16 base box; row a = ratio * 3 + scale."""
    base = np.array([0, 0, FEAT_STRIDE - 1, FEAT_STRIDE - 1], np.float64)
    w, h, cx, cy = _whctrs(base)
    size = w * h
    ratios = np.array(ANCHOR_RATIOS)
    ws = np.round(np.sqrt(size / ratios))
    hs = np.round(ws * ratios)
    ratio_anchors = _mk(ws, hs, cx, cy)
    out = []
    for ra in ratio_anchors:
        w, h, cx, cy = _whctrs(ra)
        scales = np.array(ANCHOR_SCALES, np.float64)
        out.append(_mk(w * scales, h * scales, cx, cy))
    return np.vstack(out)


def all_anchors(feat_h, feat_w):
    """Anchors for a feature map, ordered by y, then x, then anchor."""
    sx = np.arange(feat_w) * FEAT_STRIDE
    sy = np.arange(feat_h) * FEAT_STRIDE
    sx, sy = np.meshgrid(sx, sy)
    shifts = np.stack([sx.ravel(), sy.ravel(), sx.ravel(), sy.ravel()], 1)
    return (base_anchors()[None, :, :] + shifts[:, None, :]).reshape(-1, 4)


# ---------------------------------------------------------------- boxes

def bbox_targets(ex, gt):
    ew = ex[:, 2] - ex[:, 0] + 1.0
    eh = ex[:, 3] - ex[:, 1] + 1.0
    ecx = ex[:, 0] + 0.5 * ew
    ecy = ex[:, 1] + 0.5 * eh
    gw = gt[:, 2] - gt[:, 0] + 1.0
    gh = gt[:, 3] - gt[:, 1] + 1.0
    gcx = gt[:, 0] + 0.5 * gw
    gcy = gt[:, 1] + 0.5 * gh
    return np.stack([(gcx - ecx) / ew, (gcy - ecy) / eh, np.log(gw / ew), np.log(gh / eh)], 1)


def decode(boxes, deltas):
    """torch: apply (dx, dy, dw, dh) deltas to boxes."""
    w = boxes[:, 2] - boxes[:, 0] + 1.0
    h = boxes[:, 3] - boxes[:, 1] + 1.0
    cx = boxes[:, 0] + 0.5 * w
    cy = boxes[:, 1] + 0.5 * h
    dw = deltas[:, 2].clamp(max=math.log(1000.0 / 16))
    dh = deltas[:, 3].clamp(max=math.log(1000.0 / 16))
    pcx = deltas[:, 0] * w + cx
    pcy = deltas[:, 1] * h + cy
    pw = torch.exp(dw) * w
    ph = torch.exp(dh) * h
    return torch.stack([pcx - 0.5 * pw, pcy - 0.5 * ph, pcx + 0.5 * pw, pcy + 0.5 * ph], 1)


def iou_matrix(a, b):
    """numpy IoU with the +1 pixel areas of the detector."""
    ix1 = np.maximum(a[:, None, 0], b[None, :, 0])
    iy1 = np.maximum(a[:, None, 1], b[None, :, 1])
    ix2 = np.minimum(a[:, None, 2], b[None, :, 2])
    iy2 = np.minimum(a[:, None, 3], b[None, :, 3])
    iw = np.maximum(ix2 - ix1 + 1, 0)
    ih = np.maximum(iy2 - iy1 + 1, 0)
    inter = iw * ih
    aa = (a[:, 2] - a[:, 0] + 1) * (a[:, 3] - a[:, 1] + 1)
    ab = (b[:, 2] - b[:, 0] + 1) * (b[:, 3] - b[:, 1] + 1)
    return inter / (aa[:, None] + ab[None, :] - inter)


def test_scale(h, w):
    short, long_ = min(h, w), max(h, w)
    scale = TEST_SHORT / short
    if round(scale * long_) > TEST_MAX:
        scale = TEST_MAX / long_
    return scale
