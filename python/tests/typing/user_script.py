"""A typical host script, checked by mypy against the module's stubs."""
from typing import Optional

import numpy as np
import numpy.typing as npt

import od_pred


class RoundDetector(od_pred.od_pred):
    def get_rename_classes(self) -> dict[str, str]:
        return {"circle": "round"}

    def merge_results(self, dets: od_pred.DetDictLike) -> od_pred.DetDict:
        return self.merge_same_class_dets(dets, 0.3)

    def get_bbox_size_min_ratio(self) -> float:
        return 0.2


def count_boxes(dets: Optional[od_pred.DetDict]) -> dict[str, int]:
    if dets is None:
        return {}
    return {name: int(rows.shape[0]) for name, rows in dets.items()}


def main(model_file: str, image: npt.NDArray[np.uint8]) -> None:
    config = od_pred.load_model_config(model_file)
    args = od_pred.with_network_files(["--force_cpu", "1"], config)
    det = RoundDetector(config, args)
    det.set_arg("conf_thresh", 0.3)
    dets, tm, marks = det.pred_img(image)
    total, init, resize, split, detect, filter_conf, merge, scale = tm
    mark_all, mark_merge, split_locs, scale_w, scale_h = marks
    print(count_boxes(dets), total + detect, scale_w * scale_h, split_locs is None)
    det._args.img_dir = "samples/images"
    det._args.pred_dir = "out"
    det.pred_file()
    print(od_pred.__version__)


def run_elsewhere(det: od_pred.od_pred) -> int:
    """A folder run whose records are made one by one and shipped as dicts."""
    det.init_caffe()
    with od_pred.folder_run_session(det, resume=True) as session:
        names, done = session.begin()
        for i, name in enumerate(names):
            if not done[i]:
                record = det._predict_and_save_image(session.img_dir, i, name)
                state = record.to_dict()
                session.submit(od_pred.image_record(state))
        session.end()
        return session.released + sum(len(r) for r in record.dets.values())
