#pragma once
// The three report files of a folder run ("summary.txt", "tm.csv",
// "detail.csv") and the lines that go into them. Fields are separated by
// single spaces; every line is flushed as it is written, so a run that ends
// with an error leaves all lines written so far on disk.
#include <string>
#include <vector>

#include <od_pred/det.h>
#include <od_pred/pred_result.h>
#include <od_pred/class_maps.h>
#include <od_pred/host/image_record.h>

#include "common/written_file.h"

namespace odp {

// Header of "tm.csv".
inline constexpr const char* tm_csv_header =
    "name total read save pred init resize split detect filter_conf merge scale";

// "name result " followed by the class names joined by single spaces.
std::string detail_csv_header(const std::vector<std::string>& keys);

// One "tm.csv" line (without line end): the name, then the total, read,
// save and the eight prediction timings, each with three decimals.
std::string tm_csv_line(const std::string& name, double tm, double tm_imread, double tm_save,
                        const pred_timings& t);

// The row count of each class of `keys` in `dets` ("0" for a class without
// an entry), joined by single spaces. Entries of other classes are ignored.
std::string class_counts(const det_dict& dets, const std::vector<std::string>& keys);

// One "detail.csv" line (without line end): name, result word, counts.
std::string detail_csv_line(const std::string& name, const std::string& result_text,
                            const std::string& counts);

// The report files of one run, open from construction until close() or
// destruction. Construction opens, replacing existing files, "summary.txt",
// then "tm.csv" (whose header is written at once), then "detail.csv". Each
// is a new file (written_file) renamed to its name, so a link or special
// file of that name is replaced, never written through. Every failure to
// open or write throws std::runtime_error naming the file.
// Lines of an earlier run's "tm.csv" and "detail.csv" (headers left out)
// that a resumed run keeps.
struct kept_report_lines {
  std::vector<std::string> tm, detail;
};

class report_files {
 public:
  explicit report_files(const std::string& save_dir);
  // Continues an earlier run's files: "summary.txt" is emptied as usual;
  // "tm.csv" and "detail.csv" are rewritten with their headers and the kept
  // lines (through a temporary file renamed over the old one, so a kill
  // leaves either version), then opened to append. The detail header is
  // written here, not by write_detail_header.
  report_files(const std::string& save_dir, const std::vector<std::string>& keys,
               const kept_report_lines& kept);
  ~report_files();  // closes whatever is still open, errors ignored
  report_files(const report_files&) = delete;
  report_files& operator=(const report_files&) = delete;

  void write_detail_header(const std::vector<std::string>& keys);
  void write_tm(const std::string& line);
  void write_detail(const std::string& line);
  void write_summary(const std::string& line);

  // Throws std::runtime_error naming the result folder when a report file
  // open for writing is no longer the file its name in the result folder
  // names (the folder deleted, replaced or moved, a report file removed).
  void check_in_place() const;

  // Closes "summary.txt", "detail.csv" and "tm.csv", in this order.
  void close();

 private:
  struct file {
    std::string path;
    written_file out;
    // A new, empty file named `p`.
    void open(std::string p);
    // A new file named `p` holding `lines`, open to append more.
    void open_with(std::string p, const std::vector<std::string>& lines);
    void write_line(const std::string& line);
    // Returns false when the close failed.
    bool close() noexcept;
  };
  std::string dir_;
  // Declared in reverse closing order, so that destruction after an error
  // closes them in the same order as close().
  file tm_, detail_, summary_;
};

}  // namespace odp
