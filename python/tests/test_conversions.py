"""Detection tables (N x 5 floats) and tile locations (N x 4 whole values)
handed in from Python: an array of any numeric dtype and the list of its
rows are read alike, range checks included."""
import numpy as np
import pytest

import od_pred

BIG = 1e12  # beyond a 32-bit int
HUGE = 1e39  # beyond a 32-bit float


def as_kinds(rows, dtypes):
    """`rows` as a list and as an array of each dtype."""
    return [("list", rows)] + [(np.dtype(d).name, np.array(rows, d)) for d in dtypes]


@pytest.fixture
def det(config, tmp_path):
    d = od_pred.od_pred(config, [])
    d._save_dir = str(tmp_path)
    return d


def mark_image(det, tmp_path, locs, name):
    """The mark image drawn for the tile locations `locs`, as file bytes."""
    im = np.zeros((40, 60, 3), np.uint8)
    od_pred.od_pred.save_mark_img(det, im, name, ({}, locs, 1.0, 1.0), "")
    return (tmp_path / "images_mark" / name).read_bytes()


@pytest.mark.parametrize("rows, want", [
    ([[1, 2, 30, 20, 0.5]], [[1, 2, 30, 20, 0.5]]),
    ([[0, 0, 3e38, 1, 1]], [[0, 0, 3e38, 1, 1]]),  # near the float32 limit
    ([[0, 0, np.inf, 1, np.nan]], [[0, 0, np.inf, 1, np.nan]]),  # kept as they are
], ids=["plain", "float32_max", "inf_nan"])
def test_tables_of_every_kind_give_the_same_rows(det, rows, want):
    for kind, value in as_kinds(rows, ["float32", "float64"]):
        out = det.scale_results({"c": value}, 1.0, 1.0)["c"]
        assert out.dtype == np.float32 and out.shape == (1, 5), kind
        np.testing.assert_array_equal(out, np.array(want, np.float32), err_msg=kind)


def test_whole_number_tables_of_every_integer_dtype(det):
    for kind, value in as_kinds([[1, 2, 30, 20, 1]], ["int8", "uint16", "int32", "int64",
                                                      "uint64", "float16"]):
        out = det.scale_results({"c": value}, 1.0, 1.0)["c"]
        assert out.tolist() == [[1, 2, 30, 20, 1]], kind


@pytest.mark.parametrize("rows, words", [
    ([[0, 0, HUGE, 10, 1]], r"class 'c' row 0 value 2 is out of range: 1e\+39"),
    ([[0, 0, 1, 10, 1], [0, 0, 1, 10, -HUGE]], "class 'c' row 1 value 4 is out of range"),
], ids=["beyond_float32", "second_row_negative"])
def test_table_values_beyond_float32_are_the_same_value_error(det, rows, words):
    messages = set()
    for kind, value in as_kinds(rows, ["float64", "longdouble"]):
        with pytest.raises(ValueError, match=words) as e:
            det.scale_results({"c": value}, 1.0, 1.0)
        messages.add(str(e.value))
    assert len(messages) == 1, messages


@pytest.mark.parametrize("locs, want", [
    ([[0, 0, 30, 20]], [[0, 0, 30, 20]]),
    ([[0.9, 0, 30.7, 20.2]], [[0, 0, 30, 20]]),  # truncated toward zero
    ([[-0.5, 0, 30, 20]], [[0, 0, 30, 20]]),
], ids=["whole", "fractions", "small_negative"])
def test_tile_locations_of_every_kind_draw_the_same_marks(det, tmp_path, locs, want):
    expected = mark_image(det, tmp_path, np.array(want, np.int32), "want.jpg")
    whole = all(float(v).is_integer() for row in locs for v in row)
    dtypes = ["float64", "float32"] + (["int64", "uint16", "int8"] if whole else [])
    for kind, value in as_kinds(locs, dtypes):
        assert mark_image(det, tmp_path, value, f"{kind}.jpg") == expected, kind


@pytest.mark.parametrize("locs, dtypes, words", [
    ([[0, 0, BIG, 10]], ["float64", "int64", "uint64"],
     "split_locs row 0 value 2 is out of range: 1000000000000"),
    ([[0, 0, 10, 10], [-BIG, 0, 10, 10]], ["float64", "int64"],
     "split_locs row 1 value 0 is out of range"),
    ([[0, 0, 2.0 ** 31, 10]], ["float64", "int64", "uint32"],
     "split_locs row 0 value 2 is out of range: 2147483648"),
    ([[0, 0, np.nan, 10]], ["float64", "float32"], "split_locs row 0 value 2 is out of range: nan"),
    ([[0, 0, np.inf, 10]], ["float64"], "split_locs row 0 value 2 is out of range: inf"),
], ids=["beyond_int32", "second_row_negative", "int32_max_plus_one", "nan", "inf"])
def test_tile_values_out_of_range_are_the_same_value_error(det, tmp_path, locs, dtypes, words):
    messages = set()
    for kind, value in as_kinds(locs, dtypes):
        with pytest.raises(ValueError, match=words) as e:
            mark_image(det, tmp_path, value, "x.jpg")
        messages.add(str(e.value))
    assert len(messages) == 1, messages
    assert not (tmp_path / "images_mark").exists()  # refused before anything is drawn


@pytest.mark.parametrize("locs, error, words", [
    ([[0, 0, 10]], ValueError, "split_locs row 0 must have 4 values"),
    (np.zeros((1, 3)), ValueError, r"split_locs must be an N x 4 array.*\(1, 3\)"),
    ([[0, 0, 10, "a"]], TypeError, "split_locs row 0 value 3 must be a number"),
    ([5], TypeError, "split_locs row 0 must be 4 numbers"),
    (np.array([[True] * 4]), TypeError, "must hold numbers"),
], ids=["short_row", "three_columns", "text_value", "number_row", "bool_array"])
def test_malformed_tile_locations_are_refused(det, tmp_path, locs, error, words):
    with pytest.raises(error, match=words):
        mark_image(det, tmp_path, locs, "x.jpg")


def test_a_single_row_reads_like_a_table_row(det):
    for value in ([0, 0, 10, 10, 0.5], np.array([0, 0, 10, 10, 0.5]),
                  np.array([[0, 0, 10, 10, 0.5]])):
        first, second = det.merge_det(value, [50, 50, 60, 60, 0.9])
        assert first.tolist() == [0, 0, 10, 10, 0.5]
    for value in ([0, 0, HUGE, 10, 0.5], np.array([0, 0, HUGE, 10, 0.5])):
        with pytest.raises(ValueError, match="value 2 is out of range: 1e\\+39"):
            det.merge_det(value, [50, 50, 60, 60, 0.9])
