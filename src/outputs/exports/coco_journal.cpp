#include "outputs/exports/coco_journal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/input_file.h"

#include "outputs/output_paths.h"

namespace odp {
namespace {

using json = nlohmann::json;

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

// The images of a complete COCO file as journal entries (a completed run's
// journal is removed); nothing for a file that is not one this writer made.
// Rows come back exactly: x2 = x + w - 1 and y2 = y + h - 1 undo the
// writer's widths, and the doubles hold the floats' values.
std::map<std::string, coco_journal_entry> entries_of_coco_file(const std::string& text) {
  std::map<std::string, coco_journal_entry> out;
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  try {
    std::map<std::int64_t, std::string> categories, images;
    for (const auto& c : j.at("categories")) categories[c.at("id").get<std::int64_t>()] = c.at("name");
    for (const auto& im : j.at("images")) {
      const std::string name = im.at("file_name");
      images[im.at("id").get<std::int64_t>()] = name;
      out[name] = coco_journal_entry{im.at("width").get<int>(), im.at("height").get<int>(), {}};
    }
    for (const auto& a : j.at("annotations")) {
      const auto& box = a.at("bbox");
      const double x = box.at(0), y = box.at(1), w = box.at(2), h = box.at(3);
      const det row{static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w - 1.0),
                    static_cast<float>(y + h - 1.0), a.at("score").get<float>()};
      out.at(images.at(a.at("image_id").get<std::int64_t>()))
          .dets[categories.at(a.at("category_id").get<std::int64_t>())]
          .push_back(row);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

coco_journal::coco_journal(const std::filesystem::path& coco_file, bool resume)
    : _path(coco_file.string() + coco_journal_suffix) {
  std::string kept;  // the complete, readable lines
  const std::optional<std::string> read =
      resume ? read_input_file_if_present(_path, "COCO journal") : std::nullopt;
  if (read) {
    std::istringstream in(*read);
    std::string text;
    while (std::getline(in, text)) {
      if (in.eof()) break;  // no line end: torn by the interruption
      std::string name;
      coco_journal_entry entry;
      if (!read_line(text, name, entry)) break;
      _entries[name] = std::move(entry);
      kept += text;
      kept += '\n';
    }
  } else if (resume) {
    // A completed run: its COCO file holds every image it predicted.
    if (const auto coco = read_input_file_if_present(coco_file, "COCO file")) {
      _entries = entries_of_coco_file(*coco);
      for (const auto& [name, e] : _entries) kept += line_of(name, e.width, e.height, e.dets).dump() + '\n';
    }
  }
  _out = written_file::for_target(_path, "COCO journal");
  _out.write(kept);
  _out.commit_open(_path);
}

void coco_journal::record(const std::string& name, int width, int height, const det_dict& dets) {
  _out.write(line_of(name, width, height, dets).dump() + '\n');
  _entries[name] = coco_journal_entry{width, height, dets};
}

const coco_journal_entry* coco_journal::find(const std::string& name) const {
  auto it = _entries.find(name);
  return it == _entries.end() ? nullptr : &it->second;
}

void coco_journal::remove() noexcept {
  _out.discard();
  std::error_code ec;
  std::filesystem::remove(_path, ec);
}

}  // namespace odp
