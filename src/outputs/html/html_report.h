#pragma once
// The HTML report of a folder run: "report.html" in the result folder (the
// summary, two inline SVG plots and the gallery of the first page) and
// report_files/page_N.html for the further gallery pages. The pages need no
// server, network, external script or font; they open from the file system.
//
// Memory stays bounded however many images a run has: each gallery item is
// written to its page's fragment file (a temporary in report_files/) as it comes,
// and only small aggregates (counts and the prediction times) are kept. The
// pages are assembled from the fragments by finish(), each written under a
// temporary name and renamed (write_file_replacing).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <od_pred/image.h>

#include "common/written_file.h"

namespace odp {

// Result word the report gives an image whose prediction failed.
inline constexpr const char* html_failed_result = "Failed";

// One class of the report, in the order of the count columns.
struct html_class {
  std::string name;
  std::int64_t index = 0;
  bgr_color color{255, 0, 0};  // blue, green, red, as the model gives it
};

// One image of the run, handed over in listing order.
struct html_entry {
  std::string name;         // file name as listed
  std::string result_text;  // "Found", "None" or a hook's word; unused when failed
  bool failed = false;
  std::string failure_reason;
  std::vector<std::size_t> counts;  // detections per class, in the classes' order
                                    // (empty allowed for a failed image)
  double tm_pred = 0;               // prediction time in seconds (successful images)
  std::string thumbnail;     // path relative to the result folder, '/'-separated; "" for none
  std::string result_image;  // likewise, e.g. "images_pred/Found_x.jpg"; "" for none
};

// What the summary shows beside the figures counted from the entries.
struct html_summary {
  std::vector<std::string> summary_lines;  // the lines of "summary.txt"
  std::string options_text;                // the run's options, one per line
  std::string model_file;
  std::string tool_version;
  std::string date;
  // Further HTML of the summary, after the options (the evaluation's
  // section); empty for none.
  std::string evaluation_html;
  // The host's own options as given, one per line; empty for none.
  std::string host_options_text;
};

class html_report_writer {
 public:
  // Creates report_files/ below `result_dir` (which must exist). Throws
  // std::invalid_argument for a page size of 0, std::runtime_error naming
  // the folder when it cannot be created.
  html_report_writer(std::filesystem::path result_dir, std::vector<html_class> classes,
                     std::size_t page_size = 500);
  // Closes the open fragment; an unfinished report leaves no page and no
  // fragment behind. Errors are ignored here.
  ~html_report_writer();
  html_report_writer(const html_report_writer&) = delete;
  html_report_writer& operator=(const html_report_writer&) = delete;

  // Adds the next image. Throws std::invalid_argument naming the image when
  // its counts do not match the classes or a path is absolute, and
  // std::runtime_error naming the fragment file when it cannot be written.
  void add(const html_entry& entry);

  // Writes every page, removes the fragments and pages left by an earlier
  // run with more pages. Throws std::runtime_error naming the file that
  // cannot be written or renamed. Nothing may be added afterwards.
  void finish(const html_summary& summary);

  // Number of pages the images added so far fill (at least 1).
  std::size_t page_count() const;

 private:
  std::filesystem::path page_path(std::size_t page) const;
  std::filesystem::path fragment_path(std::size_t page) const;
  void close_fragment();
  void write_page(std::size_t page, std::size_t pages, const html_summary& summary);
  std::string summary_html(const html_summary& summary) const;
  // Found, None and Failed always; other result words in order of appearance.
  std::vector<std::string> result_words() const;
  void remove_fragments() noexcept;

  std::filesystem::path result_dir_;
  std::filesystem::path files_dir_;
  std::vector<html_class> classes_;
  std::size_t page_size_;

  std::size_t images_ = 0;
  std::vector<double> times_;                 // prediction times of successful images
  std::vector<std::size_t> class_detections_;  // per class: detections over the run
  std::vector<std::size_t> class_images_;      // per class: images with at least one
  std::vector<std::string> result_order_;      // result words in order of appearance
  std::map<std::string, std::size_t> result_counts_;

  written_file fragment_;          // the open page's items, under a temporary name
  std::vector<std::filesystem::path> fragments_;  // per page from 1: its items' file
  std::size_t fragment_page_ = 0;  // page the open fragment belongs to; 0 for none
  bool finished_ = false;
};

}  // namespace odp
