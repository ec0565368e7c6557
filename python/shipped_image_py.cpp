// Shipped images and their result files for Python.
#include "shipped_image_py.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <od_pred/image_limits.h>
#include <od_pred/host/image_record.h>
#include <od_pred/host/shipped_image.h>

namespace odp::py_host {
namespace {

// Python arguments become owned C++ values, the image work runs without the GIL, and the results
// become Python objects once it is held again. One image travels as bytes: read on the client,
// predicted into a record plus files, and those files then written below a result folder. Wrongly
// typed bytes or file lists raise TypeError before the work starts.
std::vector<std::uint8_t> bytes_of(py::handle obj, const char* what) {
  if (!py::isinstance<py::bytes>(obj))
    throw py::type_error(fmt::format("{} must be bytes, got {}", what, type_name(obj)));
  // The view points into the Python object's own buffer, so the copy made next is what stays
  // usable once the GIL is released.
  const std::string_view view = py::reinterpret_borrow<py::bytes>(obj);
  return {view.begin(), view.end()};
}

// (path, bytes) pairs from Python; anything else is a TypeError naming the entry.
std::vector<result_file> files_from_py(py::handle obj) {
  // Generators and other iterables are refused, even when empty.
  if (!py::isinstance<py::list>(obj) && !py::isinstance<py::tuple>(obj))
    throw py::type_error(
        fmt::format("result files must be a list of (path, bytes), got {}", type_name(obj)));
  std::vector<result_file> files;
  for (py::handle entry : obj) {
    // The tests run left to right, so length and second item are looked at only on a tuple. A list
    // such as ["a.txt", b"x"] is refused although it has two items.
    if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 2 ||
        !py::isinstance<py::bytes>(entry[py::int_(1)]))
      throw py::type_error(fmt::format("result file entry must be (path, bytes), got {}",
                                       type_name(entry)));
    // The content is copied byte for byte without decoding, so zero bytes and binary images
    // survive.
    files.push_back({file_name_from_py(entry[py::int_(0)], "result file path"),
                     entry[py::int_(1)].cast<std::string>()});
  }
  return files;
}

// Order is kept, and contents become bytes, not str, because they need not be text.
py::list files_to_py(std::vector<result_file>& files) {
  py::list out;
  for (result_file& f : files)
    out.append(py::make_tuple(file_name_to_py(f.path), py::bytes(f.bytes)));
  return out;
}

}  // namespace

void bind_shipped_image(py::module_& m) {
  // Reopens the class bound earlier to add a method to it; without that attribute this lookup
  // throws.
  auto detector = py::reinterpret_borrow<py::class_<od_pred>>(m.attr("od_pred"));
  m.def(
      "read_image_to_ship",
      [](py::handle img_dir_obj, py::handle name_obj) {
        const std::string img_dir = file_name_from_py(img_dir_obj, "img_dir");
        const std::string name = file_name_from_py(name_obj, "name");
        std::vector<std::uint8_t> bytes;
        {
          // No Python object may be touched inside this block; its end retakes the GIL that
          // building the result needs.
          py::gil_scoped_release release;
          bytes = read_image_to_ship(img_dir, name, image_limits_from_environment());
        }
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      py::arg("img_dir"), py::arg("name"),
      "The bytes of img_dir/name to ship to a worker, within the image limits of the "
      "environment; a refused file is logged at error and gives b''. A file that cannot be "
      "read raises RuntimeError naming it.");
  m.def(
      "result_path_problem",
      [](py::handle path) { return result_path_problem(file_name_from_py(path, "path")); },
      py::arg("path"),
      "Why path cannot be a result file's path (relative to the result folder), or None.");
  m.def(
      "write_result_files",
      [](py::handle save_dir_obj, py::handle files_obj) {
        const std::string save_dir = file_name_from_py(save_dir_obj, "save_dir");
        const std::vector<result_file> files = files_from_py(files_obj);
        // Held to the end of the lambda, since nothing Python follows. An exception also retakes
        // the GIL while unwinding, before it is translated.
        py::gil_scoped_release release;
        write_result_files(save_dir, files);
      },
      py::arg("save_dir"), py::arg("files"),
      "Writes the (path, bytes) files below save_dir; a bad path raises ValueError naming it "
      "before anything is written.");
  detector.def(
      "_predict_shipped_image",
      [](od_pred& self, std::size_t index, py::handle name_obj, py::handle img_file_obj,
         py::handle bytes_obj, py::handle own_dir_obj) {
        const std::string name = file_name_from_py(name_obj, "name");
        const std::string img_file = file_name_from_py(img_file_obj, "img_file");
        const std::vector<std::uint8_t> bytes = bytes_of(bytes_obj, "image bytes");
        const std::string own_dir = file_name_from_py(own_dir_obj, "own_files_dir");
        shipped_result r;
        {
          // Python overrides called during the prediction take the GIL themselves for their call.
          py::gil_scoped_release release;
          const std::vector<std::string> keys = sorted_class_names(self._model_index);
          r = predict_shipped_image(self, index, name, img_file, bytes, keys, own_dir);
        }
        // The record is moved into its Python object, while the files' bytes are copied.
        return py::make_tuple(py::cast(std::move(r.record)), files_to_py(r.files));
      },
      py::arg("index"), py::arg("name"), py::arg("img_file"), py::arg("image_bytes"),
      py::arg("own_files_dir") = "",
      "The folder run's unit for one image from its bytes, touching no file system: returns "
      "(image_record, [(path, bytes), ...]), the files relative to _save_dir. Overridden save "
      "operations may write into own_files_dir (which _save_dir then names); its files are "
      "returned too and removed. The network must exist (init_caffe).");
}

}  // namespace odp::py_host
