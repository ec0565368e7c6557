/*
 * Counts the rows of a detection table and prints tables and row lists as text, the table form
 * calling the row-list form for each class.
 */
#include <od_pred/det.h>

#include <fmt/format.h>

namespace odp {

std::size_t total_rows(const det_dict& table) {
  std::size_t n = 0;
  for (const auto& entry : table) n += entry.second.size();
  return n;
}

std::string dump(const det_rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const det& r = rows[i];
    // The separator goes before each row but the first, so an empty list gives "[]".
    out += fmt::format("{}[{}, {}, {}, {}, {}]", i ? ", " : "", r[0], r[1], r[2], r[3], r[4]);
  }
  return out + "]";
}

std::string dump(const det_dict& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, rows] : table) {
    out += fmt::format("{}'{}': {}", first ? "" : ", ", name, dump(rows));
    first = false;
  }
  return out + "}";
}

}  // namespace odp
