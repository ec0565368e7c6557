"""Train the sample two-stage detector on generated scenes.

End-to-end (approximate joint) training of the region-proposal network and
the detection head, one image per step at the test scale (shorter side 600,
longer side at most 1000). Scenes are drawn on the fly from a fixed seed.

    /usr/bin/python3 tools/sample_model/train.py --out tools/sample_model/work/train
"""
import argparse
import math
import os
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F
import torchvision

import net
import scenes

TRAIN_SEED = 1000


def preprocess(img):
    """BGR uint8 image -> (float32 blob H x W x 3, scale), as the detector does."""
    scale = net.test_scale(*img.shape[:2])
    x = img.astype(np.float32) - net.PIXEL_MEANS
    x = cv2.resize(x, None, None, fx=scale, fy=scale, interpolation=cv2.INTER_LINEAR)
    return x, scale


def training_scene(index):
    rng = scenes.scene_rng(TRAIN_SEED, index)
    if rng.random() < 0.12:
        # A window of a large scene, like one tile of a tiled prediction.
        img, boxes, labels = scenes.make_scene(rng, "large")
        h, w = img.shape[:2]
        cw = int(rng.uniform(600, 1000))
        ch = int(cw * rng.uniform(0.7, 1.0))
        x0 = int(rng.integers(0, w - cw + 1))
        y0 = int(rng.integers(0, h - ch + 1))
        img = np.ascontiguousarray(img[y0:y0 + ch, x0:x0 + cw])
        b = boxes - np.array([x0, y0, x0, y0], np.float32)
        area = (b[:, 2] - b[:, 0] + 1) * (b[:, 3] - b[:, 1] + 1)
        cb = b.copy()
        cb[:, 0::2] = np.clip(cb[:, 0::2], 0, cw - 1)
        cb[:, 1::2] = np.clip(cb[:, 1::2], 0, ch - 1)
        carea = np.maximum(cb[:, 2] - cb[:, 0] + 1, 0) * np.maximum(cb[:, 3] - cb[:, 1] + 1, 0)
        keep = (carea / area >= 0.6) & (cb[:, 2] > cb[:, 0]) & (cb[:, 3] > cb[:, 1])
        boxes, labels = cb[keep], labels[keep]
    else:
        img, boxes, labels = scenes.make_scene(rng, "regular")
    return img, boxes, labels


class SceneStream(torch.utils.data.Dataset):
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        cv2.setNumThreads(1)
        img, boxes, labels = training_scene(i)
        x, scale = preprocess(img)
        return (torch.from_numpy(x.transpose(2, 0, 1).copy()), torch.tensor(scale),
                torch.from_numpy(boxes * scale), torch.from_numpy(labels))


# ---------------------------------------------------------------- targets

def anchor_targets(anchors, gt, H, W, rng, batch=256, fg_frac=0.5, pos_iou=0.6, neg_iou=0.3):
    n = len(anchors)
    labels = np.full(n, -1, np.int64)
    targets = np.zeros((n, 4), np.float32)
    inside = np.where((anchors[:, 0] >= 0) & (anchors[:, 1] >= 0)
                      & (anchors[:, 2] < W) & (anchors[:, 3] < H))[0]
    a = anchors[inside]
    ov = net.iou_matrix(a, gt)
    arg = ov.argmax(1)
    mx = ov[np.arange(len(a)), arg]
    lab = np.full(len(a), -1, np.int64)
    lab[mx < neg_iou] = 0
    gt_max = ov.max(0)
    best = np.where((ov == gt_max[None, :]) & (gt_max[None, :] > 0))[0]
    lab[best] = 1
    lab[mx >= pos_iou] = 1
    fg = np.where(lab == 1)[0]
    max_fg = int(batch * fg_frac)
    if len(fg) > max_fg:
        lab[rng.choice(fg, len(fg) - max_fg, replace=False)] = -1
    n_fg = int((lab == 1).sum())
    bg = np.where(lab == 0)[0]
    max_bg = batch - n_fg
    if len(bg) > max_bg:
        lab[rng.choice(bg, len(bg) - max_bg, replace=False)] = -1
    labels[inside] = lab
    targets[inside] = net.bbox_targets(a, gt[arg])
    return labels, targets


def roi_targets(rois, gt, gt_labels, num_classes, rng, batch=128, fg_frac=0.25, fg_iou=0.5):
    rois = np.vstack([rois, gt])
    ov = net.iou_matrix(rois, gt)
    arg = ov.argmax(1)
    mx = ov[np.arange(len(rois)), arg]
    fg = np.where(mx >= fg_iou)[0]
    bg = np.where(mx < fg_iou)[0]
    n_fg = min(int(batch * fg_frac), len(fg))
    if len(fg) > n_fg:
        fg = rng.choice(fg, n_fg, replace=False)
    n_bg = min(batch - n_fg, len(bg))
    if len(bg) > n_bg:
        bg = rng.choice(bg, n_bg, replace=False)
    keep = np.concatenate([fg, bg]).astype(np.int64)
    labels = gt_labels[arg[keep]].copy()
    labels[len(fg):] = 0
    sel = rois[keep]
    t = (net.bbox_targets(sel, gt[arg[keep]]) - net.BBOX_MEANS) / net.BBOX_STDS
    targets = np.zeros((len(keep), 4 * num_classes), np.float32)
    weights = np.zeros_like(targets)
    for i in range(len(fg)):
        c = labels[i]
        targets[i, 4 * c:4 * c + 4] = t[i]
        weights[i, 4 * c:4 * c + 4] = 1.0
    return sel.astype(np.float32), labels, targets, weights


def smooth_l1(x, sigma):
    s2 = sigma * sigma
    ax = x.abs()
    return torch.where(ax < 1.0 / s2, 0.5 * s2 * x * x, ax - 0.5 / s2)


@torch.no_grad()
def proposals(cls_score, bbox_pred, anchors_t, H, W, scale, pre=6000, post=300, nms=0.7):
    A = net.NUM_ANCHORS
    fh, fw = cls_score.shape[2:]
    prob = F.softmax(cls_score.view(1, 2, A, fh, fw), 1)[0, 1]  # A, H, W
    scores = prob.permute(1, 2, 0).reshape(-1)
    deltas = bbox_pred[0].view(A, 4, fh, fw).permute(2, 3, 0, 1).reshape(-1, 4)
    boxes = net.decode(anchors_t, deltas)
    boxes[:, 0::2] = boxes[:, 0::2].clamp(0, W - 1)
    boxes[:, 1::2] = boxes[:, 1::2].clamp(0, H - 1)
    ws = boxes[:, 2] - boxes[:, 0] + 1
    hs = boxes[:, 3] - boxes[:, 1] + 1
    keep = (ws >= 16 * scale) & (hs >= 16 * scale)
    boxes, scores = boxes[keep], scores[keep]
    order = scores.argsort(descending=True)[:pre]
    boxes, scores = boxes[order], scores[order]
    # torchvision's NMS measures areas without the +1; close enough for training.
    k = torchvision.ops.nms(boxes, scores, nms)[:post]
    return boxes[k]


# ---------------------------------------------------------------- training

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--iters", type=int, default=9000)
    ap.add_argument("--lr", type=float, default=0.02)
    ap.add_argument("--threads", type=int, default=12)
    ap.add_argument("--workers", type=int, default=3)
    # Batch statistics of single images differ a lot from the running ones
    # the exported network folds in, so after a short start the batch norm
    # layers run on their running statistics (frozen), and the rest of the
    # training sees exactly the arithmetic of the exported network.
    ap.add_argument("--freeze_bn_at", type=int, default=2000)
    ap.add_argument("--resume", default="")
    # Ends the run early (checkpoint kept) with the schedule of --iters.
    ap.add_argument("--stop_at", type=int, default=0)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    rng = np.random.default_rng(7)

    num_classes = len(scenes.CLASSES) + 1
    model = net.SampleNet(num_classes)
    decay, no_decay = [], []
    for n_, p in model.named_parameters():
        (no_decay if p.ndim == 1 else decay).append(p)
    opt = torch.optim.SGD([{"params": decay, "weight_decay": 1e-4},
                           {"params": no_decay, "weight_decay": 0.0}], lr=args.lr, momentum=0.9)
    start = 0
    if args.resume:
        ck = torch.load(args.resume)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        start = ck["iter"]

    # Resumed runs go on with scenes not seen before.
    stream = torch.utils.data.Subset(SceneStream(args.iters * 2), range(start, args.iters * 2))
    loader = torch.utils.data.DataLoader(stream, batch_size=None, shuffle=False,
                                         num_workers=args.workers, prefetch_factor=4)
    warm = 400
    freeze_at = args.freeze_bn_at
    anchor_cache = {}
    t0 = time.time()
    avg = None
    it = start
    model.train()
    for blob, scale, gt, gt_labels in loader:
        if it >= args.iters or (args.stop_at and it >= args.stop_at):
            break
        if len(gt) == 0:
            continue
        scale = float(scale)
        if it < warm:
            lr = args.lr * (0.05 + 0.95 * it / warm)
        else:
            lr = 0.5 * args.lr * (1 + math.cos(math.pi * (it - warm) / (args.iters - warm)))
        for g in opt.param_groups:
            g["lr"] = lr
        if it >= freeze_at:
            for bn in model.bns:
                bn.eval()
        H, W = blob.shape[1:]
        x = blob[None]
        feat = model.features(x)
        cls_score, bbox_pred = model.rpn(feat)
        fh, fw = feat.shape[2:]
        if (fh, fw) not in anchor_cache:
            anc = net.all_anchors(fh, fw)
            anchor_cache[(fh, fw)] = (anc, torch.from_numpy(anc).float())
        anc, anc_t = anchor_cache[(fh, fw)]
        gtn = gt.numpy().astype(np.float64)
        labels, targets = anchor_targets(anc, gtn, H, W, rng)
        A = net.NUM_ANCHORS
        logits = cls_score.view(1, 2, A, fh, fw).permute(0, 3, 4, 2, 1).reshape(-1, 2)
        deltas = bbox_pred.view(1, A, 4, fh, fw).permute(0, 3, 4, 1, 2).reshape(-1, 4)
        lab_t = torch.from_numpy(labels)
        sel = lab_t >= 0
        rpn_cls = F.cross_entropy(logits[sel], lab_t[sel])
        pos = lab_t == 1
        rpn_box = smooth_l1(deltas[pos] - torch.from_numpy(targets)[pos].float(), 3.0).sum() / max(1, int(sel.sum()))

        props = proposals(cls_score, bbox_pred, anc_t, H, W, scale).numpy().astype(np.float64)
        rois, rlab, rt, rw = roi_targets(props, gtn, gt_labels.numpy(), num_classes, rng)
        rois_t = torch.cat([torch.zeros(len(rois), 1), torch.from_numpy(rois)], 1)
        cs, bp = model.head(feat, rois_t)
        cls_loss = F.cross_entropy(cs, torch.from_numpy(rlab))
        box_loss = (smooth_l1(bp - torch.from_numpy(rt), 1.0) * torch.from_numpy(rw)).sum() / len(rois)

        loss = rpn_cls + rpn_box + cls_loss + box_loss
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        vals = np.array([loss.item(), rpn_cls.item(), rpn_box.item(), cls_loss.item(), box_loss.item()])
        avg = vals if avg is None else 0.98 * avg + 0.02 * vals
        it += 1
        if it % 50 == 0:
            el = time.time() - t0
            print(f"iter {it} lr {lr:.4f} loss {avg[0]:.3f} rpn_cls {avg[1]:.3f} rpn_box {avg[2]:.3f} "
                  f"cls {avg[3]:.3f} box {avg[4]:.3f} elapsed {el:.0f}s ({el / (it - start):.3f}s/it)", flush=True)
        if it % 1000 == 0 or it == args.iters or it == args.stop_at:
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "iter": it},
                       os.path.join(args.out, "checkpoint.pt"))
    torch.save({"model": model.state_dict(), "iter": it, "seconds": time.time() - t0,
                "num_classes": num_classes}, os.path.join(args.out, "final.pt"))
    print(f"done {it} iterations in {time.time() - t0:.0f}s", flush=True)


if __name__ == "__main__":
    main()
