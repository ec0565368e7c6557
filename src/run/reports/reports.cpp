// Report files of a folder run and their line formats.
#include "run/reports/reports.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "outputs/output_paths.h"

namespace odp {

// Builds the space-separated lines of a folder run's reports and keeps the three files open while
// they fill. The free functions only make text; report_files adds the line end and passes the line
// to a written_file. One constructor starts fresh files and leaves the detail header to
// write_detail_header, the other puts both headers and the kept lines in place itself. After that
// the write methods append, until close() reports a failed close or the destructor ignores it.
std::string detail_csv_header(const std::vector<std::string>& keys) {
  return fmt::format("name result {}", fmt::join(keys, " "));
}

// The twelve fields must stay in the column order of tm_csv_header: `tm` stands under "total",
// while t.total stands under "pred". A column added here needs its name added at the same place
// there.
std::string tm_csv_line(const std::string& name, double tm, double tm_imread, double tm_save,
                        const pred_timings& t) {
  return fmt::format("{} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}",
                     name, tm, tm_imread, tm_save, t.total, t.init, t.resize, t.split, t.detect,
                     t.filter_conf, t.merge, t.scale);
}

// Counts come out in the order of `keys`, which lines them up with the columns of
// detail_csv_header. With keys car and dog and a table of three car rows, the text is "3 0".
std::string class_counts(const det_dict& dets, const std::vector<std::string>& keys) {
  std::vector<std::size_t> counts;
  counts.reserve(keys.size());
  for (const auto& key : keys) {
    auto it = dets.find(key);
    counts.push_back(it == dets.end() ? 0 : it->second.size());
  }
  return fmt::format("{}", fmt::join(counts, " "));
}

std::string detail_csv_line(const std::string& name, const std::string& result_text,
                            const std::string& counts) {
  return fmt::format("{} {} {}", name, result_text, counts);
}

// ---- report_files

void report_files::file::open(std::string p) {
  path = std::move(p);
  out = written_file::replacing(path, "report file");
}

void report_files::file::open_with(std::string p, const std::vector<std::string>& lines) {
  path = std::move(p);
  // Written under a temporary name first, so a kill leaves either version.
  out = written_file::for_target(path, "report file");
  for (const auto& line : lines) write_line(line);
  out.commit_open(path);
}

void report_files::file::write_line(const std::string& line) {
  if (!out.is_open()) throw std::logic_error(fmt::format("report file '{}' is not open", path));
  // Text and line end go out in one write, since a resumed run drops a last line that has no line
  // end.
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  out.write(text);
}

// A file that is not open counts as closed without error, so the destructor can follow close().
bool report_files::file::close() noexcept {
  if (!out.is_open()) return true;
  try {
    out.close();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

report_files::report_files(const std::string& save_dir) : dir_(save_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(save_dir);
  // Should one of these fail, the members already open close themselves.
  summary_.open((dir / summary_report_file).string());
  tm_.open((dir / tm_report_file).string());
  tm_.write_line(tm_csv_header);
  detail_.open((dir / detail_report_file).string());
}

report_files::report_files(const std::string& save_dir, const std::vector<std::string>& keys,
                           const kept_report_lines& kept)
    : dir_(save_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(save_dir);
  summary_.open((dir / summary_report_file).string());
  std::vector<std::string> lines{tm_csv_header};
  lines.insert(lines.end(), kept.tm.begin(), kept.tm.end());
  tm_.open_with((dir / tm_report_file).string(), lines);
  // The assignment replaces the "tm.csv" lines, so the vector starts again with the detail header
  // alone.
  lines = {detail_csv_header(keys)};
  lines.insert(lines.end(), kept.detail.begin(), kept.detail.end());
  detail_.open_with((dir / detail_report_file).string(), lines);
}

report_files::~report_files() {
  summary_.close();
  detail_.close();
  tm_.close();
}

void report_files::write_detail_header(const std::vector<std::string>& keys) {
  detail_.write_line(detail_csv_header(keys));
}
void report_files::write_tm(const std::string& line) { tm_.write_line(line); }
void report_files::write_detail(const std::string& line) { detail_.write_line(line); }
void report_files::write_summary(const std::string& line) { summary_.write_line(line); }

void report_files::check_in_place() const {
  // Files already closed are passed over; the first open one out of place is the one named.
  for (const file* f : {&summary_, &tm_, &detail_})
    if (f->out.is_open() && !f->out.in_place())
      throw std::runtime_error(fmt::format(
          "the result folder '{}' was deleted or replaced during the run: report file '{}' "
          "is no longer in it",
          dir_, f->path));
}

void report_files::close() {
  std::string failed;
  // f->close() stands first in the condition, so the remaining files are still closed after a
  // failure. Only the first failing path is kept for the error.
  for (file* f : {&summary_, &detail_, &tm_})
    if (!f->close() && failed.empty()) failed = f->path;
  if (!failed.empty())
    throw std::runtime_error(fmt::format("report file '{}' cannot be closed", failed));
}

}  // namespace odp
