#pragma once
// The HTML report as a sink of the folder run's ordered writer: each
// released record becomes a gallery entry (in listing order, whatever the
// driver), and the pages are written once the run's summary is known.
#include <memory>
#include <string>
#include <vector>

#include "run/sinks/ordered_writer.h"
#include "outputs/exports/evaluation.h"
#include "outputs/html/html_report.h"

namespace odp {

class od_pred;

class html_sink : public record_sink {
 public:
  // The report of `detector`'s run, in its _save_dir, with the classes of
  // `keys` (the sorted class list) in their model colours.
  html_sink(od_pred& detector, const std::vector<std::string>& keys);

  void take(const image_record& r) override;

  // Writes the pages with the run's summary lines, options, model file,
  // version, the current date and, when given, the evaluation's section.
  void finish(const std::vector<std::string>& summary_lines,
              const eval_result* evaluation = nullptr);

 private:
  od_pred& detector_;
  html_report_writer writer_;
};

// The gallery entry of a record: its thumbnail and result image from the
// files it lists. A record restored from an earlier run lists none: its
// thumbnail is the one of its name and its result image
// images_pred/`restored_result_image`, where they exist below `save_dir`.
html_entry html_entry_of(const image_record& r, const std::string& save_dir,
                         const std::string& restored_result_image);

// The report's sink when the detector's _exports.html is on, else nothing.
std::unique_ptr<html_sink> make_html_sink(od_pred& detector, const std::vector<std::string>& keys);

}  // namespace odp
