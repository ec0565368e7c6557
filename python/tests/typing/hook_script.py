"""A host script that overrides three hooks and reads two options, typed
with the package's aliases: mypy --strict accepts it, and it runs.

    hook_script.py MODEL.yaml IMG_DIR PRED_DIR

predicts the folder and prints one line per class with its box count."""
import sys

import numpy as np

import od_pred


class CountingDetector(od_pred.od_pred):
    """Merges overlapping boxes of a class, counts the boxes per class and
    names each image by its number of strong boxes."""

    def __init__(self, config: od_pred.ModelConfig, args: list[str]) -> None:
        super().__init__(config, args)
        self.counts: dict[str, int] = {}
        # A strong box: a score at least 0.1 above the base threshold.
        self.strong = self._args.conf_thresh + 0.1

    def merge_results(self, dets: od_pred.DetDict) -> od_pred.DetDictLike:
        merged = self.merge_same_class_dets(dets, 0.3)
        return {name: rows.tolist() for name, rows in merged.items()}  # lists will do

    def after_pred_file(self, dets: od_pred.DetDict, im_inp: od_pred.Image) -> None:
        for name, rows in dets.items():
            assert rows.dtype == np.float32 and rows.shape[1:] == (5,)
            self.counts[name] = self.counts.get(name, 0) + int(rows.shape[0])

    def get_pred_result_text(self, dets: od_pred.DetDict, im_inp: od_pred.Image) -> str:
        strong = sum(int(np.count_nonzero(rows[:, 4] >= self.strong)) for rows in dets.values())
        return f"strong{strong}"


def main(argv: list[str]) -> int:
    model, img_dir, pred_dir = argv
    config = od_pred.load_model_config(model)
    args = od_pred.with_network_files(["--force_cpu", "1", "--img_dir", img_dir,
                                       "--pred_dir", pred_dir], config)
    det = CountingDetector(config, args)
    folder: str = det._args.img_dir or "."
    print(f"predicting {folder}, strong boxes from {det.strong:.2f}")
    det.pred_file()
    for name in sorted(det.counts):
        print(f"{name} {det.counts[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
