/*
 * Turns released records into gallery entries and, at the end of the run, collects the data of the
 * summary. The class list is built once at construction from the detector's index and colour maps.
 * Each record then goes through html_entry_of to the report writer; a restored one first has its
 * result image name worked out again. finish passes on the summary, options, version, date and any
 * evaluation, so it belongs after the last record.
 */
#include "run/sinks/html_sink.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include <od_pred/od_pred.h>
#include <od_pred/version.h>

#include "outputs/html/html_eval.h"
#include "outputs/output_paths.h"
#include "outputs/html/thumbnail.h"
#include "run/save/output_selection.h"
#include "run/save/save_step.h"

namespace odp {
namespace {

// Keeps the order of `keys`; a class missing from the index or colour map keeps the html_class
// default for that field.
std::vector<html_class> report_classes(const od_pred& detector,
                                       const std::vector<std::string>& keys) {
  std::vector<html_class> out;
  for (const std::string& name : keys) {
    html_class c;
    c.name = name;
    if (auto it = detector._model_index.find(name); it != detector._model_index.end())
      c.index = it->second;
    if (auto it = detector._model_color.find(name); it != detector._model_color.end())
      c.color = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  // Searching backwards from position 0 can only match at the start, so the rest of the string is
  // not scanned.
  return s.rfind(prefix, 0) == 0;
}

// The error code overload makes a missing or unreachable file count as absent instead of throwing.
bool exists_below(const std::string& save_dir, const std::string& relative) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(save_dir) / relative, ec);
}

std::string local_date() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The text takes 19 characters and a NUL for a four-digit year, which fits the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

html_entry html_entry_of(const image_record& r, const std::string& save_dir,
                         const std::string& restored_result_image) {
  html_entry e;
  e.name = r.name;
  e.failed = r.failed;
  e.failure_reason = r.failure;
  // A failed entry carries only its name, the flag and the reason; the other fields keep their
  // defaults.
  if (r.failed) return e;
  e.result_text = r.result_text;
  e.counts.assign(r.det_stat.begin(), r.det_stat.end());
  e.tm_pred = r.tm_result.total;
  if (r.restored) {
    const std::string thumb = thumbnail_path(r.name);
    const std::string result_image =
        images_folder(drawn_kind::result, "") + "/" + restored_result_image;
    if (exists_below(save_dir, thumb)) e.thumbnail = thumb;
    // An empty name means that no result image is expected, so the folder path alone is never
    // looked up.
    if (!restored_result_image.empty() && exists_below(save_dir, result_image))
      e.result_image = result_image;
    return e;
  }
  for (const std::string& f : r.files) {
    // The slash after the folder name matters: "images_pred_x/a.jpg" does not count as lying in
    // "images_pred/". If several files match, the last one is used.
    if (starts_with(f, std::string(thumbnail_dir) + "/")) e.thumbnail = f;
    if (starts_with(f, images_folder(drawn_kind::result, "") + "/")) e.result_image = f;
  }
  return e;
}

html_sink::html_sink(od_pred& detector, const std::vector<std::string>& keys)
    : detector_(detector), writer_(detector._save_dir, report_classes(detector, keys)) {}

void html_sink::take(const image_record& r) {
  // An image of an earlier run lists no files: its result image has the
  // prefix hook's name for its result word (the hook sees an empty table
  // and image, as when the resumed run checked its outputs).
  std::string restored_name;
  if (r.restored) {
    const auto outputs = selected_outputs(detector_);
    if (makes_output(outputs, output_op::pred_img))
      restored_name = drawn_image_name(detector_, outputs, det_dict{}, image{}, r.result_text,
                                       r.name, false);
  }
  writer_.add(html_entry_of(r, detector_._save_dir, restored_name));
}

void html_sink::finish(const std::vector<std::string>& summary_lines,
                       const eval_result* evaluation) {
  html_summary s;
  s.summary_lines = summary_lines;
  for (const auto& [name, value] : detector_._args.fields())
    s.options_text += fmt::format("{}={}\n", name, option_text(value));
  // An option without a value is listed by its name alone, without a trailing space.
  for (const auto& [name, value] : detector_._exports.host_options)
    s.host_options_text += value.empty() ? name + "\n" : fmt::format("{} {}\n", name, value);
  s.model_file = detector_._exports.model_file;
  s.tool_version = fmt::format("od_pred {}", version);
  s.date = local_date();
  // Without an evaluation the section's text stays at its default.
  if (evaluation)
    s.evaluation_html =
        evaluation_section_html(*evaluation, eval_text(*evaluation, detector_._exports.eval_dir));
  writer_.finish(s);
}

// The null result stands for a report that is switched off, so callers test the pointer before
// use.
std::unique_ptr<html_sink> make_html_sink(od_pred& detector, const std::vector<std::string>& keys) {
  if (!detector._exports.html) return nullptr;
  return std::make_unique<html_sink>(detector, keys);
}

}  // namespace odp
