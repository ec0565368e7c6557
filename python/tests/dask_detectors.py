"""Detector subclasses for the od_pred_dask tests: `--detector
dask_detectors:CLASS`. Their hooks leave traces that show where they ran."""
import os
import time

import od_pred


class Marked(od_pred.od_pred):
    """Names the process that predicted each image (a file in
    <pred_dir>_pids) and gives its own result word."""

    def before_pred_file(self, img_file):
        marks = str(self._args.pred_dir) + "_pids"
        os.makedirs(marks, exist_ok=True)
        with open(os.path.join(marks, f"{os.path.basename(img_file)}.{os.getpid()}"), "w"):
            pass

    def get_pred_result_text(self, dets, im_inp):
        return f"hooked{sum(len(rows) for rows in dets.values())}"


class SlowMarked(Marked):
    """Marked, a tenth of a second slower per image, so that a run lasts
    long enough to kill a worker in the middle of it."""

    def before_pred_file(self, img_file):
        time.sleep(0.1)
        super().before_pred_file(img_file)


class Exploding(od_pred.od_pred):
    """Fails on the image scene_02_1.jpg."""

    def before_pred_file(self, img_file):
        if os.path.basename(img_file) == "scene_02_1.jpg":
            raise ValueError(f"cannot take {os.path.basename(img_file)}")


class OwnWriter(od_pred.od_pred):
    """Writes a text file of its own beside each result image."""

    def save_pred_img(self, dets, im_inp, im_name, dir_suffix, save_data=False):
        folder = os.path.join(self._save_dir, "own" + dir_suffix)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, im_name + ".txt"), "w") as f:
            f.write(f"{sum(len(rows) for rows in dets.values())} boxes")
        super().save_pred_img(dets, im_inp, im_name, dir_suffix, save_data)
