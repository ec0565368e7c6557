"""Synthetic scene generator for the sample detection model.

Every scene is drawn from a numpy Generator, so a (seed, index) pair always
gives the same picture. Four object classes are drawn (circle, square,
triangle, cross) in random sizes, colours and rotations on textured
backgrounds with non-object clutter, blur, sensor noise and JPEG artefacts.

Boxes are returned as float rows (x1, y1, x2, y2) in pixel coordinates with
inclusive ends, the convention the detector reports; labels are 1-based
class indexes (0 is background).
"""
import math

import cv2
import numpy as np

CLASSES = ["circle", "square", "triangle", "cross"]


def scene_rng(seed, index):
    """The generator for scene `index` of the stream started from `seed`."""
    return np.random.default_rng([int(seed), int(index)])


# ---------------------------------------------------------------- backgrounds

def _smooth_noise(rng, h, w, cells):
    small = rng.standard_normal((max(2, h // cells), max(2, w // cells))).astype(np.float32)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)


def _background(rng, h, w):
    base = rng.uniform(20, 235, size=3).astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    img[:] = base
    # A broad colour gradient.
    gx, gy = rng.uniform(-1, 1, size=2)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    ramp = (gx * xx / w + gy * yy / h)[..., None] * rng.uniform(-60, 60, size=3).astype(np.float32)
    img += ramp
    kind = rng.integers(0, 5)
    amp = rng.uniform(8, 40)
    if kind == 0:  # cloudy low-frequency texture
        for c in range(3):
            img[..., c] += amp * _smooth_noise(rng, h, w, int(rng.integers(20, 120)))
    elif kind == 1:  # stripes at a random angle
        ang = rng.uniform(0, math.pi)
        period = rng.uniform(6, 60)
        phase = (xx * math.cos(ang) + yy * math.sin(ang)) * (2 * math.pi / period)
        img += (amp * np.sin(phase))[..., None] * rng.uniform(0.3, 1.0, size=3).astype(np.float32)
    elif kind == 2:  # soft checkerboard
        cell = rng.uniform(10, 80)
        chk = ((np.floor(xx / cell) + np.floor(yy / cell)) % 2) * 2 - 1
        img += (amp * 0.6 * chk)[..., None]
        img = cv2.GaussianBlur(img, (0, 0), 1.0)
    elif kind == 3:  # fine grain
        img += amp * 0.5 * rng.standard_normal((h, w, 1)).astype(np.float32)
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.6, 2.0))
    else:  # mottled colour
        for c in range(3):
            img[..., c] += amp * _smooth_noise(rng, h, w, int(rng.integers(4, 16)))
    return img


# ---------------------------------------------------------------- shapes

def _rot(points, ang):
    c, s = math.cos(ang), math.sin(ang)
    return points @ np.array([[c, s], [-s, c]], np.float32)


def _shape_points(cls, size, ang):
    """Outline of a circle, square or triangle centred on the origin; `size`
    is its extent. Crosses, whose arm width varies, are made in _draw_object."""
    r = size / 2.0
    if cls == 1:  # circle
        t = np.linspace(0, 2 * math.pi, 96, endpoint=False)
        return np.stack([r * np.cos(t), r * np.sin(t)], 1).astype(np.float32)
    if cls == 2:  # square, `size` is its side
        p = np.array([[-r, -r], [r, -r], [r, r], [-r, r]], np.float32)
        return _rot(p, ang)
    # equilateral triangle inscribed in the circle of radius r
    t = ang + np.array([0.0, 2 * math.pi / 3, 4 * math.pi / 3])
    return np.stack([r * np.cos(t), r * np.sin(t)], 1).astype(np.float32)


def _pick_colour(rng, under):
    """A colour that stands out from the mean background colour `under`."""
    for _ in range(20):
        col = rng.uniform(0, 255, size=3)
        if np.abs(col - under).sum() > 150 and np.abs(col.mean() - under.mean()) > 25:
            return col
    return 255.0 - under


def _draw_object(rng, img, cls, cx, cy, size):
    ang = rng.uniform(0, 2 * math.pi)
    if cls == 3:
        # Slightly irregular triangles so the class is not one exact template.
        pts = _shape_points(cls, size, ang)
        pts += rng.uniform(-0.06, 0.06, size=pts.shape).astype(np.float32) * size
    elif cls == 4:
        r = size / 2.0
        a = r * rng.uniform(0.18, 0.34)
        p = np.array([[-a, -r], [a, -r], [a, -a], [r, -a], [r, a], [a, a], [a, r],
                      [-a, r], [-a, a], [-r, a], [-r, -a], [-a, -a]], np.float32)
        pts = _rot(p, ang)
    else:
        pts = _shape_points(cls, size, ang)
    pts = pts + np.array([cx, cy], np.float32)
    x1, y1 = pts.min(0)
    x2, y2 = pts.max(0)
    h, w = img.shape[:2]
    ix1, iy1 = max(0, int(x1)), max(0, int(y1))
    ix2, iy2 = min(w, int(x2) + 1), min(h, int(y2) + 1)
    under = img[iy1:iy2, ix1:ix2].reshape(-1, 3).mean(0)
    col = _pick_colour(rng, under)
    shift = 4
    ipts = np.round(pts * (1 << shift)).astype(np.int32)
    style = rng.random()
    if style < 0.75:
        cv2.fillPoly(img, [ipts], col.tolist(), cv2.LINE_AA, shift)
        if rng.random() < 0.4:  # darker or lighter rim
            rim = np.clip(col * rng.uniform(0.4, 1.4), 0, 255)
            th = max(1, int(size * rng.uniform(0.02, 0.06)))
            cv2.polylines(img, [ipts], True, rim.tolist(), th, cv2.LINE_AA, shift)
    else:
        # Filled with a two-tone shading across the shape.
        mask = np.zeros(img.shape[:2], np.uint8)
        cv2.fillPoly(mask, [ipts], 255, cv2.LINE_AA, shift)
        col2 = np.clip(col + rng.uniform(-70, 70, size=3), 0, 255)
        yy, xx = np.mgrid[iy1:iy2, ix1:ix2].astype(np.float32)
        t = ((xx - x1) / max(1.0, x2 - x1))[..., None]
        fill = col * (1 - t) + col2 * t
        m = (mask[iy1:iy2, ix1:ix2].astype(np.float32) / 255.0)[..., None]
        img[iy1:iy2, ix1:ix2] = img[iy1:iy2, ix1:ix2] * (1 - m) + fill * m
    return [float(x1), float(y1), float(x2), float(y2)]


# ---------------------------------------------------------------- clutter

def _clutter(rng, img, count, scale):
    h, w = img.shape[:2]
    for _ in range(count):
        col = rng.uniform(0, 255, size=3).tolist()
        kind = rng.integers(0, 5)
        if kind == 0:  # straight line
            p1 = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
            p2 = (int(p1[0] + rng.uniform(-300, 300) * scale), int(p1[1] + rng.uniform(-300, 300) * scale))
            cv2.line(img, p1, p2, col, int(rng.integers(1, 4)), cv2.LINE_AA)
        elif kind == 1:  # open arc
            c = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
            ax = (int(rng.uniform(10, 120) * scale), int(rng.uniform(10, 120) * scale))
            a0 = rng.uniform(0, 360)
            cv2.ellipse(img, c, ax, rng.uniform(0, 180), a0, a0 + rng.uniform(40, 220), col,
                        int(rng.integers(1, 4)), cv2.LINE_AA)
        elif kind == 2:  # scribble
            n = int(rng.integers(3, 8))
            p = np.cumsum(rng.uniform(-40, 40, size=(n, 2)) * scale, 0) + [rng.uniform(0, w), rng.uniform(0, h)]
            cv2.polylines(img, [p.astype(np.int32)], False, col, int(rng.integers(1, 3)), cv2.LINE_AA)
        elif kind == 3:  # irregular blob, clearly not one of the classes
            r = rng.uniform(10, 60) * scale
            t = np.linspace(0, 2 * math.pi, 14, endpoint=False)
            rad = r * rng.uniform(0.35, 1.0, size=t.shape)
            c = [rng.uniform(0, w), rng.uniform(0, h)]
            p = np.stack([c[0] + rad * np.cos(t), c[1] + rad * np.sin(t)], 1)
            cv2.fillPoly(img, [p.astype(np.int32)], col, cv2.LINE_AA)
        else:  # thin elongated ellipse
            c = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
            a = rng.uniform(15, 90) * scale
            ax = (int(a), max(1, int(a * rng.uniform(0.06, 0.25))))
            cv2.ellipse(img, c, ax, rng.uniform(0, 180), 0, 360, col, -1, cv2.LINE_AA)


# ---------------------------------------------------------------- scenes

def _place(rng, boxes_so_far, w, h, size, margin):
    """A centre for an object of extent `size` clear of the boxes so far."""
    half = size * 0.5
    for _ in range(40):
        cx = rng.uniform(half + 1, w - half - 2)
        cy = rng.uniform(half + 1, h - half - 2)
        ok = True
        for b in boxes_so_far:
            if (cx - half - margin < b[2] and cx + half + margin > b[0]
                    and cy - half - margin < b[3] and cy + half + margin > b[1]):
                ok = False
                break
        if ok:
            return cx, cy
    return None


def _finish(rng, img, gray_p):
    if rng.random() < 0.35:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.4, 1.3))
    sigma = rng.uniform(0, 12)
    img = img + sigma * rng.standard_normal(img.shape).astype(np.float32)
    img = np.clip(img, 0, 255).astype(np.uint8)
    if rng.random() < gray_p:
        img = cv2.cvtColor(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
    if rng.random() < 0.5:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(55, 96))])
        img = cv2.imdecode(buf, cv2.IMREAD_COLOR)
    return img


def make_scene(rng, kind="regular", gray_p=0.1):
    """One scene: (BGR uint8 image, float32 boxes N x 4, int64 labels N)."""
    if kind == "large":
        w, h = 2000, 1500
        n_small = int(rng.integers(15, 36))
        sizes = [rng.uniform(36, 72) for _ in range(n_small)]
        sizes += [rng.uniform(150, 400) for _ in range(int(rng.integers(0, 3)))]
        clutter_scale = 1.0
        n_clutter = int(rng.integers(30, 80))
    elif kind == "tiny":
        w, h = int(rng.integers(60, 110)), int(rng.integers(45, 90))
        short = min(w, h)
        sizes = [rng.uniform(0.45, 0.7) * short]
        clutter_scale = 0.15
        n_clutter = int(rng.integers(0, 3))
    else:
        aspect = [(4, 3), (3, 4), (16, 9), (1, 1), (3, 2), (2, 3)][int(rng.integers(0, 6))]
        short = rng.uniform(300, 900)
        if aspect[0] >= aspect[1]:
            h = int(short)
            w = int(short * aspect[0] / aspect[1])
        else:
            w = int(short)
            h = int(short * aspect[1] / aspect[0])
        short = min(w, h)
        n = int(rng.integers(1, 9))
        sizes = [short * math.exp(rng.uniform(math.log(0.06), math.log(0.45))) for _ in range(n)]
        clutter_scale = short / 600.0
        n_clutter = int(rng.integers(3, 25))

    img = _background(rng, h, w)
    _clutter(rng, img, n_clutter, clutter_scale)
    boxes, labels = [], []
    sizes.sort(reverse=True)
    for size in sizes:
        cls = int(rng.integers(1, len(CLASSES) + 1))
        # A square of side s reaches s*sqrt(2) when turned; keep extents comparable.
        draw_size = size / math.sqrt(2) if cls == 2 else size
        pos = _place(rng, boxes, w, h, size, margin=max(3.0, 0.08 * size))
        if pos is None:
            continue
        box = _draw_object(rng, img, cls, pos[0], pos[1], draw_size)
        boxes.append(box)
        labels.append(cls)
    # A few thin strokes on top, partly crossing objects.
    for _ in range(int(rng.integers(0, 4))):
        col = rng.uniform(0, 255, size=3).tolist()
        p1 = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
        p2 = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
        cv2.line(img, p1, p2, col, 1, cv2.LINE_AA)
    img = _finish(rng, img, gray_p)
    b = np.array(boxes, np.float32).reshape(-1, 4)
    if len(b):
        b[:, 0::2] = np.clip(b[:, 0::2], 0, w - 1)
        b[:, 1::2] = np.clip(b[:, 1::2], 0, h - 1)
    return img, b, np.array(labels, np.int64)


def write_annotations(path, entries):
    """Plain text ground truth: `file w h` then `label x1 y1 x2 y2` rows."""
    with open(path, "w") as f:
        for name, (w, h), boxes, labels in entries:
            f.write(f"image {name} {w} {h} {len(labels)}\n")
            for bx, lb in zip(boxes, labels):
                f.write(f"{int(lb)} {bx[0]:.2f} {bx[1]:.2f} {bx[2]:.2f} {bx[3]:.2f}\n")


def write_voc_annotation(path, name, size, depth, boxes, labels):
    """One Pascal VOC annotation file: the image's name and size, one object
    per box with its class name and the box rounded to whole pixels (both
    ends inside, as the detector reports boxes)."""
    import xml.etree.ElementTree as ET
    w, h = size
    root = ET.Element("annotation")
    ET.SubElement(root, "folder").text = "images"
    ET.SubElement(root, "filename").text = name
    sz = ET.SubElement(root, "size")
    for tag, v in (("width", w), ("height", h), ("depth", depth)):
        ET.SubElement(sz, tag).text = str(v)
    ET.SubElement(root, "segmented").text = "0"
    for bx, lb in zip(boxes, labels):
        obj = ET.SubElement(root, "object")
        ET.SubElement(obj, "name").text = CLASSES[int(lb) - 1]
        ET.SubElement(obj, "pose").text = "Unspecified"
        ET.SubElement(obj, "truncated").text = "0"
        ET.SubElement(obj, "difficult").text = "0"
        bb = ET.SubElement(obj, "bndbox")
        for tag, v in zip(("xmin", "ymin", "xmax", "ymax"), bx):
            ET.SubElement(bb, tag).text = str(int(round(float(v))))
    ET.indent(root)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)
