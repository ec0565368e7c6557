#pragma once
// Detection rows and detection tables.
//
// A row is five 32-bit floats in this order: x1, y1 (top-left), x2, y2
// (bottom-right) in pixels, then the score. A table maps a class name to
// the rows of that class, in order. std::map gives one deterministic
// iteration order (by class name); no operation gives that order a meaning.
#include <array>
#include <map>
#include <string>
#include <vector>

namespace odp {

using det = std::array<float, 5>;
using det_rows = std::vector<det>;
using det_dict = std::map<std::string, det_rows>;

// Readable positions of a row's values.
enum det_field : std::size_t { X1 = 0, Y1 = 1, X2 = 2, Y2 = 3, SCORE = 4 };

// Number of rows over all classes of a table.
std::size_t total_rows(const det_dict& table);

// A readable dump of a table ("{class: [[x1, y1, x2, y2, score], ...], ...}")
// or of one row list, for debug logging.
std::string dump(const det_dict& table);
std::string dump(const det_rows& rows);

}  // namespace odp
