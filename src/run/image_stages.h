#pragma once
// The folder run's unit of work: predict and save one image. Every driver
// (the sequential loop of pred_file, the worker pool of the command-line
// tool, a distributed runner) goes through these steps and hands the
// resulting image record to the ordered writer.
//
// The unit is cut into three stages so that a driver can run them on
// different threads: reading (file bytes and decoding), prediction (the
// network) and saving (encoding the outputs). Run one after the other they
// are exactly the per-image steps of the sequential run, hooks included.
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/image_limits.h>
#include <od_pred/host/image_unit.h>
#include <od_pred/host/image_record.h>
#include <od_pred/image.h>
#include <od_pred/pred_result.h>

namespace odp {

class od_pred;

// One image between the stages.
struct image_work {
  std::size_t index = 0;
  std::string name;      // as listed
  std::string img_file;  // folder joined with the name
  image im_inp;          // empty when the bytes do not decode
  double tm_imread = 0;
  pred_result result;
};

// img_dir joined with name by the platform's path join.
std::string image_file_path(const std::string& img_dir, const std::string& name);

// The file img_dir/name read and decoded as stored within `limits`, timed
// (load_image_file: a refused file is logged and gives an empty image).
image_work read_image_work(const std::string& img_dir, std::size_t index, const std::string& name,
                           const image_limits& limits);

// before_pred_file(img_file), then read_image_work.
image_work read_stage(od_pred& detector, const std::string& img_dir, std::size_t index,
                      const std::string& name, const image_limits& limits);

// An image whose name the reports (or, with a JSON or XML export on, the
// exports) cannot hold (unusable_name_problem) is not predicted: an error
// line names it and the record fails with the reason. Otherwise pred_img,
// then for a successful image after_pred_file (whose changes to
// the table and the image stay in `work`). The record is complete for a
// failed image (failed set, with the reason) and holds the read and
// prediction times otherwise. A network that cannot run on this image
// (image_run_error) fails the image alone, with an error line naming the
// image, its size and the reason; any other error reaches the caller.
image_record predict_stage(od_pred& detector, image_work& work);

// The save step of a successful image: the "SAVE" banner at debug, the
// result word, the outputs the switches turn on; then the save time, the
// total, the class counts of `keys`, the table and the files written go
// into `record`. An output whose name is longer than the file system allows
// (file_name_too_long) fails the image alone: an error line, and `record`
// becomes a failed record.
void save_stage(od_pred& detector, image_work& work, image_record& record,
                const std::vector<std::string>& keys);

// predict_and_save_image, the three stages in order, is in od_pred/host/image_unit.h.

}  // namespace odp
