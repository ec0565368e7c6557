/*
 * Converts in both directions between Python objects and the detector's C++ values: images,
 * matrices, detection tables, tile locations, options and whole prediction results. Input is
 * checked for kind, shape and range on the way in, and each refusal names the argument, down to
 * the row and value where there is one. Tables and tile rows go through one shared row reader, and
 * the larger results are put together from those smaller conversions. Image and matrix arguments
 * travel as a cv::Mat paired with the Python object that owns its pixels, so the pair has to stay
 * together while the Mat is in use. The type casters at the end let pybind11 apply the same
 * conversions to hook arguments and results.
 */
#include "conversions.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include <od_pred/options.h>

namespace odp::py_host {
namespace {

// Rows are copied between numpy buffers and vectors with memcpy, here and in the functions that
// build arrays. That works only while a row has no padding, so a change to either type must stop
// the build.
static_assert(sizeof(det) == 5 * sizeof(float), "a detection row is five packed floats");
static_assert(sizeof(tile_loc) == 4 * sizeof(int), "a tile location is four packed ints");

// Writes the shape as Python prints a tuple: (480, 640, 3) for three dimensions, (5,) with the
// trailing comma for one, () for a scalar array.
std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", a.shape(i));
  if (a.ndim() == 1) out += ",";
  return out + ")";
}

std::string dtype_text(const py::array& a) { return py::str(a.dtype()); }

// Numeric dtypes a table or a matrix may come in (bool and objects are not).
bool is_real_dtype(const py::array& a) {
  const char kind = a.dtype().kind();
  return kind == 'f' || kind == 'i' || kind == 'u';
}

// A list or tuple (or another sequence that is not text).
bool is_row_sequence(py::handle obj) {
  return py::isinstance<py::sequence>(obj) && !py::isinstance<py::str>(obj) &&
         !py::isinstance<py::bytes>(obj);
}

// Bool is tested first because it is a subclass of int in Python and would pass as 0 or 1. Ints,
// floats and objects offering __index__ or __float__, such as numpy scalars, are accepted.
double real_from_py(py::handle obj, const std::string& what) {
  if (PyBool_Check(obj.ptr()) || !(PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                                   PyIndex_Check(obj.ptr()) || py::hasattr(obj, "__float__")))
    throw py::type_error(fmt::format("{} must be a number, got {}", what, type_name(obj)));
  const double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a valid value and the error signal of PyFloat_AsDouble, so only a pending Python
  // error makes it a failure. An int too large for a double ends here with Python's own exception.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The array as C-contiguous float32 values (a copy only when needed).
py::array_t<float, py::array::c_style> as_float32(const py::array& a) {
  return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
}

// The caller must already know that obj is an array, since reinterpret_borrow checks nothing. Only
// the dtype is tested; the shape is left to the caller.
py::array checked_array(py::handle obj, const std::string& what) {
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!is_real_dtype(a))
    throw py::type_error(fmt::format("{} must hold numbers, got an array of dtype {}", what,
                                     dtype_text(a)));
  return a;
}

// ---- rows of K numbers (detection rows: float x 5; tile locations: int x 4)

// Whether T holds `v`: a float takes any real number whose magnitude fits
// 32-bit floats (NaN and infinities as they are); an int takes the real
// numbers whose whole part fits (they are truncated toward zero, as whole
// tile edges expect).
template <class T>
bool holds(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    // Only finite values are limited: 1e39 is refused, while NaN and infinity pass through.
    return !std::isfinite(v) || std::abs(v) <= std::numeric_limits<T>::max();
  } else {
    // The bounds are open and one beyond the limits because the cast drops the fraction. With a
    // 32-bit int, 2147483647.9 is held as 2147483647 and 2147483648.0 is refused. NaN fails both
    // comparisons, so it is refused as well.
    return v > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
           v < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  }
}

// `v` as a T; a value T cannot hold is a ValueError naming it
// (what() names the value, made only then).
template <class T, class Name>
T checked_value(double v, const Name& what) {
  // The test has to come before the cast, because converting a double outside the range of T is
  // undefined behaviour in C++.
  if (!holds<T>(v)) throw py::value_error(fmt::format("{} is out of range: {}", what(), v));
  return static_cast<T>(v);
}

// Reads N x K tables of T: what a row holds is named in errors by
// `columns` (for instance "x1, y1, x2, y2, score").
template <class T, std::size_t K>
struct row_reader {
  using row = std::array<T, K>;
  // Kept as a bare pointer, so the text must outlive the reader; the two readers below use string
  // literals.
  const char* columns;

  // One row: an array of K numbers (any shape) or a sequence of K numbers.
  row read_row(py::handle obj, const std::string& what) const {
    if (py::isinstance<py::array>(obj)) {
      py::array a = checked_array(obj, what);
      // Only the number of values counts here, so shapes (5,), (1, 5) and (5, 1) all serve as a
      // detection row. The exact size also guarantees that read_array returns one row for front().
      if (static_cast<std::size_t>(a.size()) != K)
        throw py::value_error(fmt::format("{} must have {} values ({}), got shape {}", what, K,
                                          columns, shape_text(a)));
      return read_array(a, what).front();
    }
    if (!is_row_sequence(obj))
      throw py::type_error(
          fmt::format("{} must be {} numbers ({}), got {}", what, K, columns, type_name(obj)));
    auto seq = py::reinterpret_borrow<py::sequence>(obj);
    if (seq.size() != K)
      throw py::value_error(
          fmt::format("{} must have {} values ({}), got {}", what, K, columns, seq.size()));
    row out{};
    for (std::size_t j = 0; j < K; ++j) {
      // Called at once for real_from_py, but passed uncalled to checked_value, which formats the
      // text again only when the value is out of range.
      auto value_what = [&] { return fmt::format("{} value {}", what, j); };
      out[j] = checked_value<T>(real_from_py(seq[j], value_what()), value_what);
    }
    return out;
  }

  // An N x K table: an array (N x K, or empty) or a sequence of rows.
  std::vector<row> read_table(py::handle obj, const std::string& what) const {
    if (py::isinstance<py::array>(obj)) {
      py::array a = checked_array(obj, what);
      // Comes before the shape test, so an empty array of any shape, such as (0,) or (0, 5), means
      // no rows. The dtype has been checked by then, so an empty array of objects is still
      // refused.
      if (a.size() == 0) return {};
      if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != K)
        throw py::value_error(fmt::format("{} must be an N x {} array ({}), got shape {}", what,
                                          K, columns, shape_text(a)));
      return read_array(a, what, true);
    }
    if (!is_row_sequence(obj))
      throw py::type_error(fmt::format("{} must be an N x {} array or a list of {}-value rows, "
                                       "got {}", what, K, K, type_name(obj)));
    auto seq = py::reinterpret_borrow<py::sequence>(obj);
    std::vector<row> rows;
    rows.reserve(seq.size());
    // Each row may itself be a list, a tuple or an array, in any mix. The first bad row throws and
    // nothing is returned.
    for (std::size_t i = 0; i < seq.size(); ++i)
      rows.push_back(read_row(seq[i], fmt::format("{} row {}", what, i)));
    return rows;
  }

  // The array's values as rows of K. An array of T itself is copied as it
  // is; any other dtype goes through the same range check as list values,
  // so that an array and the list of its rows give the same rows or the
  // same error. `numbered`: errors name "row i value j" (a table) instead
  // of "value j" (a single row).
  std::vector<row> read_array(const py::array& a, const std::string& what,
                              bool numbered = false) const {
    // Both callers have made sure that the size is a multiple of K: a 3 x 4 tile array has 12
    // values and gives 12 / 4 = 3 rows.
    std::vector<row> rows(static_cast<std::size_t>(a.size()) / K);
    if (py::isinstance<py::array_t<T>>(a)) {
      // A transposed or sliced view is not contiguous in memory. This step packs it in row order,
      // which the memcpy below depends on.
      auto same = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
      std::memcpy(rows.data(), same.data(), rows.size() * sizeof(row));
      return rows;
    }
    // A double holds each 32-bit integer and 32-bit float exactly, so the range check sees the
    // value before it is narrowed. Letting numpy cast straight to T would wrap a large integer
    // without an error.
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    const double* v = values.data();
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < K; ++j)
        rows[i][j] = checked_value<T>(v[i * K + j], [&] {
          return numbered ? fmt::format("{} row {} value {}", what, i, j)
                          : fmt::format("{} value {}", what, j);
        });
    return rows;
  }
};

constexpr row_reader<float, 5> det_reader{"x1, y1, x2, y2, score"};
constexpr row_reader<int, 4> tile_reader{"x1, y1, x2, y2"};

}  // namespace

// ---- shared by every conversion

std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__"));
}

// Decodes with Python's file system encoding and its error handler. On POSIX a byte that cannot be
// decoded becomes a lone surrogate, which file_name_from_py turns back into the same byte, so
// names that are not valid text survive the round trip.
py::str file_name_to_py(const std::string& name) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Bytes are taken as they are; text is encoded with the file system encoding, the reverse of
// file_name_to_py. Text that cannot be encoded raises Python's own error.
std::string file_name_from_py(py::handle obj, const char* what) {
  if (py::isinstance<py::bytes>(obj)) return obj.cast<std::string>();
  if (!py::isinstance<py::str>(obj))
    throw py::type_error(fmt::format("{} must be str, got {}", what, type_name(obj)));
  PyObject* bytes = PyUnicode_EncodeFSDefault(obj.ptr());
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

py::list file_names_to_py(const std::vector<std::string>& names) {
  py::list out;
  for (const std::string& n : names) out.append(file_name_to_py(n));
  return out;
}

// Wraps each name unchanged, keeping order and duplicates; bytes_of is the reverse.
std::vector<file_name> file_names_of(const std::vector<std::string>& names) {
  std::vector<file_name> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back({n});
  return out;
}

std::vector<std::string> bytes_of(const std::vector<file_name>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const file_name& n : names) out.push_back(n.bytes);
  return out;
}

// Duck-typed: an object that is not a dict passes when it has an items attribute. What items()
// yields is checked later, in each_named_entry.
bool is_mapping(py::handle obj) {
  return py::isinstance<py::dict>(obj) || py::hasattr(obj, "items");
}

// Calls entry once per pair, in the order items() gives them. Checking and calling alternate, so a
// bad key further on throws after earlier entries have been handled. A callback should therefore
// fill something that can be dropped, as table_from_py does with its local table.
void each_named_entry(py::handle obj, const std::string& what, const char* contents,
                      const char* key_kind,
                      const std::function<void(const std::string&, py::handle)>& entry) {
  if (!is_mapping(obj))
    throw py::type_error(
        fmt::format("{} must be a dict of {}, got {}", what, contents, type_name(obj)));
  for (py::handle item : obj.attr("items")()) {
    if (!py::isinstance<py::tuple>(item) || py::len(item) != 2)
      throw py::type_error(fmt::format("{}: items() must give (key, value) pairs, got {}", what,
                                       type_name(item)));
    auto kv = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(kv[0]))
      throw py::type_error(
          fmt::format("{} keys must be {} (str), got {}", what, key_kind, type_name(kv[0])));
    entry(kv[0].cast<std::string>(), kv[1]);
  }
}

// ---- images and raw matrices

image_arg image_from_py(py::handle obj, const char* what) {
  // None becomes an empty Mat, which is how the absence of an image is expressed on the C++ side.
  if (obj.is_none()) return {cv::Mat(), py::none()};
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(fmt::format(
        "{} must be a numpy uint8 array (H x W, H x W x 3 or H x W x 4) or None, got {}", what,
        type_name(obj)));
  auto a = py::reinterpret_borrow<py::array>(obj);
  // The kind and the size are both needed: the kind alone would let uint16 in, and the size alone
  // would let in bool and int8.
  if (a.dtype().kind() != 'u' || a.itemsize() != 1)
    throw py::type_error(
        fmt::format("{} must be an 8-bit image (dtype uint8), got dtype {}", what, dtype_text(a)));
  const bool channels_ok = a.ndim() == 2 || (a.ndim() == 3 && (a.shape(2) == 1 ||
                                                                a.shape(2) == 3 ||
                                                                a.shape(2) == 4));
  if (!channels_ok)
    throw py::value_error(fmt::format(
        "{} must have shape H x W, H x W x 3 or H x W x 4, got shape {}", what, shape_text(a)));
  // cv::Mat counts rows and columns in int, so a larger dimension would be cut by the casts below.
  if (a.shape(0) > std::numeric_limits<int>::max() || a.shape(1) > std::numeric_limits<int>::max())
    throw py::value_error(fmt::format("{} is too large: shape {}", what, shape_text(a)));
  const int rows = static_cast<int>(a.shape(0)), cols = static_cast<int>(a.shape(1));
  const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
  // An array with no pixels, such as shape (0, 640), gives an empty Mat just as None does, but the
  // original object is kept as the owner.
  if (rows == 0 || cols == 0) return {cv::Mat(), py::reinterpret_borrow<py::object>(obj)};

  // OpenCV needs packed rows; drawing writes into the pixels, so read-only
  // arrays are copied rather than written through.
  py::array owner = a;
  // Applies to views such as a mirrored or cropped image too, whose rows are not packed. Whatever
  // is then drawn goes into the copy and not into the caller's array. The release and steal pair
  // moves the new reference into a py::array without counting it twice.
  if (!a.writeable() || !(a.flags() & py::array::c_style))
    owner = py::reinterpret_steal<py::array>(a.attr("copy")("C").release());
  // No row step is given, so OpenCV takes each row to be cols x channels bytes. The Mat does not
  // own this memory; the returned owner keeps it alive.
  cv::Mat mat(rows, cols, CV_8UC(channels), owner.mutable_data());
  return {mat, owner};
}

// An array that is already packed float32 is not copied, so the Mat then points into the caller's
// own values and writing to it would change them. The float32 array is returned beside the Mat
// because it owns the memory.
image_arg matrix_from_py(py::handle obj, const char* what) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(
        fmt::format("{} must be a 2-D numpy array of numbers, got {}", what, type_name(obj)));
  py::array a = checked_array(obj, what);
  if (a.ndim() != 2)
    throw py::value_error(fmt::format("{} must be a 2-D array, got shape {}", what, shape_text(a)));
  if (a.shape(0) > std::numeric_limits<int>::max() || a.shape(1) > std::numeric_limits<int>::max())
    throw py::value_error(fmt::format("{} is too large: shape {}", what, shape_text(a)));
  auto f = as_float32(a);
  cv::Mat mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_32F,
              const_cast<float*>(f.data()));
  return {mat, f};
}

// An empty matrix becomes None. Only 8-bit unsigned and 32-bit float elements are supported; other
// depths are a TypeError.
py::object mat_to_py(const cv::Mat& mat) {
  if (mat.empty()) return py::none();
  if (mat.dims != 2)
    throw py::value_error(fmt::format("cannot hand a {}-dimensional matrix to Python", mat.dims));
  py::dtype dtype;
  switch (mat.depth()) {
    case CV_8U: dtype = py::dtype::of<std::uint8_t>(); break;
    case CV_32F: dtype = py::dtype::of<float>(); break;
    default:
      throw py::type_error(fmt::format("cannot hand a matrix of type {} to Python",
                                       cv::typeToString(mat.type())));
  }
  std::vector<py::ssize_t> shape{mat.rows, mat.cols};
  // Strides are in bytes. A packed 8-bit image 100 pixels wide with 3 channels gets 300, 3 and 1.
  // Taking the row stride from step keeps the result right for a region cut from a wider image,
  // whose rows are further apart.
  std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(mat.step[0]),
                                   static_cast<py::ssize_t>(mat.elemSize())};
  if (mat.channels() > 1) {
    shape.push_back(mat.channels());
    strides.push_back(static_cast<py::ssize_t>(mat.elemSize1()));
  }
  if (!mat.u) {
    // Someone else's pixels (a Python array wrapped earlier): copy, so the
    // array handed out never outlives its memory.
    return py::array(dtype, shape, strides, mat.data);
  }
  // OpenCV's reference-counted pixels: share them; the capsule holds a
  // reference until Python drops the array.
  auto* keep = new cv::Mat(mat);
  py::capsule owner(keep, [](void* p) { delete static_cast<cv::Mat*>(p); });
  return py::array(dtype, shape, strides, mat.data, owner);
}

// Tells whether both headers describe the same memory in the same way. Pixel values are not
// compared, so an identical copy elsewhere counts as different.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.size == b.size && a.type() == b.type();
}

// Brings target in line with a Python image. Nothing is done when obj still wraps target's own
// memory, and None or an array without pixels empties target. Otherwise copyTo takes the values,
// reallocating when size or type differ, so target does not depend on the array afterwards.
void copy_back_image(py::handle obj, cv::Mat& target, const char* what) {
  image_arg now = image_from_py(obj, what);
  if (same_pixels(now.mat, target)) return;
  if (now.mat.empty()) {
    target.release();
    return;
  }
  now.mat.copyTo(target);
}

// ---- detection rows and tables

det det_from_py(py::handle obj, const std::string& what) {
  return det_reader.read_row(obj, what);
}

det_rows rows_from_py(py::handle obj, const std::string& what) {
  return det_reader.read_table(obj, what);
}

// The context text grows at each level, so a bad number in a list can be reported as "mark group
// table class 'car' row 2 value 4". If items() repeats a name, the later rows replace the earlier
// ones.
det_dict table_from_py(py::handle obj, const std::string& what) {
  det_dict table;
  each_named_entry(obj, what, "class name to detection rows", "class names",
                   [&](const std::string& name, py::handle rows) {
                     table[name] = rows_from_py(rows, fmt::format("{} class '{}'", what, name));
                   });
  return table;
}

py::array_t<float> det_to_py(const det& row) {
  py::array_t<float> out(5);
  std::memcpy(out.mutable_data(), row.data(), sizeof row);
  return out;
}

// No rows still give an array of shape (0, 5), so column indexing works in Python and read_table
// accepts it back as empty.
py::array_t<float> rows_to_py(const det_rows& rows) {
  py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{5}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(det));
  return out;
}

py::dict table_to_py(const det_dict& table) {
  py::dict out;
  for (const auto& [name, rows] : table) out[py::str(name)] = rows_to_py(rows);
  return out;
}

tile_locs tile_locs_from_py(py::handle obj, const std::string& what) {
  return tile_reader.read_table(obj, what);
}

py::array_t<std::int32_t> tile_locs_to_py(const tile_locs& locs) {
  py::array_t<std::int32_t> out({static_cast<py::ssize_t>(locs.size()), py::ssize_t{4}});
  if (!locs.empty()) std::memcpy(out.mutable_data(), locs.data(), locs.size() * sizeof(tile_loc));
  return out;
}

// ---- options

namespace {

// Looks the name up among the declared options. A field added by the host under a new name is not
// found there, so it does not count as a switch.
bool names_a_switch(const std::string& name) {
  for (const auto& o : option_table())
    if (o.dest == name) return is_switch(o);
  return false;
}

}  // namespace

option_value option_from_py(py::handle obj, const std::string& name) {
  if (obj.is_none()) return std::monostate{};
  // A switch holds a text that is on only as "True": a bool given to one
  // becomes that text, so `det._args.save_img = True` turns it on.
  if (PyBool_Check(obj.ptr()) && names_a_switch(name))
    return std::string(obj.ptr() == Py_True ? "True" : "False");
  // Must come before the integer test, which a bool would also pass. For an option that is not a
  // switch, True is stored as the number 1.
  if (PyBool_Check(obj.ptr())) return std::int64_t{obj.ptr() == Py_True ? 1 : 0};
  if (py::isinstance<py::str>(obj)) return obj.cast<std::string>();
  // Covers numpy's float64 too, since it is a subclass of Python's float.
  if (PyFloat_Check(obj.ptr())) return PyFloat_AsDouble(obj.ptr());
  if (PyLong_Check(obj.ptr()) || PyIndex_Check(obj.ptr())) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // Reports an oversized number through the flag instead of raising, so the error can name the
    // option: 2**63 - 1 is stored, 2**63 is refused.
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow)
      throw py::value_error(
          fmt::format("option {}: the whole number {} does not fit in 64 bits", name,
                      std::string(py::str(obj))));
    return static_cast<std::int64_t>(v);
  }
  // numpy real scalars other than float64 (float32, float16).
  if (py::hasattr(obj, "dtype") && py::hasattr(obj, "__float__") &&
      py::str(obj.attr("dtype").attr("kind")).cast<std::string>() == "f")
    return PyFloat_AsDouble(obj.ptr());
  throw py::type_error(fmt::format("option {}: the value must be int, float, str or None, got {}",
                                   name, type_name(obj)));
}

// The cases follow the order of the alternatives in option_value, so reordering that variant means
// changing them here. Index 0, the empty alternative, falls to the default and gives None.
py::object option_to_py(const option_value& v) {
  switch (v.index()) {
    case 1: return py::int_(std::get<std::int64_t>(v));
    case 2: return py::float_(std::get<double>(v));
    case 3: return py::str(std::get<std::string>(v));
    default: return py::none();
  }
}

// ---- results

namespace {

// None stands for no tile locations at all, which differs from an empty list of them: that becomes
// an array of shape (0, 4).
py::object optional_locs_to_py(const std::optional<tile_locs>& locs) {
  if (!locs) return py::none();
  return tile_locs_to_py(*locs);
}

std::optional<tile_locs> optional_locs_from_py(py::handle obj, const std::string& what) {
  if (obj.is_none()) return std::nullopt;
  return tile_locs_from_py(obj, what);
}

// Accepts a list as well as a tuple. Text is refused even though it is a sequence, because a
// string of the right length would otherwise pass.
py::sequence fixed_sequence(py::handle obj, std::size_t n, const std::string& what,
                            const char* items) {
  if (!is_row_sequence(obj))
    throw py::type_error(fmt::format("{} must be a tuple of {} ({}), got {}", what, n, items,
                                     type_name(obj)));
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  if (seq.size() != n)
    throw py::value_error(fmt::format("{} must have {} items ({}), got {}", what, n, items,
                                      seq.size()));
  return seq;
}

}  // namespace

// A missing table becomes None while a table without entries becomes an empty dict, so Python can
// tell a failed prediction from one that found nothing. pred_result_from_py reads the items by
// position, so the two must keep the same order.
py::tuple pred_result_to_py(const pred_result& r) {
  py::object dets = r.dets ? py::object(table_to_py(*r.dets)) : py::object(py::none());
  const pred_timings& t = r.tm;
  py::tuple tm = py::make_tuple(t.total, t.init, t.resize, t.split, t.detect, t.filter_conf,
                                t.merge, t.scale);
  const mark_details& m = r.marks;
  py::tuple marks = py::make_tuple(table_to_py(m.mark_dets_all), table_to_py(m.mark_dets_merge),
                                   optional_locs_to_py(m.split_locs), m.resize_scale_w,
                                   m.resize_scale_h);
  return py::make_tuple(dets, tm, marks);
}

pred_result pred_result_from_py(py::handle obj, const std::string& what) {
  auto parts = fixed_sequence(obj, 3, what, "table or None, timings, mark details");
  pred_result r;
  if (!parts[0].is_none()) r.dets = table_from_py(parts[0], what + " table");

  auto tm = fixed_sequence(parts[1], 8, what + " timings",
                           "total, init, resize, split, detect, filter_conf, merge, scale");
  // Pairs position i of the timings tuple with its field. The order must match the one in
  // pred_result_to_py, or timings would change places without any error.
  double* fields[] = {&r.tm.total,  &r.tm.init,        &r.tm.resize, &r.tm.split,
                      &r.tm.detect, &r.tm.filter_conf, &r.tm.merge,  &r.tm.scale};
  for (std::size_t i = 0; i < 8; ++i)
    *fields[i] = real_from_py(tm[i], fmt::format("{} timing {}", what, i));

  auto marks = fixed_sequence(
      parts[2], 5, what + " mark details",
      "mark_dets_all, mark_dets_merge, split_locs, resize_scale_w, resize_scale_h");
  r.marks.mark_dets_all = table_from_py(marks[0], what + " mark_dets_all");
  r.marks.mark_dets_merge = table_from_py(marks[1], what + " mark_dets_merge");
  r.marks.split_locs = optional_locs_from_py(marks[2], what + " split_locs");
  r.marks.resize_scale_w = real_from_py(marks[3], what + " resize_scale_w");
  r.marks.resize_scale_h = real_from_py(marks[4], what + " resize_scale_h");
  return r;
}

// ---- images for pred_img

image_arg pred_image_from_py(py::handle obj) {
  // Arrays with fewer than two dimensions, whatever their dtype, count as an empty image instead
  // of raising the shape or dtype error of image_from_py.
  if (py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() < 2)
    return {cv::Mat(), py::reinterpret_borrow<py::object>(obj)};
  return image_from_py(obj, "im_inp");
}

// ---- results of hooks

void wrong_hook_result(py::handle result, const char* hook, const char* expected,
                       const char* detail) {
  // The detail must not be null, as its first character is read; an empty one leaves out the colon
  // as well.
  throw py::type_error(fmt::format("{} must return {}, got {}{}{}", hook, expected,
                                   type_name(result), *detail ? ": " : "", detail));
}

}  // namespace odp::py_host

namespace pybind11::detail {

using namespace odp::py_host;

// A bad value throws instead of returning false, so Python sees which item was wrong and not only
// pybind11's general cast failure.
bool type_caster<odp::mark_group>::load(handle src, bool) {
  auto seq = fixed_sequence(src, 4, "mark group",
                            "dets, split_locs, resize_scale_w, resize_scale_h");
  value.dets = table_from_py(seq[0], "mark group table");
  value.split_locs = optional_locs_from_py(seq[1], "mark group split_locs");
  value.resize_scale_w = real_from_py(seq[2], "mark group resize_scale_w");
  value.resize_scale_h = real_from_py(seq[3], "mark group resize_scale_h");
  return true;
}

// release() passes the new reference on to pybind11; without it the tuple would be freed when this
// function returns.
handle type_caster<odp::mark_group>::cast(const odp::mark_group& g, return_value_policy, handle) {
  return make_tuple(table_to_py(g.dets), optional_locs_to_py(g.split_locs), g.resize_scale_w,
                    g.resize_scale_h)
      .release();
}

// The temporary image_arg lives until the end of its statement, so the memory is still held while
// clone() copies from it.
bool type_caster<odp::im_detect_result>::load(handle src, bool) {
  auto seq = fixed_sequence(src, 2, "im_detect result", "scores, boxes");
  // The arrays may be temporaries of the override: keep copies of our own.
  value.scores = matrix_from_py(seq[0], "im_detect scores").mat.clone();
  value.boxes = matrix_from_py(seq[1], "im_detect boxes").mat.clone();
  return true;
}

handle type_caster<odp::im_detect_result>::cast(const odp::im_detect_result& d, return_value_policy,
                                             handle) {
  return make_tuple(mat_to_py(d.scores), mat_to_py(d.boxes)).release();
}

bool type_caster<cv::Point>::load(handle src, bool) {
  auto seq = fixed_sequence(src, 2, "text location", "x, y");
  double x = real_from_py(seq[0], "text location x"), y = real_from_py(seq[1], "text location y");
  // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
  // The limit lies within a 32-bit int, so the casts below are defined; they drop the fraction,
  // turning 10.9 into 10.
  if (!(std::abs(x) < 1e9 && std::abs(y) < 1e9))
    throw value_error(fmt::format("text location ({}, {}) is out of range", x, y));
  value = cv::Point(static_cast<int>(x), static_cast<int>(y));
  return true;
}

}  // namespace pybind11::detail
