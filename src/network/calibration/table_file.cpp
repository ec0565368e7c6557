/*
 * Moves calibration tables between disk and memory, leaving the format to the parser and the text
 * builder.
 */
#include "network/calibration/table_file.h"

#include "common/input_file.h"
#include "common/written_file.h"

namespace odp::calibration {

calibration_table read_calibration_table(const std::filesystem::path& file) {
  const std::string text = read_input_file(file, "calibration table", max_table_bytes);
  return parse_calibration_table(text, file.string());
}

void write_calibration_table(const std::filesystem::path& file, const calibration_table& table) {
  // Built before written_file exists, so a failure here leaves the target untouched.
  const std::string text = calibration_table_text(table);
  written_file out = written_file::for_target(file, "calibration table");
  out.write(text);
  out.commit(file);
}

}  // namespace odp::calibration
