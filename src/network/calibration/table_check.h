#pragma once
// Whether a calibration table belongs to this run: made with the same
// network files and the same options that shape the blobs, and holding a
// range for every blob the int8 layers read.
#include <optional>
#include <string>
#include <vector>

#include "network/calibration/calibration_table.h"

namespace odp::calibration {

// What this run would write into a table of its own.
struct table_expectation {
  std::string prototxt_digest, caffemodel_digest;
  std::vector<table_setting> options;
};

// The first difference, as "<what> <table's value>" and "<what> <run's
// value>", or nothing. Checked in the order: format version, the
// definition, the weights, then the options in the order of `now` (an
// option the table lacks shows as "(none)").
struct table_difference {
  std::string table, run;
};
std::optional<table_difference> first_table_difference(const calibration_table& table,
                                                       const table_expectation& now);

// Throws std::runtime_error "calibration table '<file>' was made for <...>
// but this run has <...>" at the first difference, and "calibration table
// '<file>' has no range for blob '<blob>'" for a blob of `blobs` (those the
// int8 layers read) the table lacks.
void check_calibration_table(const calibration_table& table, const table_expectation& now,
                             const std::vector<std::string>& blobs, const std::string& file);

}  // namespace odp::calibration
