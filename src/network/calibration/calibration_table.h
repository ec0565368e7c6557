#pragma once
// The int8 calibration table: the range of every blob the int8 layers read,
// with what the ranges were made from (the network files' fingerprints, the
// options that shape the network's input, the rule, the images), so that a
// table is only used for the network and the input it describes.
//
// Its text is YAML, written and read by yaml-cpp: small, readable and
// editable by hand, its parser a library's that reports the line of a
// fault. The keys come in a fixed order, the ranges sorted by blob name,
// each number in the shortest form that reads back to the same float, so
// the same table gives the same bytes. The last key, `complete`, tells a
// file cut short from a whole one.
#include <map>
#include <string>
#include <vector>

#include "network/calibration/range_rule.h"

namespace odp::calibration {

inline constexpr int table_format_version = 1;

// One option that shapes the blobs (region of interest, resize, grey,
// tiling), with its value as text.
struct table_setting {
  std::string name, value;
  bool operator==(const table_setting& o) const { return name == o.name && value == o.value; }
};

struct calibration_table {
  int version = table_format_version;
  // The network files' fingerprints: "<bytes> bytes, xxh3_64 <16 hex digits>".
  std::string prototxt_digest, caffemodel_digest;
  std::vector<table_setting> options;  // in the order they are checked
  range_rule rule;
  std::vector<std::string> images;  // the names calibrated on, in order
  std::map<std::string, float> ranges;  // blob name -> range (finite, above 0)
  bool operator==(const calibration_table& o) const {
    return version == o.version && prototxt_digest == o.prototxt_digest &&
           caffemodel_digest == o.caffemodel_digest && options == o.options && rule == o.rule &&
           images == o.images && ranges == o.ranges;
  }
};

// The table's text. Throws std::invalid_argument naming a blob whose name
// is not UTF-8 text without control characters or whose range is not
// finite and above 0. Image names are written with such bytes escaped
// (\xNN), as the log shows them.
std::string calibration_table_text(const calibration_table& table);

// The table of a text; throws std::runtime_error "calibration table
// '<file>': line <n>: <problem>" for text that is no table: not YAML, a
// field missing, unknown, given twice or of the wrong kind, another format
// version, a range that is not a finite number above 0, no `complete`.
calibration_table parse_calibration_table(const std::string& text, const std::string& file);

}  // namespace odp::calibration
