"""Write generated scenes as JPEG files.

Sample images shipped with the project (seed 2000, never seen in training):
    /usr/bin/python3 tools/sample_model/make_images.py samples --out samples/images

Their ground truth as Pascal VOC annotation files (the same scenes drawn
again; no image is written):
    /usr/bin/python3 tools/sample_model/make_images.py annotations --out samples/annotations

Held-out scenes with ground truth for the quality benchmark (seed 3000 for
the regular scenes, 3001 for the large ones):
    /usr/bin/python3 tools/sample_model/make_images.py bench --out tools/sample_model/work/bench
With --voc DIR also as Pascal VOC annotation files in DIR (x.jpg: DIR/x.xml),
the ground truth `od_pred --eval DIR` reads.

Validation scenes (seed 4000) on which evaluate.py picks the per-class
confidences of model.yaml, apart from the benchmark scenes:
    /usr/bin/python3 tools/sample_model/make_images.py val --out tools/sample_model/work/val --count 100 --large 0
"""
import argparse
import os

import cv2

import scenes

SAMPLE_SEED = 2000
BENCH_SEED = 3000
BENCH_LARGE_SEED = 3001
VAL_SEED = 4000


def sample_scenes():
    """(name, image, boxes, labels) of each sample image, in order."""
    plan = [("scene_%02d" % i, "regular") for i in range(1, 7)]
    plan += [("large_01", "large"), ("large_02", "large"), ("gray_01", "regular"), ("tiny_01", "tiny")]
    for i, (name, kind) in enumerate(plan):
        img, boxes, labels = scenes.make_scene(scenes.scene_rng(SAMPLE_SEED, i), kind, gray_p=0.0)
        if name.startswith("gray"):
            img = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)  # stored as a one-channel JPEG
        yield name, img, boxes, labels


def samples(out):
    for name, img, boxes, labels in sample_scenes():
        cv2.imwrite(os.path.join(out, name + ".jpg"), img, [cv2.IMWRITE_JPEG_QUALITY, 90])
        print(name, img.shape, len(labels))


def annotations(out):
    for name, img, boxes, labels in sample_scenes():
        scenes.write_voc_annotation(os.path.join(out, name + ".xml"), name + ".jpg",
                                    (img.shape[1], img.shape[0]), 1 if img.ndim == 2 else 3, boxes, labels)
        print(name, len(labels))


def write_scene_set(out, seed, count, kind, prefix, truth_file, voc=None):
    """Scenes (seed, 0..count-1) of one kind as prefix_NNN.jpg, with their
    ground truth (and a VOC annotation file each in `voc`, when given)."""
    entries = []
    for i in range(count):
        img, boxes, labels = scenes.make_scene(scenes.scene_rng(seed, i), kind)
        name = "%s_%03d.jpg" % (prefix, i)
        cv2.imwrite(os.path.join(out, name), img, [cv2.IMWRITE_JPEG_QUALITY, 92])
        entries.append((name, (img.shape[1], img.shape[0]), boxes, labels))
        if voc is not None:
            scenes.write_voc_annotation(os.path.join(voc, name[:-4] + ".xml"), name,
                                        (img.shape[1], img.shape[0]), img.shape[2], boxes, labels)
    scenes.write_annotations(os.path.join(out, truth_file), entries)


def bench(out, count, large, seed=BENCH_SEED, voc=None):
    write_scene_set(out, seed, count, "regular", "scene", "ground_truth.txt", voc)
    write_scene_set(out, BENCH_LARGE_SEED, large, "large", "large", "ground_truth_large.txt", voc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["samples", "annotations", "bench", "val"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--large", type=int, default=20)
    ap.add_argument("--voc", help="bench, val: also write Pascal VOC annotation files here")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.voc:
        os.makedirs(args.voc, exist_ok=True)
    cv2.setRNGSeed(0)
    if args.what == "samples":
        samples(args.out)
    elif args.what == "annotations":
        annotations(args.out)
    elif args.what == "bench":
        bench(args.out, args.count, args.large, voc=args.voc)
    else:
        bench(args.out, args.count, args.large, VAL_SEED, voc=args.voc)


if __name__ == "__main__":
    main()
