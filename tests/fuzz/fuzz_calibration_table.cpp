// The calibration table reader on any text. Every outcome other than a
// table or a std::runtime_error naming the file is a fault; a table read
// is written again and must read back equal.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/calibration/calibration_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  odp::calibration::calibration_table table;
  try {
    table = odp::calibration::parse_calibration_table(text, "fuzz.yaml");
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("calibration table 'fuzz.yaml'") == std::string::npos)
      __builtin_trap();
    return 0;
  }
  std::string again;
  try {
    again = odp::calibration::calibration_table_text(table);
  } catch (const std::invalid_argument&) {
    return 0;  // a blob name the writer refuses (control characters, not UTF-8)
  }
  // Option values and image names come back escaped; the ranges exactly.
  if (odp::calibration::parse_calibration_table(again, "fuzz.yaml").ranges != table.ranges)
    __builtin_trap();
  return 0;
}
