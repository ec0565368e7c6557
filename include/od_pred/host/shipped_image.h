#pragma once
// A folder run whose hosts share no storage: the client reads each image and
// ships its bytes; a worker predicts it without touching any file system and
// gives back everything the image contributes (its record, from which the
// client's sinks make the report lines and export rows, and every output
// file as bytes); the client writes the files into its result folder and
// hands the record to its folder_run_session.
//
//   client:  bytes = read_image_to_ship(img_dir, name, limits)
//   worker:  shipped_result r = predict_shipped_image(det, index, name, img_file, bytes, keys, own_dir)
//   client:  write_result_files(save_dir, r.files); session.submit(r.record)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/image_limits.h>
#include <od_pred/host/image_record.h>

namespace odp {

class od_pred;

// One output file of an image: its path relative to the result folder
// ("/"-separated, no "." or ".." components) and its whole content.
struct result_file {
  std::string path;
  std::string bytes;
};

struct shipped_result {
  image_record record;
  std::vector<result_file> files;
};

// The bytes of img_dir/name as a folder run reads them: a file refused for
// its kind or size, or whose header is above the pixel limit, is logged at
// error naming it and why (as od_pred's run does) and gives no bytes, which
// the worker takes for an image that does not decode. A file that cannot
// be read at all throws std::runtime_error naming it.
std::vector<std::uint8_t> read_image_to_ship(const std::string& img_dir, const std::string& name,
                                             const image_limits& limits);

// The folder run's unit for one image from its bytes: before_pred_file(img_file),
// decoding, pred_img, after_pred_file, the result word and the outputs the
// switches turn on, as predict_and_save_image does; `keys` are the count
// columns. The outputs made through the library's writers are kept in
// memory (paths relative to the detector's _save_dir). `own_files_dir`,
// when not empty, is a private folder the detector's _save_dir names, in
// which overridden save operations may write files themselves: the files
// found there afterwards are read into the result too and removed. The
// network must exist (init_caffe).
shipped_result predict_shipped_image(od_pred& detector, std::size_t index, const std::string& name,
                                     const std::string& img_file,
                                     const std::vector<std::uint8_t>& bytes,
                                     const std::vector<std::string>& keys,
                                     const std::string& own_files_dir);

// Why `path` cannot be a result file's path (empty, absolute, a "." or ".."
// component, an empty component, a NUL byte), or nothing when it can.
std::optional<std::string> result_path_problem(const std::string& path);

// Writes every file below `save_dir` (its folders made as the outputs make
// them, each file replacing what had its name). Every path is checked
// first: a bad one throws std::invalid_argument naming it, and nothing is
// written. A write failure throws std::runtime_error naming the file.
void write_result_files(const std::string& save_dir, const std::vector<result_file>& files);

}  // namespace odp
