"""Type stubs of the extension module od_pred._od_pred (the package
od_pred re-exports every name): two-stage object detection (Fast R-CNN
style Caffe networks on oneDNN or OpenCV) for Python hosts.

Images are numpy uint8 arrays in OpenCV's layout: H x W x 3 in blue, green,
red order (as cv2.imread gives them), or H x W grey, or H x W x 4. Detection
tables map a class name to a float32 array of N rows x1, y1, x2, y2, score;
dicts of lists of five-value rows are accepted as input too.
"""
from types import TracebackType
from typing import Any, Literal, Mapping, Optional, Sequence, Tuple, overload

import numpy as np
import numpy.typing as npt

from ._types import (Det, DetDict, DetDictLike, DetRows, Image, MarkGroup, ModelConfig,
                     OptionValue, PredResult, TileLocs, Timings)

__version__: str


class ModelConfigError(ValueError):
    """A model file that cannot be used; the message names the file, the
    entry and the problem."""


class yaml_model_config:
    """A model configuration read from a YAML model file."""

    def get_model_index(self) -> dict[str, int]: ...
    def get_model_color(self) -> dict[str, list[int]]: ...
    def get_model_confidence(self) -> dict[str, float]: ...
    @property
    def prototxt(self) -> Optional[str]: ...
    @property
    def caffemodel(self) -> Optional[str]: ...


def load_model_config(path: str) -> yaml_model_config:
    """Reads a YAML model file; raises ModelConfigError naming the file and
    the problem."""


def with_network_files(args: Sequence[str], config: yaml_model_config) -> list[str]:
    """`args` with --def and --net filled from the model file's prototxt and
    caffemodel where the list does not give them."""


def read_image_to_ship(img_dir: str, name: str) -> bytes:
    """The bytes of img_dir/name to ship to a worker, within the image
    limits of the environment; a refused file is logged and gives b''."""


def result_path_problem(path: str) -> Optional[str]:
    """Why `path` cannot be a result file's path, or None."""


def write_result_files(save_dir: str, files: Sequence[tuple[str, bytes]]) -> None:
    """Writes the (path, bytes) files below save_dir; a bad path raises
    ValueError before anything is written."""


def host_option_texts() -> list[tuple[str, Optional[str], str]]:
    """The host options that od_pred and od_pred_dask share, as od_pred
    --help lists them: (name, metavar, help) tuples; metavar None for a
    switch without a value."""


class caffe_net:
    """A loaded detection network."""


class export_options:
    """Opt-in exports of a folder run; all off by default."""

    voc_compat: bool
    coco_file: str
    coco_results_file: str
    coco_gt_file: str
    eval_dir: str
    html: bool
    model_file: str
    host_options: list[tuple[str, str]]

    def __init__(self) -> None: ...


class Namespace:
    """The detector's options: one attribute per option field, of the type
    the option parser gives it (set_arg and assignment store any
    OptionValue unchanged, and may add fields)."""

    force_cpu: int
    gpu_id: int
    prototxt: Optional[str]
    caffemodel: Optional[str]
    cfg_file: Optional[str]
    img_dir: Optional[str]
    pred_dir: Optional[str]
    save_img: str
    save_mark: str
    save_label: str
    roi_x1: int
    roi_y1: int
    roi_x2: int
    roi_y2: int
    resize_w: int
    resize_h: int
    resize_scale: float
    gray_image: str
    splits_num: int
    splits_kernel: int
    splits_pad: int
    conf_thresh: float
    nms_thresh: float
    bbox_pred_margin: int
    bbox_out_margin: int

    def __getattr__(self, name: str) -> OptionValue: ...
    def __setattr__(self, name: str, value: OptionValue) -> None: ...
    def __contains__(self, name: str) -> bool: ...
    def _asdict(self) -> dict[str, OptionValue]: ...


class od_pred:
    """The detector. Every method may be overridden by a subclass; overrides
    take effect inside pred_img and pred_file. A method that pred_img or the
    folder run calls with a table receives a DetDict (float32 arrays); a
    table it returns may be any DetDictLike. Called from Python, every
    method also takes lists of rows."""

    _args: Namespace
    _save_dir: str
    _exports: export_options
    _backend: str
    _precision: str
    _calibration: str
    _calibration_images: int
    @property
    def _class_idxes(self) -> list[int]: ...
    @property
    def _model_index(self) -> dict[str, int]: ...
    @property
    def _model_color(self) -> dict[str, list[int]]: ...
    @property
    def _model_confidence(self) -> dict[str, float]: ...
    @property
    def _model_config(self) -> Any: ...
    @property
    def _caffe_net(self) -> Optional[caffe_net]: ...

    def __init__(self, config: ModelConfig, args: Optional[Sequence[str]] = None) -> None: ...

    # settings and lookups
    def _parse_args(self, args: Optional[Sequence[str]] = None) -> None: ...
    def set_args(self, params_dict: Mapping[str, OptionValue]) -> None: ...
    def set_arg(self, k: str, v: OptionValue) -> None: ...
    def get_model_class_name(self, class_idx: int) -> Optional[str]: ...
    def get_model_class_idx(self, class_name: str) -> Optional[int]: ...

    # network
    def init_caffe(self) -> None: ...
    def im_detect(self, net: Optional[caffe_net],
                  im: Image) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
    def filter_result(self, cnn_scores: npt.ArrayLike, cnn_boxes: npt.ArrayLike) -> DetDict: ...

    # image prediction
    def pred_img(self, im_inp: Optional[Image]) -> PredResult: ...
    def before_pred_image(self, im_inp: Image) -> Image: ...
    def before_output_results(self, result_dets: DetDict) -> None: ...

    # filters
    def filter_confidence(self, dets: DetDict) -> DetDictLike: ...
    def filter_bbox_size(self, dets: DetDict) -> DetDictLike: ...
    def filter_bbox_location(self, dets: DetDict, h_resize: int,
                             w_resize: int) -> DetDictLike: ...
    def get_bbox_size_min_ratio(self) -> float: ...
    def get_bbox_to_border_min(self) -> float: ...

    # merging
    def merge_results(self, dets: DetDict) -> DetDictLike: ...
    def merge_same_class_dets(self, dets: DetDictLike, iou_thresh: float = 0.0) -> DetDict: ...
    def merge_diff_class_dets(self, dets_1: npt.ArrayLike, dets_2: npt.ArrayLike,
                              out_conf: str = "MAX",
                              iou_thresh: float = 0.0) -> Tuple[DetRows, DetRows]: ...
    def merge_det(self, det1: npt.ArrayLike, det2: npt.ArrayLike, out_conf: str = "MAX",
                  iou_thresh: float = 0.0) -> Tuple[Optional[Det], Optional[Det]]: ...
    def _do_merge_same_class_dets(self, dets: npt.ArrayLike, out_conf: str,
                                  iou_thresh: float) -> DetRows: ...
    def _do_merge_diff_class_dets(self, dets1: npt.ArrayLike, dets2: npt.ArrayLike,
                                  out_conf: str,
                                  iou_thresh: float) -> Tuple[DetRows, DetRows]: ...

    # transforms
    def scale_results(self, dets: DetDict, resize_scale_w: float,
                      resize_scale_h: float) -> DetDictLike: ...
    def add_bbox_out_margin(self, dets: DetDict, h_inp: int, w_inp: int) -> DetDictLike: ...
    def rename_results(self, dets: DetDict) -> DetDictLike: ...
    def get_rename_classes(self) -> dict[str, str]: ...

    # folder run
    def pred_file(self) -> None: ...
    def get_pred_save_dir(self) -> str: ...
    def pred_file_startup(self, names: list[str]) -> None: ...
    def before_pred_file(self, img_file: str) -> None: ...
    def after_pred_file(self, dets: DetDict, im_inp: Image) -> None: ...
    def get_pred_result_text(self, dets: DetDict, im_inp: Image) -> str: ...
    def get_pred_file_prefix(self, dets: DetDict, im_inp: Image, result_text: str) -> str: ...
    def pred_file_teardown(self) -> None: ...
    def get_summary_text_lines(self) -> list[str]: ...
    def get_result_settings(self) -> list[tuple[str, str]]: ...
    def _predict_and_save_image(self, img_dir: str, index: int, name: str) -> image_record: ...
    def _predict_shipped_image(self, index: int, name: str, img_file: str, image_bytes: bytes,
                               own_files_dir: str = "") -> tuple[image_record,
                                                                 list[tuple[str, bytes]]]: ...

    # outputs
    def save_pred_img(self, dets: DetDict, im_inp: Image, im_name: str, dir_suffix: str,
                      save_data: bool = False) -> None: ...
    def get_label_text_loc(self, im_inp: Image, bbox: Sequence[int]) -> Tuple[int, int]: ...
    def save_mark_img(self, im_mark: Image, im_name: str, marks: MarkGroup, dir_suffix: str,
                      save_data: bool = False) -> None: ...
    def save_label_files(self, dets: DetDict, im_inp: Image, im_name: str,
                         dir_suffix: str) -> None: ...
    def _show_img(self, im_inp: Image, msg: Optional[str] = None) -> None: ...


class image_record:
    """What a folder run keeps of one image; picklable (its state is the
    dict of to_dict()), so records travel between processes."""

    index: int
    name: str
    failed: bool
    failure: str
    restored: bool
    tm: float
    tm_imread: float
    tm_save: float
    tm_result: Timings
    width: int
    height: int
    result_text: str
    det_stat: list[int]
    dets: DetDict
    files: list[str]

    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, state: Mapping[str, Any]) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...


class run_stopped(Exception):
    """A folder run ended on a stop request (a signal); leaving a
    folder_run_session's block with it writes its message alone as the
    summary's reason."""


def run_stop_reason(signal: int) -> str:
    """Why a run asked to stop by `signal` ended: "the run was stopped by
    SIGTERM (signal 15)"."""


class folder_run_session:
    """The reports of one folder run whose images are predicted elsewhere:
    begin(), submit() every record of an image not done, end(); as a context
    manager an exception writes the ended-early summary."""

    def __init__(self, detector: od_pred, resume: bool = False) -> None: ...
    def begin(self) -> Tuple[list[str], list[bool]]: ...
    @property
    def img_dir(self) -> str: ...
    @property
    def save_dir(self) -> str: ...
    @property
    def names(self) -> list[str]: ...
    @property
    def done(self) -> list[bool]: ...
    @property
    def keys(self) -> list[str]: ...
    @property
    def released(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def complete(self) -> bool: ...
    def submit(self, record: image_record) -> None: ...
    def end(self) -> None: ...
    def end_early(self, why: str) -> None: ...
    def __enter__(self) -> folder_run_session: ...
    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> Literal[False]: ...
