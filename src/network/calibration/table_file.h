#pragma once
// Reading and writing a calibration table file.
#include <cstdint>
#include <filesystem>

#include "network/calibration/calibration_table.h"

namespace odp::calibration {

// The largest table read: 16 MiB (a table holds a line per blob).
inline constexpr std::uint64_t max_table_bytes = std::uint64_t{16} << 20;

// The table in `file`; throws std::runtime_error naming the file when it
// is no regular file, too large, unreadable or no table
// (parse_calibration_table).
calibration_table read_calibration_table(const std::filesystem::path& file);

// Writes `table` to `file` through a temporary file in its folder renamed
// into place, so that a reader never sees half a table; throws
// std::runtime_error naming the file when it cannot be written.
void write_calibration_table(const std::filesystem::path& file, const calibration_table& table);

}  // namespace odp::calibration
