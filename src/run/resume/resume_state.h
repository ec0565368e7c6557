#pragma once
// What an interrupted folder run left in its result folder, read back so
// that a resumed run skips the images already done.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/host/image_record.h>
#include "run/reports/reports.h"

namespace odp {

// The complete lines of a text file: everything up to its last line end. A
// last line without line end (torn by a killed run) is dropped. Nothing
// when the file does not exist; throws std::runtime_error naming the file
// when it exists but cannot be read.
std::optional<std::vector<std::string>> read_complete_lines(const std::string& path);

struct resume_state {
  std::vector<image_record> done;  // restored records, in listing order
  kept_report_lines kept;          // their lines, in the files' order
};

// Reads "tm.csv" and "detail.csv" of `save_dir`. An image counts as done
// when it is listed in `names`, has a line in both files and
// `outputs_complete` says its output files exist; its first lines are kept
// and it becomes a restored record (index from `names`, times from
// "tm.csv", result word and counts from "detail.csv"). Lines of other
// images, repeated lines and lines that do not parse are left out, so those
// images are predicted again. Missing files mean nothing is done. A header
// that differs from this run's (another model's classes) throws
// std::runtime_error naming the file and both headers.
resume_state load_resume_state(const std::string& save_dir, const std::vector<std::string>& names,
                               const std::vector<std::string>& keys,
                               const std::function<bool(const image_record&)>& outputs_complete);

}  // namespace odp
