// Report files of a folder run and their line formats.
#include "run/reports.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "outputs/output_paths.h"

namespace odp {

// The same text is written to "detail.csv" and compared by load_resume_state, so a change in the
// class names or their order makes an old file unresumable. Keys cat and dog give "name result cat
// dog".
std::string detail_csv_header(const std::vector<std::string>& keys) {
  return fmt::format("name result {}", fmt::join(keys, " "));
}

std::string tm_csv_line(const std::string& name, double tm, double tm_imread, double tm_save,
                        const pred_timings& t) {
  // The twelve fields must stay in the column order of tm_csv_header; t.total stands under "pred",
  // not "total". A time of 1.23456 is written as 1.235, and a resumed run gets its times back at
  // that precision.
  return fmt::format("{} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}",
                     name, tm, tm_imread, tm_save, t.total, t.init, t.resize, t.split, t.detect,
                     t.filter_conf, t.merge, t.scale);
}

std::string class_counts(const det_dict& dets, const std::vector<std::string>& keys) {
  std::vector<std::size_t> counts;
  counts.reserve(keys.size());
  // Walking `keys` rather than `dets` keeps the counts under the header's class columns. With keys
  // cat and dog and a table holding two dog rows only, the result is "0 2".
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

void report_files::file::open(std::string p, const char* mode) {
  // The path is stored before the attempt, so that the error can name it. An earlier handle must
  // be closed by now, because it is overwritten here and not closed.
  path = std::move(p);
  handle = std::fopen(path.c_str(), mode);
  if (!handle)
    throw std::runtime_error(
        fmt::format("report file '{}' cannot be opened: {}", path, std::strerror(errno)));
}

void report_files::file::write_line(const std::string& line) {
  // Writing before open() or after close() is a mistake in the caller's order of calls, hence
  // logic_error; a failing disk gives runtime_error below.
  if (!handle) throw std::logic_error(fmt::format("report file '{}' is not open", path));
  if (std::fwrite(line.data(), 1, line.size(), handle) != line.size() ||
      std::fputc('\n', handle) == EOF || std::fflush(handle) != 0)
    throw std::runtime_error(
        fmt::format("report file '{}' cannot be written: {}", path, std::strerror(errno)));
}

bool report_files::file::close() noexcept {
  if (!handle) return true;
  const bool ok = std::fclose(handle) == 0;
  // Cleared even when fclose failed, since the stream may not be used again after it. A second
  // close(), such as the destructor's after report_files::close(), then does nothing and returns
  // true.
  handle = nullptr;
  return ok;
}

report_files::report_files(const std::string& save_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(save_dir);
  // Should one of these fail, the members already open close themselves.
  summary_.open((dir / summary_report_file).string());
  tm_.open((dir / tm_report_file).string());
  tm_.write_line(tm_csv_header);
  // Only opened here: the class names are not known to this constructor, so write_detail_header
  // has to come before the first write_detail.
  detail_.open((dir / detail_report_file).string());
}

void report_files::file::rewrite_and_append(std::string p, const std::vector<std::string>& lines) {
  const std::string final_path = std::move(p);
  // From here until the last open, `path` is the temporary name, so write errors name the ".tmp"
  // file while the old report stays untouched.
  open(final_path + ".tmp");
  for (const auto& line : lines) write_line(line);
  // Closing comes before the rename because buffered data may fail only at this point; the old
  // file is then still in place.
  if (!close())
    throw std::runtime_error(fmt::format("report file '{}' cannot be written", path));
  std::error_code ec;
  std::filesystem::rename(path, final_path, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("report file '{}' cannot be replaced: {}", final_path, ec.message()));
  // Opened anew under the final name, in append mode so that the kept lines stay and new ones
  // follow them.
  open(final_path, "a");
}

report_files::report_files(const std::string& save_dir, const std::vector<std::string>& keys,
                           const kept_report_lines& kept) {
  namespace fs = std::filesystem;
  const fs::path dir(save_dir);
  summary_.open((dir / summary_report_file).string());
  std::vector<std::string> lines{tm_csv_header};
  lines.insert(lines.end(), kept.tm.begin(), kept.tm.end());
  tm_.rewrite_and_append((dir / tm_report_file).string(), lines);
  // The vector is reused: this assignment drops the "tm.csv" lines before the detail header and
  // its kept lines go in.
  lines = {detail_csv_header(keys)};
  lines.insert(lines.end(), kept.detail.begin(), kept.detail.end());
  detail_.rewrite_and_append((dir / detail_report_file).string(), lines);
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

void report_files::close() {
  std::string failed;
  for (file* f : {&summary_, &detail_, &tm_})
    if (!f->close() && failed.empty()) failed = f->path;
  if (!failed.empty())
    throw std::runtime_error(fmt::format("report file '{}' cannot be closed", failed));
}

}  // namespace odp
