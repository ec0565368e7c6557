/*
 * Keeps a map of image results in step with a file holding one JSON object per line. Construction
 * replays an existing file into the map and cuts it back to its readable lines before opening it
 * for output. After that, record() writes a line first and then updates the map, while find()
 * reads the map alone.
 */
#include "outputs/coco_journal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "outputs/output_paths.h"

namespace odp {
namespace {

using json = nlohmann::json;

// Each class becomes an array of five-number rows. Floats widen to double exactly, so finite
// values come back unchanged when read_line() narrows them.
json line_of(const std::string& name, int width, int height, const det_dict& dets) {
  json table = json::object();
  for (const auto& [cls, rows] : dets) {
    json out = json::array();
    for (const det& r : rows) out.push_back({r[0], r[1], r[2], r[3], r[4]});
    table[cls] = std::move(out);
  }
  return {{"file_name", name}, {"width", width}, {"height", height}, {"dets", std::move(table)}};
}

// One journal line read back; false when it is not a complete entry.
bool read_line(const std::string& text, std::string& name, coco_journal_entry& entry) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    name = j.at("file_name").get<std::string>();
    entry.width = j.at("width").get<int>();
    entry.height = j.at("height").get<int>();
    entry.dets.clear();
    for (const auto& [cls, rows] : j.at("dets").items()) {
      det_rows out;
      for (const auto& r : rows) {
        if (!r.is_array() || r.size() != 5) return false;
        det d{};
        for (std::size_t k = 0; k < 5; ++k) d[k] = r.at(k).get<float>();
        out.push_back(d);
      }
      entry.dets[cls] = std::move(out);
    }
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

coco_journal::coco_journal(const std::filesystem::path& coco_file, bool resume)
    : _path(coco_file.string() + coco_journal_suffix) {
  std::error_code ec;
  std::uintmax_t keep = 0;  // bytes of complete, readable lines
  if (resume && std::filesystem::exists(_path, ec)) {
    std::ifstream in(_path, std::ios::binary);
    if (!in)
      throw std::runtime_error(fmt::format("COCO journal '{}' cannot be read: {}",
                                           _path.string(), std::strerror(errno)));
    std::string text;
    std::uintmax_t offset = 0;
    while (std::getline(in, text)) {
      // A last line without its line end sets eof even when its text parses, so it is dropped too.
      if (in.eof()) break;  // no line end: torn by the interruption
      std::string name;
      coco_journal_entry entry;
      // Reading stops at the first bad line; whatever follows it is cut as well.
      if (!read_line(text, name, entry)) break;
      _entries[name] = std::move(entry);
      // The 1 is the line end: lines of 40 and 60 bytes put keep at 41, then 102. Binary mode
      // keeps these counts equal to file offsets.
      offset += text.size() + 1;
      keep = offset;
    }
    // Without the cut, the next record would be glued to the torn text.
    std::filesystem::resize_file(_path, keep, ec);
    if (ec)
      throw std::runtime_error(fmt::format("COCO journal '{}' cannot be cut to its complete "
                                           "lines: {}", _path.string(), ec.message()));
  }
  _out.open(_path, std::ios::binary | (keep > 0 ? std::ios::app : std::ios::trunc));
  if (!_out)
    throw std::runtime_error(fmt::format("COCO journal '{}' cannot be opened: {}",
                                         _path.string(), std::strerror(errno)));
}

void coco_journal::record(const std::string& name, int width, int height, const det_dict& dets) {
  _out << line_of(name, width, height, dets).dump() << '\n';
  _out.flush();
  // Checked after the flush, so that a failed write of buffered bytes shows here and the map stays
  // unchanged.
  if (!_out)
    throw std::runtime_error(fmt::format("cannot write COCO journal '{}': {}", _path.string(),
                                         std::strerror(errno)));
  _entries[name] = coco_journal_entry{width, height, dets};
}

// The pointer stays valid while other images are recorded; recording the same name again
// overwrites the entry it points to.
const coco_journal_entry* coco_journal::find(const std::string& name) const {
  auto it = _entries.find(name);
  return it == _entries.end() ? nullptr : &it->second;
}

void coco_journal::remove() noexcept {
  _out.close();
  std::error_code ec;
  std::filesystem::remove(_path, ec);
}

}  // namespace odp
