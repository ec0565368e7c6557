/*
 * Finds the score columns no model class maps to, describes them as compact runs and logs the
 * result. Each step feeds the next: columns_left_out gives ascending columns, column_runs shortens
 * them, classes_left_out_warning builds the text, and an empty text means there is nothing to log.
 */
#include "network/classes_left_out.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include <od_pred/log.h>

namespace odp {

std::vector<int> columns_left_out(const class_index_map& model_index, int num_classes) {
  // A set, so classes sharing a column count once.
  std::set<std::int64_t> listed;
  for (const auto& entry : model_index) listed.insert(entry.second);
  std::vector<int> out;
  for (int c = 1; c < num_classes; ++c)
    if (!listed.count(c)) out.push_back(c);
  return out;
}

std::string column_runs(const std::vector<int>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size();) {
    // Extends j to the end of the run starting at i. For 2, 5, 6, 7, 9 the passes give "2", "5..7"
    // and "9".
    std::size_t j = i;
    while (j + 1 < columns.size() && columns[j + 1] == columns[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? fmt::format("{}", columns[i]) : fmt::format("{}..{}", columns[i], columns[j]);
    i = j + 1;
  }
  return out;
}

std::string classes_left_out_warning(const class_index_map& model_index, int num_classes,
                                     const std::string& prototxt, const std::string& model_file) {
  const std::vector<int> left_out = columns_left_out(model_index, num_classes);
  if (left_out.empty()) return {};
  const int network_classes = num_classes - 1;
  // Counts covered columns, not model entries: with 21 columns and 3 left out, 20 - 3 = 17.
  const int listed = network_classes - static_cast<int>(left_out.size());
  return fmt::format(
      "{} lists {} of the {} classes of network '{}' (score columns 1..{}, 0 the background) and leaves "
      "out {} {}: their detections are not reported",
      model_file.empty() ? std::string("the model configuration") : fmt::format("model file '{}'", model_file),
      listed, network_classes, prototxt, network_classes, left_out.size() == 1 ? "column" : "columns",
      column_runs(left_out));
}

void warn_of_classes_left_out(const class_index_map& model_index, int num_classes,
                              const std::string& prototxt, const std::string& model_file) {
  const std::string text = classes_left_out_warning(model_index, num_classes, prototxt, model_file);
  if (text.empty()) return;
  static std::mutex mutex;
  static std::set<std::string> given;
  {
    // Guards the shared set only; the lock is released before logging.
    const std::lock_guard<std::mutex> lock(mutex);
    if (!given.insert(text).second) return;
  }
  log::warning("{}", text);
}

}  // namespace odp
