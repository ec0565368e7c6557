#pragma once
// Where each output operation puts its files, relative to the result
// folder: the names the folder run records for an image and checks when it
// resumes.
#include <string>
#include <vector>

namespace odp {

// The files a folder run keeps directly in its result folder: "summary.txt",
// "tm.csv", "detail.csv" (the report files), "report.html" (the HTML report)
// and run_record_file.
std::vector<const char*> run_file_names();

// The record of what decides a run's results, which a resumed run compares.
inline constexpr const char* run_record_file = "run_record.json";

// images_pred<suffix>/<im_name>, and with `save_data` first
// data_pred<suffix>/<im_name without extension>.csv.
std::vector<std::string> pred_image_paths(const std::string& im_name,
                                          const std::string& dir_suffix, bool save_data);

// images_mark<suffix>/<im_name>, and with `save_data` first
// data_mask<suffix>/<im_name without extension>.csv.
std::vector<std::string> mark_image_paths(const std::string& im_name,
                                          const std::string& dir_suffix, bool save_data);

// dataset<suffix>/Annotations/<basename>.xml and
// dataset<suffix>/JPEGImages/<basename>.jpg.
std::vector<std::string> label_file_paths(const std::string& im_name,
                                          const std::string& dir_suffix);

}  // namespace odp
