"""The type aliases of the od_pred package, defined at run time so that a
script annotated with them runs as it type-checks. The extension's stub
(_od_pred.pyi) uses the same definitions."""
from typing import Mapping, Optional, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["Image", "Det", "DetRows", "DetDict", "DetDictLike", "TileLocs", "OptionValue",
           "Timings", "MarkDetails", "MarkGroup", "PredResult", "ModelConfig"]

# A decoded 8-bit image in OpenCV's layout: H x W x 3 (blue, green, red),
# H x W (grey) or H x W x 4.
Image = npt.NDArray[np.uint8]
# One detection row: x1, y1, x2, y2, score.
Det = npt.NDArray[np.float32]
# N detection rows of one class (N x 5).
DetRows = npt.NDArray[np.float32]
# A detection table as the detector makes it and hands it to hooks.
DetDict = dict[str, DetRows]
# Accepted wherever a table goes in: arrays or lists of five-value rows.
DetDictLike = Mapping[str, Union[npt.ArrayLike, Sequence[Sequence[float]]]]
# One row per tile: x1, y1, x2, y2 in the resized image (int32, N x 4).
TileLocs = npt.NDArray[np.int32]
# The value of one option.
OptionValue = Union[int, float, str, None]

# Seconds of each stage of one prediction: total, init, resize, split,
# detect, filter_conf, merge, scale.
Timings = Tuple[float, float, float, float, float, float, float, float]
# What the mark images need: mark_dets_all (before the filters),
# mark_dets_merge (before the merge), split_locs, resize_scale_w,
# resize_scale_h.
MarkDetails = Tuple[DetDict, DetDict, Optional[TileLocs], float, float]
# What one mark image draws: table, tiles, resize_scale_w, resize_scale_h.
MarkGroup = Tuple[DetDictLike, Optional[TileLocs], float, float]
# The result of pred_img: the table (None when the image could not be
# predicted), the timings and the mark details.
PredResult = Tuple[Optional[DetDict], Timings, MarkDetails]


class ModelConfig(Protocol):
    """What a detector needs from its model configuration."""

    def get_model_index(self) -> Mapping[str, int]: ...
    def get_model_color(self) -> Mapping[str, Sequence[int]]: ...
    def get_model_confidence(self) -> Mapping[str, float]: ...
