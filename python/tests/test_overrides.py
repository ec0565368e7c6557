"""Python subclasses: their versions of the detector's operations take effect
inside pred_img, and their exceptions reach the caller unchanged."""
import logging

import numpy as np
import pytest

import od_pred
from detectors import ScriptedDetector, raw_output

# Two overlapping circles and one square, on a 100 x 100 image; suppression is
# switched off (nms_thresh 1.0) so that both circles reach the merge step.
ROWS = [
    ([10, 10, 40, 40], 1, 0.9),
    ([20, 20, 50, 50], 1, 0.8),
    ([60, 60, 90, 90], 2, 0.7),
]


def scripted_args(weights, *extra):
    return ["--net", weights, "--nms_thresh", "1.0", *extra]


def image(h=100, w=100):
    return np.zeros((h, w, 3), np.uint8)


def rows_of(table):
    return {name: np.asarray(rows).tolist() for name, rows in table.items()}


class MergingDetector(ScriptedDetector):
    def merge_results(self, dets):
        self.calls.append("merge_results")
        return self.merge_same_class_dets(dets)

    def get_rename_classes(self):
        return {"circle": "ball"}


def test_result_shape_of_pred_img(config, weights):
    det = ScriptedDetector(config, scripted_args(weights, "--save_mark", "True"), ROWS)
    dets, tm, marks = det.pred_img(image())
    assert set(dets) == {"circle", "square"}
    for rows in dets.values():
        assert rows.dtype == np.float32 and rows.shape[1] == 5
    assert len(tm) == 8 and all(isinstance(t, float) and t >= 0 for t in tm)
    mark_all, mark_merge, split_locs, scale_w, scale_h = marks
    assert rows_of(mark_all)["circle"] == [[10, 10, 40, 40, 0.8999999761581421],
                                           [20, 20, 50, 50, 0.800000011920929]]
    assert split_locs.tolist() == [[0, 0, 100, 100]]
    assert (scale_w, scale_h) == (1.0, 1.0)
    assert det.calls == ["init_caffe", "im_detect"]


def test_overridden_merge_and_rename_take_effect_in_pred_img(config, weights):
    det = MergingDetector(config, scripted_args(weights, "--save_mark", "True"), ROWS)
    dets, _, (mark_all, mark_merge, _, _, _) = det.pred_img(image())
    # The two circles became one box holding both, with the higher score,
    # under the new name; the square is untouched.
    assert set(dets) == {"ball", "square"}
    assert dets["ball"].tolist() == [[10, 10, 50, 50, pytest.approx(0.9)]]
    assert dets["square"].tolist() == [[60, 60, 90, 90, pytest.approx(0.7)]]
    # The table before the merge still holds both circles.
    assert len(mark_merge["circle"]) == 2
    assert det.calls.count("merge_results") == 1


def test_overridden_box_filter_threshold_takes_effect(config, weights):
    class ShapeFiltering(ScriptedDetector):
        def get_bbox_size_min_ratio(self):
            return 0.5  # drops boxes whose shorter side is under half the longer

    rows = ROWS + [([0, 0, 80, 10], 2, 0.95)]  # a thin box, ratio 0.125
    plain = ScriptedDetector(config, scripted_args(weights), rows).pred_img(image())[0]
    filtered = ShapeFiltering(config, scripted_args(weights), rows).pred_img(image())[0]
    assert len(plain["square"]) == 2
    assert filtered["square"].tolist() == [[60, 60, 90, 90, pytest.approx(0.7)]]
    assert len(filtered["circle"]) == 2


def test_hooks_see_and_change_the_image_and_the_table(config, weights):
    class Hooked(ScriptedDetector):
        def before_pred_image(self, im_inp):
            self.seen_shape = im_inp.shape
            return im_inp[:50]  # predict the top half only

        def before_output_results(self, result_dets):
            # Changes in place carry into the result.
            result_dets["circle"][:, 4] = 0.25
            del result_dets["square"]

    det = Hooked(config, scripted_args(weights), ROWS)
    dets, _, (_, _, split_locs, _, _) = det.pred_img(image())
    assert det.seen_shape == (100, 100, 3)
    assert split_locs.tolist() == [[0, 0, 100, 50]]
    assert set(dets) == {"circle"}
    assert dets["circle"][:, 4].tolist() == [0.25, 0.25]


class Boom(Exception):
    pass


@pytest.mark.parametrize("hook", ["merge_results", "im_detect", "init_caffe",
                                  "get_rename_classes", "before_output_results"])
def test_an_exception_of_an_override_reaches_the_caller_as_itself(config, weights, hook):
    def fail(self, *args):
        raise Boom(f"from {hook}")

    Failing = type("Failing", (ScriptedDetector,), {hook: fail})
    det = Failing(config, scripted_args(weights), ROWS)
    with pytest.raises(Boom, match=f"from {hook}"):
        det.pred_img(image())


def test_a_wrong_result_of_an_override_is_a_clear_error(config, weights):
    class BadMerge(ScriptedDetector):
        def merge_results(self, dets):
            return {"circle": [[1, 2, 3, 4]]}

    with pytest.raises(ValueError, match="class 'circle'.*5 values"):
        BadMerge(config, scripted_args(weights), ROWS).pred_img(image())


@pytest.mark.parametrize("im, error, words", [
    (np.zeros((10, 10, 3), np.float32), TypeError, "uint8.*float32"),
    (np.zeros((10, 10, 3), np.uint16), TypeError, "uint8.*uint16"),
    (np.zeros((10, 10, 2), np.uint8), ValueError, r"shape.*\(10, 10, 2\)"),
    (np.zeros((2, 10, 10, 3), np.uint8), ValueError, "shape"),
    ([[0, 0], [0, 0]], TypeError, "numpy uint8 array.*list"),
    ("picture.jpg", TypeError, "numpy uint8 array.*str"),
], ids=["float32", "uint16", "two_channels", "four_dims", "list", "text"])
def test_bad_images_are_refused_naming_the_problem(config, weights, im, error, words):
    det = ScriptedDetector(config, scripted_args(weights), ROWS)
    with pytest.raises(error, match=words):
        det.pred_img(im)
    assert det.calls == []


@pytest.mark.parametrize("im", [None, np.zeros((0, 0, 3), np.uint8), np.zeros(30, np.uint8),
                                np.zeros(30, np.float32), np.array(7, np.uint8)],
                         ids=["none", "empty", "one_dim", "one_dim_float", "zero_dim"])
def test_an_image_without_two_dimensions_gives_no_table(config, weights, im, caplog):
    det = ScriptedDetector(config, scripted_args(weights), ROWS)
    with caplog.at_level(logging.INFO):
        dets, tm, _ = det.pred_img(im)
    assert dets is None
    assert "incorrect image!" in [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert det.calls == ["init_caffe"]  # the network start comes first, no tile is predicted


@pytest.mark.parametrize("shape", [(100, 100), (100, 100, 1), (100, 100, 4)])
def test_grey_and_four_channel_images_are_predicted(config, weights, shape):
    det = ScriptedDetector(config, scripted_args(weights), ROWS)
    dets, _, _ = det.pred_img(np.zeros(shape, np.uint8))
    assert set(dets) == {"circle", "square"}


def test_a_non_contiguous_image_is_predicted_like_its_copy(config, weights):
    seen = []

    class Looking(ScriptedDetector):
        def im_detect(self, net, im):
            seen.append(im.copy())
            return super().im_detect(net, im)

    big = np.arange(200 * 200 * 3, dtype=np.uint8).reshape(200, 200, 3)
    det = Looking(config, scripted_args(weights), ROWS)
    det.pred_img(big[::2, ::2])
    det.pred_img(np.ascontiguousarray(big[::2, ::2]))
    assert np.array_equal(seen[0], seen[1])
    assert np.array_equal(seen[0], big[::2, ::2])


def test_missing_weights_file_gives_no_table(config, tmp_path, caplog):
    missing = str(tmp_path / "none.caffemodel")
    det = ScriptedDetector(config, ["--net", missing], ROWS)
    with caplog.at_level(logging.ERROR):
        dets, _, _ = det.pred_img(image())
    assert dets is None
    assert f"{missing} not exist!" in caplog.messages
    assert det.calls == []


def test_python_log_levels_decide_what_is_logged(config, weights, caplog):
    det = ScriptedDetector(config, scripted_args(weights), ROWS)
    with caplog.at_level(logging.INFO):
        det.pred_img(image())
    assert not [r for r in caplog.records if r.levelno == logging.DEBUG]
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        det.pred_img(image())
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert "-------------- filter_confidence --------------" in debug
    assert any(m.startswith("pred image with args: Namespace(") for m in debug)
    assert all(r.name == "root" for r in caplog.records)


class TestTableOperations:
    """The operations on tables, called from Python with arrays or lists."""

    @pytest.fixture
    def det(self, config):
        return od_pred.od_pred(config, [])

    def test_merge_det_defaults_and_modes(self, det):
        a, b = [0, 0, 10, 10, 0.6], [5, 5, 20, 20, 0.7]
        first, second = det.merge_det(a, b)
        assert first is None and second.tolist() == [0, 0, 20, 20, pytest.approx(0.7)]
        first, second = det.merge_det(np.array(a), b, "SUM")
        assert first is None and second[4] == 1.0
        apart = det.merge_det(a, [50, 50, 60, 60, 0.9])
        assert np.allclose(apart[0], a) and np.allclose(apart[1], [50, 50, 60, 60, 0.9])

    def test_merge_diff_class_dets_returns_two_row_lists(self, det):
        one, two = det.merge_diff_class_dets([[0, 0, 10, 10, 0.9]],
                                             np.array([[2, 2, 12, 12, 0.5]], np.float32))
        assert one.tolist() == [[0, 0, 12, 12, pytest.approx(0.9)]]
        assert two.shape == (0, 5)

    def test_tables_in_lists_or_arrays_give_the_same_result(self, det):
        rows = [[0, 0, 10, 10, 0.9], [1, 1, 11, 11, 0.8]]
        from_lists = det.merge_same_class_dets({"circle": rows})
        from_array = det.merge_same_class_dets({"circle": np.array(rows, np.float64)})
        assert rows_of(from_lists) == rows_of(from_array)
        assert len(from_lists["circle"]) == 1

    @pytest.mark.parametrize("table, error, words", [
        ({"circle": [[0, 0, 10, 10]]}, ValueError, "class 'circle' row 0.*5 values"),
        ({"circle": np.zeros((2, 4))}, ValueError, r"class 'circle'.*N x 5.*\(2, 4\)"),
        ({"circle": [[0, 0, 10, "a", 1]]}, TypeError, "class 'circle' row 0 value 3"),
        ({1: [[0, 0, 10, 10, 1]]}, TypeError, "class names"),
        ({"circle": "rows"}, TypeError, "class 'circle'"),
        ([[0, 0, 1, 1, 1]], TypeError, "dict"),
        ({"circle": np.array([["a"] * 5])}, TypeError, "numbers"),
    ], ids=["short_row", "four_columns", "text_value", "int_key", "text_rows", "list", "str_array"])
    def test_bad_tables_are_refused_naming_the_class(self, det, table, error, words):
        with pytest.raises(error, match=words):
            det.merge_same_class_dets(table)

    def test_empty_classes_and_tables_pass(self, det):
        assert det.filter_confidence({}) == {}
        out = det.scale_results({"circle": np.zeros((0, 5))}, 2.0, 2.0)
        assert all(len(v) == 0 for v in out.values())

    def test_rename_with_overridden_map(self, config):
        class Renaming(od_pred.od_pred):
            def get_rename_classes(self):
                return {"square": "box"}

        out = Renaming(config, []).rename_results({"square": [[0, 0, 1, 1, 0.5]]})
        assert list(out) == ["box"]

    def test_hooks_called_from_python_change_the_dict_in_place(self, config):
        class Hook(od_pred.od_pred):
            pass

        det = Hook(config, [])
        table = {"circle": [[0, 0, 1, 1, 0.5]]}
        det.after_pred_file(table, np.zeros((4, 4, 3), np.uint8))
        assert table["circle"].tolist() == [[0, 0, 1, 1, 0.5]]  # converted, unchanged
        assert det.get_pred_result_text({}, None) == "None"
        assert det.get_pred_result_text({"circle": []}, None) == "Found"
        assert det.get_pred_file_prefix({}, None, "Found") == "Found_"
