#pragma once
// Values between Python and the detector.
//
//   image            numpy uint8 array H x W, H x W x 3 or H x W x 4 (None: empty)
//   raw matrices     numpy float32 2-D arrays (network scores and boxes)
//   det              numpy float32 array of 5 values (in: any 5 numbers)
//   det_rows         numpy float32 N x 5 (in: array or list of 5-value rows)
//   det_dict         dict class name -> det_rows
//   tile_locs        numpy int32 N x 4 (in: array or list of 4-value rows)
//   ordered mappings dict, in the mapping's order
//   option_value     None, int, float or str
//   pred_result      (table or None, 8 timings, (mark_dets_all,
//                     mark_dets_merge, split_locs or None, scale_w, scale_h))
//
// Every type caster here is a full specialisation, so this header must be
// included (instead of pybind11/stl.h directly) by every file of the module.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core.hpp>

#include <od_pred/det.h>
#include <od_pred/image.h>
#include <od_pred/option_value.h>
#include <od_pred/ordered_map.h>
#include <od_pred/pred_result.h>
#include <od_pred/tile_locs.h>
#include <od_pred/od_pred.h>

namespace odp::py_host {

namespace py = pybind11;

// ---- shared by every conversion

// The name of `obj`'s type, for error messages.
std::string type_name(py::handle obj);

// File names and paths as the file system holds them (bytes) to Python and
// back: decoded and encoded as os.fsdecode and os.fsencode do (UTF-8 with
// surrogate escapes), so a name that is not UTF-8 comes back byte for byte.
// From Python a str (or bytes) is taken; anything else is a TypeError naming
// `what`.
py::str file_name_to_py(const std::string& name);
std::string file_name_from_py(py::handle obj, const char* what);
py::list file_names_to_py(const std::vector<std::string>& names);

// A file name or path as a hook argument or result: converted by
// file_name_to_py / file_name_from_py (str on the Python side), so that
// hooks see and return names that are not UTF-8 byte for byte.
struct file_name {
  std::string bytes;
};
std::vector<file_name> file_names_of(const std::vector<std::string>& names);
std::vector<std::string> bytes_of(const std::vector<file_name>& names);

// Whether `obj` is read as a mapping: a dict, or anything with items().
bool is_mapping(py::handle obj);

// Walks a mapping keyed by names (see is_mapping) in its order, calling
// entry(name, value) for each pair. `what` names the mapping in errors:
// "<what> must be a dict of <contents>, got <type>" and
// "<what> keys must be <key_kind> (str), got <type>".
void each_named_entry(py::handle obj, const std::string& what, const char* contents,
                      const char* key_kind,
                      const std::function<void(const std::string&, py::handle)>& entry);

// ---- images and raw matrices

// An image handed in by Python: `mat` views the array's pixels (no copy for
// C-contiguous arrays); `owner` keeps that array alive while `mat` is used.
struct image_arg {
  cv::Mat mat;
  py::object owner;
};

// Throws TypeError / ValueError naming `what` and the problem.
image_arg image_from_py(py::handle obj, const char* what = "image");
// A float32 2-D matrix (network scores or boxes).
image_arg matrix_from_py(py::handle obj, const char* what);

// An 8-bit or float32 matrix as a numpy array. Pixels that OpenCV owns are
// shared (the array keeps them alive, so changes made in Python are seen in
// C++); pixels that belong to someone else are copied. Empty gives None.
py::object mat_to_py(const cv::Mat& mat);

// Whether both show the same pixels (same memory, size and type).
bool same_pixels(const cv::Mat& a, const cv::Mat& b);

// The image that `obj` now holds copied into `target` unless both already
// share their pixels: how in-place changes made by Python reach a C++
// reference.
void copy_back_image(py::handle obj, cv::Mat& target, const char* what);

// ---- detection rows and tables

det det_from_py(py::handle obj, const std::string& what);
det_rows rows_from_py(py::handle obj, const std::string& what);
det_dict table_from_py(py::handle obj, const std::string& what);
py::array_t<float> det_to_py(const det& row);
py::array_t<float> rows_to_py(const det_rows& rows);
py::dict table_to_py(const det_dict& table);

tile_locs tile_locs_from_py(py::handle obj, const std::string& what);
py::array_t<std::int32_t> tile_locs_to_py(const tile_locs& locs);

// ---- options

// None, bool/int (numpy integers too), float (numpy floats too) or str;
// anything else is a TypeError naming the option. A bool given to one of
// the four switches (save_img, save_mark, save_label, gray_image) becomes
// the text "True" or "False"; elsewhere it is the whole number 1 or 0.
option_value option_from_py(py::handle obj, const std::string& name);
py::object option_to_py(const option_value& v);

// ---- results

py::tuple pred_result_to_py(const pred_result& r);
pred_result pred_result_from_py(py::handle obj, const std::string& what);

// ---- images for pred_img

// The image given to pred_img. An array without two readable dimensions
// (0-D or 1-D) is no image, like None: pred_img reports it as unusable.
image_arg pred_image_from_py(py::handle obj);

// ---- results of hooks

// Throws TypeError: "HOOK must return EXPECTED, got TYPE", with the
// conversion's own complaint (`detail`, may be empty) after it.
[[noreturn]] void wrong_hook_result(py::handle result, const char* hook, const char* expected,
                                    const char* detail);

// The value a Python override of `hook` returned, as T; a value of another
// type is a TypeError naming the hook and the type it must return (as the
// module's signatures write it).
template <class T>
T hook_result(const py::object& result, const char* hook) {
  static constexpr auto expected = py::detail::make_caster<T>::name;
  try {
    return result.cast<T>();
  } catch (const py::cast_error&) {
    wrong_hook_result(result, hook, expected.text, "");
  } catch (const py::type_error& e) {
    wrong_hook_result(result, hook, expected.text, e.what());
  }
}

}  // namespace odp::py_host

namespace pybind11::detail {

// Full specialisations for the detector's value types; they take precedence
// over the generic STL casters.

template <>
struct type_caster<odp::py_host::file_name> {
  PYBIND11_TYPE_CASTER(odp::py_host::file_name, const_name("str"));
  bool load(handle src, bool) {
    if (!isinstance<str>(src) && !isinstance<bytes>(src)) return false;
    value.bytes = odp::py_host::file_name_from_py(src, "file name");
    return true;
  }
  static handle cast(const odp::py_host::file_name& name, return_value_policy, handle) {
    return odp::py_host::file_name_to_py(name.bytes).release();
  }
};

template <>
struct type_caster<odp::py_host::image_arg> {
  PYBIND11_TYPE_CASTER(odp::py_host::image_arg, const_name("numpy.ndarray[uint8] | None"));
  bool load(handle src, bool) {
    value = odp::py_host::image_from_py(src);
    return true;
  }
};

template <>
struct type_caster<odp::det> {
  PYBIND11_TYPE_CASTER(odp::det, const_name("numpy.ndarray[float32[5]]"));
  bool load(handle src, bool) {
    if (src.is_none()) return false;  // lets std::optional<det> see None
    value = odp::py_host::det_from_py(src, "detection row");
    return true;
  }
  static handle cast(const odp::det& v, return_value_policy, handle) {
    return odp::py_host::det_to_py(v).release();
  }
};

template <>
struct type_caster<odp::det_rows> {
  PYBIND11_TYPE_CASTER(odp::det_rows, const_name("numpy.ndarray[float32[N, 5]]"));
  bool load(handle src, bool) {
    value = odp::py_host::rows_from_py(src, "detection rows");
    return true;
  }
  static handle cast(const odp::det_rows& v, return_value_policy, handle) {
    return odp::py_host::rows_to_py(v).release();
  }
};

template <>
struct type_caster<odp::det_dict> {
  PYBIND11_TYPE_CASTER(odp::det_dict, const_name("dict[str, numpy.ndarray[float32[N, 5]]]"));
  bool load(handle src, bool) {
    value = odp::py_host::table_from_py(src, "detection table");
    return true;
  }
  static handle cast(const odp::det_dict& v, return_value_policy, handle) {
    return odp::py_host::table_to_py(v).release();
  }
};

template <>
struct type_caster<odp::tile_locs> {
  PYBIND11_TYPE_CASTER(odp::tile_locs, const_name("numpy.ndarray[int32[N, 4]]"));
  bool load(handle src, bool) {
    value = odp::py_host::tile_locs_from_py(src, "tile locations");
    return true;
  }
  static handle cast(const odp::tile_locs& v, return_value_policy, handle) {
    return odp::py_host::tile_locs_to_py(v).release();
  }
};

template <>
struct type_caster<odp::option_value> {
  PYBIND11_TYPE_CASTER(odp::option_value, const_name("int | float | str | None"));
  bool load(handle src, bool) {
    value = odp::py_host::option_from_py(src, "value");
    return true;
  }
  static handle cast(const odp::option_value& v, return_value_policy, handle) {
    return odp::py_host::option_to_py(v).release();
  }
};

// Insertion-ordered mappings (class renames, option sets, model mappings):
// dict in, dict out, the order kept.
template <class V>
struct type_caster<odp::ordered_map<std::string, V>> {
  using map_type = odp::ordered_map<std::string, V>;
  PYBIND11_TYPE_CASTER(map_type, const_name("dict[str, ") + make_caster<V>::name + const_name("]"));
  bool load(handle src, bool convert) {
    if (!odp::py_host::is_mapping(src)) return false;
    map_type out;
    odp::py_host::each_named_entry(
        src, "mapping", "text to value", "texts", [&](const std::string& key, handle v) {
          make_caster<V> val;
          if (!val.load(v, convert))
            throw type_error("mapping value of '" + key + "' has the wrong type " +
                             odp::py_host::type_name(v));
          out.set(key, cast_op<V&&>(std::move(val)));
        });
    value = std::move(out);
    return true;
  }
  static handle cast(const map_type& m, return_value_policy policy, handle parent) {
    dict d;
    for (const auto& [k, v] : m)
      d[pybind11::cast(k)] = reinterpret_steal<object>(make_caster<V>::cast(v, policy, parent));
    return d.release();
  }
};

template <>
struct type_caster<odp::mark_group> {
  PYBIND11_TYPE_CASTER(odp::mark_group,
                       const_name("tuple[dets, split_locs | None, resize_scale_w, resize_scale_h]"));
  bool load(handle src, bool);
  static handle cast(const odp::mark_group& g, return_value_policy, handle);
};

template <>
struct type_caster<odp::pred_result> {
  PYBIND11_TYPE_CASTER(odp::pred_result, const_name("tuple[dets | None, timings, marks]"));
  bool load(handle src, bool) {
    value = odp::py_host::pred_result_from_py(src, "pred_img result");
    return true;
  }
  static handle cast(const odp::pred_result& r, return_value_policy, handle) {
    return odp::py_host::pred_result_to_py(r).release();
  }
};

template <>
struct type_caster<odp::im_detect_result> {
  PYBIND11_TYPE_CASTER(odp::im_detect_result, const_name("tuple[scores, boxes]"));
  bool load(handle src, bool);
  static handle cast(const odp::im_detect_result& d, return_value_policy, handle);
};

template <>
struct type_caster<cv::Point> {
  PYBIND11_TYPE_CASTER(cv::Point, const_name("tuple[int, int]"));
  bool load(handle src, bool);
  static handle cast(const cv::Point& p, return_value_policy, handle) {
    return make_tuple(p.x, p.y).release();
  }
};

}  // namespace pybind11::detail
