// Image records and their report lines.
#include <od_pred/host/image_record.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/writable_text.h"
#include "run/reports/reports.h"

namespace odp {

std::vector<std::string> sorted_class_names(const class_index_map& index) {
  std::vector<std::pair<std::string, std::int64_t>> items(index.begin(), index.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (auto& item : items) keys.push_back(std::move(item.first));
  return keys;
}

namespace {

// `line` cut at single spaces, empty fields kept, so that joining the
// fields with single spaces gives the line back.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

std::string joined(const std::vector<std::string>& f, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += f[i];
  }
  return s;
}

// A time as the reports write it: a finite, non-negative number with
// exactly three decimals ("{:.3f}"), nothing else.
bool to_time(const std::string& s, double& v) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(v) && v >= 0 &&
         fmt::format("{:.3f}", v) == s;
}

// A count as the reports write it: a non-negative decimal integer without
// sign or leading zeros that a table's row count can be.
bool to_count(const std::string& s, std::int64_t& v) {
  if (s.empty() || s.front() < '0' || s.front() > '9' || (s.size() > 1 && s.front() == '0'))
    return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0 &&
         static_cast<std::uint64_t>(v) <= max_restored_count;
}

// A name or result word the run itself can have written.
bool writable_field(const std::string& s) {
  return !s.empty() && !unusable_name_problem(s, false);
}

}  // namespace

std::vector<std::int64_t> det_stat_of(const det_dict& dets, const std::vector<std::string>& keys) {
  std::vector<std::int64_t> counts;
  counts.reserve(keys.size());
  for (const auto& key : keys) {
    auto it = dets.find(key);
    counts.push_back(it == dets.end() ? 0 : static_cast<std::int64_t>(it->second.size()));
  }
  return counts;
}

std::string tm_csv_line(const image_record& r) {
  return tm_csv_line(r.name, r.tm, r.tm_imread, r.tm_save, r.tm_result);
}

std::string detail_csv_line(const image_record& r) {
  return detail_csv_line(r.name, r.result_text, fmt::format("{}", fmt::join(r.det_stat, " ")));
}

std::optional<image_record> parse_tm_csv_line(const std::string& line) {
  const auto f = fields_of(line);
  constexpr std::size_t times = 11;
  if (f.size() < times + 1) return std::nullopt;
  const std::size_t n = f.size() - times;
  double v[times];
  for (std::size_t i = 0; i < times; ++i)
    if (!to_time(f[n + i], v[i])) return std::nullopt;
  image_record r;
  r.name = joined(f, n);
  if (!writable_field(r.name)) return std::nullopt;
  r.tm = v[0];
  r.tm_imread = v[1];
  r.tm_save = v[2];
  r.tm_result = {v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
  return r;
}

std::optional<image_record> parse_detail_csv_line(const std::string& line, std::size_t classes) {
  const auto f = fields_of(line);
  // Without classes the line ends with the empty counts field.
  const std::size_t tail = classes == 0 ? 1 : classes;
  if (f.size() < tail + 2) return std::nullopt;
  const std::size_t n = f.size() - tail - 1;
  image_record r;
  if (classes == 0) {
    if (!f.back().empty()) return std::nullopt;
  } else {
    r.det_stat.resize(classes);
    for (std::size_t i = 0; i < classes; ++i)
      if (!to_count(f[n + 1 + i], r.det_stat[i])) return std::nullopt;
  }
  r.result_text = f[n];
  r.name = joined(f, n);
  if (!writable_field(r.name) || !writable_field(r.result_text)) return std::nullopt;
  return r;
}

}  // namespace odp
