// Reading an interrupted run's report files back.
#include "run/resume/resume_state.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/input_file.h"
#include "outputs/output_paths.h"

namespace odp {

// Works out which images an interrupted run finished, from its "tm.csv" and "detail.csv". Both
// files are cut into complete lines, checked against the header this run would write, and parsed.
// An image counts as done when both files have a line for it and outputs_complete agrees. The
// result holds the records of those images and the lines to keep, in the form report_files takes
// to continue the files.
std::optional<std::vector<std::string>> read_complete_lines(const std::string& path) {
  const std::optional<std::string> read = read_input_file_if_present(path, "report file");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The text "a\nb\nc" gives the lines a and b; c has no line end and is dropped.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;  // what follows the last line end is torn
}

namespace {

// The lines after a header that must equal `header`; none for a missing
// or empty file.
std::vector<std::string> body_of(const std::string& path, const std::string& header) {
  // An empty file is treated like a missing one, so a run stopped before its header was complete
  // can still be resumed. Another header means other columns, for example other classes, and
  // throws.
  auto lines = read_complete_lines(path);
  if (!lines || lines->empty()) return {};
  if (lines->front() != header)
    throw std::runtime_error(fmt::format(
        "cannot resume: report file '{}' begins with '{}', but this run writes '{}'", path,
        lines->front(), header));
  lines->erase(lines->begin());
  return std::move(*lines);
}

}  // namespace

resume_state load_resume_state(const std::string& save_dir, const std::vector<std::string>& names,
                               const std::vector<std::string>& keys,
                               const std::function<bool(const image_record&)>& outputs_complete) {
  namespace fs = std::filesystem;
  const fs::path dir(save_dir);
  const auto tm_lines = body_of((dir / tm_report_file).string(), tm_csv_header);
  const auto detail_lines = body_of((dir / detail_report_file).string(), detail_csv_header(keys));

  std::map<std::string, std::size_t> index;
  // emplace keeps the first position of a name that is listed twice.
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);

  // First parsed line of each listed image, per file.
  std::map<std::string, std::pair<image_record, std::string>> tm_of, detail_of;
  for (const auto& line : tm_lines)
    if (auto r = parse_tm_csv_line(line); r && index.count(r->name)) {
      // The name is copied first, because the record that holds it is moved away in the next
      // statement.
      const std::string name = r->name;
      tm_of.emplace(name, std::make_pair(std::move(*r), line));
    }
  for (const auto& line : detail_lines)
    if (auto r = parse_detail_csv_line(line, keys.size()); r && index.count(r->name)) {
      const std::string name = r->name;
      detail_of.emplace(name, std::make_pair(std::move(*r), line));
    }

  // Keyed by position in the listing, so the records come out in listing order, whatever the order
  // of the lines.
  std::map<std::size_t, image_record> done;
  for (auto& [name, tm] : tm_of) {
    auto d = detail_of.find(name);
    if (d == detail_of.end()) continue;
    image_record r = tm.first;
    r.index = index.at(name);
    r.restored = true;
    r.result_text = d->second.first.result_text;
    r.det_stat = d->second.first.det_stat;
    // Asked last, when the record already has its position and the result and counts from the
    // detail line.
    if (!outputs_complete(r)) continue;
    done.emplace(r.index, std::move(r));
  }

  resume_state st;
  // A second pass picks the lines in file order, one per done image and file. If a has lines in
  // both files but b only in "tm.csv", b's line is dropped, so predicting b again does not leave
  // two lines for it.
  std::set<std::string> kept_tm, kept_detail;
  for (const auto& line : tm_lines)
    if (auto r = parse_tm_csv_line(line); r && index.count(r->name) &&
                                          done.count(index.at(r->name)) &&
                                          kept_tm.insert(r->name).second)
      st.kept.tm.push_back(line);
  for (const auto& line : detail_lines)
    if (auto r = parse_detail_csv_line(line, keys.size());
        r && index.count(r->name) && done.count(index.at(r->name)) &&
        kept_detail.insert(r->name).second)
      st.kept.detail.push_back(line);
  for (auto& [i, r] : done) st.done.push_back(std::move(r));
  return st;
}

}  // namespace odp
