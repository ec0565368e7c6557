#pragma once
// Detection rows and detection tables.
//
// A row is five 32-bit floats in this order: x1, y1 (top-left), x2, y2
// (bottom-right) in pixels, then the score. A table maps a class name to
// the rows of that class, in order. std::map gives one deterministic
// iteration order (by class name); no operation gives that order a meaning.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <od_pred/ordered_map.h>

namespace odp {

using det = std::array<float, 5>;
using det_rows = std::vector<det>;
using det_dict = std::map<std::string, det_rows>;

// Outcome of merging two rows: both rows unchanged when they did not merge,
// otherwise the merged row in exactly one place and nothing in the other.
using det_pair = std::pair<std::optional<det>, std::optional<det>>;

// Two row lists handed back together by the cross-list merge.
using det_rows_pair = std::pair<det_rows, det_rows>;

// Class name -> new class name, in the order the mapping was built.
using class_rename_map = ordered_map<std::string, std::string>;

// A box as whole pixel values: x1, y1, x2, y2.
using bbox_i = std::array<int, 4>;

// Readable positions of a row's values.
enum det_field : std::size_t { X1 = 0, Y1 = 1, X2 = 2, Y2 = 3, SCORE = 4 };

// Number of rows over all classes of a table.
std::size_t total_rows(const det_dict& table);

// A readable dump of a table ("{class: [[x1, y1, x2, y2, score], ...], ...}")
// or of one row list, for debug logging.
std::string dump(const det_dict& table);
std::string dump(const det_rows& rows);

}  // namespace odp
