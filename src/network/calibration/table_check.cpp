/*
 * Compares a calibration table with the run at hand in two stages. first_table_difference looks
 * for a mismatch of origin and reports it as a pair of texts, one for each side.
 * check_calibration_table turns that pair into an exception, and looks for missing blob ranges
 * only once the origin agrees, so a table made for another network is reported as such and not as
 * an incomplete one.
 */
#include "network/calibration/table_check.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/writable_text.h"

namespace odp::calibration {

std::optional<table_difference> first_table_difference(const calibration_table& table,
                                                       const table_expectation& now) {
  if (table.version != table_format_version)
    return table_difference{fmt::format("format version {}", table.version),
                            fmt::format("format version {}", table_format_version)};
  if (table.prototxt_digest != now.prototxt_digest)
    return table_difference{"the network definition (prototxt) " + table.prototxt_digest,
                            "the network definition (prototxt) " + now.prototxt_digest};
  if (table.caffemodel_digest != now.caffemodel_digest)
    return table_difference{"the weights (caffemodel) " + table.caffemodel_digest,
                            "the weights (caffemodel) " + now.caffemodel_digest};
  for (const auto& want : now.options) {
    // Stays "(none)" when the table lacks the option. If the table repeats a name, its last value
    // counts.
    std::string had = "(none)";
    for (const auto& o : table.options)
      if (o.name == want.name) had = o.value;
    // The table holds values as written, with odd bytes escaped.
    const std::string is = escaped_for_log(want.value);
    if (had != is) return table_difference{want.name + " " + had, want.name + " " + is};
  }
  // The loop above follows the run's options only, so an option that just the table has needs this
  // second pass.
  for (const auto& o : table.options) {
    bool known = false;
    for (const auto& want : now.options) known |= want.name == o.name;
    if (!known) return table_difference{o.name + " " + o.value, o.name + " (none)"};
  }
  return std::nullopt;
}

void check_calibration_table(const calibration_table& table, const table_expectation& now,
                             const std::vector<std::string>& blobs, const std::string& file) {
  if (const auto d = first_table_difference(table, now))
    throw std::runtime_error(fmt::format(
        "calibration table '{}' was made for {} but this run has {} (remove the file, or name "
        "another, to calibrate for this run)",
        file, d->table, d->run));
  // The lookup uses the blob's name as it is; only the message escapes it.
  for (const auto& blob : blobs)
    if (table.ranges.find(blob) == table.ranges.end())
      throw std::runtime_error(fmt::format(
          "calibration table '{}' has no range for blob '{}', which an int8 layer reads", file,
          escaped_for_log(blob)));
}

}  // namespace odp::calibration
