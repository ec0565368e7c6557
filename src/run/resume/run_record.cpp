// The run record: what decides a run's results, compared on resume.
#include "run/resume/run_record.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <od_pred/od_pred.h>

#include "network/calibration/table_file.h"
#include "network/files/network_file_limits.h"

#include "common/input_file.h"
#include "run/resume/file_digest.h"
#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;

// Reduces what decides a run's results to key and value texts and compares them with those an
// earlier run stored. The list is built from the detector, written as a JSON object, and on resume
// parsed back and searched for the first difference, which ends the run with an error. Network
// files enter as digests, which can be started here ahead of time with the same path, limit and
// variable that run_record_of passes later. The check has to come before the write, which replaces
// the stored record.
void prefetch_network_file_digests(od_pred& detector) {
  const network_file_limits limits = network_file_limits_from_environment();
  if (auto path = detector._args.has("prototxt") ? detector._args.text("prototxt") : std::nullopt)
    prefetch_file_digest(*path, limits.max_definition_bytes, max_definition_bytes_variable);
  if (auto path = detector._args.has("caffemodel") ? detector._args.text("caffemodel") : std::nullopt)
    prefetch_file_digest(*path, limits.max_weights_bytes, max_weights_bytes_variable);
}

// The returned function holds a reference to the detector, which must therefore outlive it. The
// keys must be spelled as run_record_of spells them: with another prefix there, the lookup would
// find nothing and digests in the earlier form would no longer be matched.
network_file_paths network_file_paths_of(od_pred& detector) {
  return [&detector](const std::string& key) -> std::optional<fs::path> {
    for (const char* name : {"prototxt", "caffemodel"})
      if (key == std::string("network file ") + name && detector._args.has(name))
        if (auto path = detector._args.text(name)) return fs::path(*path);
    return std::nullopt;
  };
}

std::vector<run_record_item> run_record_of(od_pred& detector) {
  std::vector<run_record_item> out;
  const char* network_files[] = {"prototxt", "caffemodel"};
  for (const auto& [name, value] : detector._args.fields()) {
    // Network file paths are left out because the files are compared by digest further down, so
    // the same files under another path still allow a resume.
    if (name == "img_dir" || name == "pred_dir" ||
        std::find(std::begin(network_files), std::end(network_files), name) !=
            std::end(network_files))
      continue;
    out.push_back({"option " + name, option_text(value)});
  }
  for (const auto& [name, index] : detector._model_index) {
    std::string value = fmt::format("index {}", index);
    // A class without its own confidence or colour leaves that part out, so setting one later
    // counts as a difference. Index 2, confidence 0.5 and colour 255,0,0 give "index 2, confidence
    // 0.5, color 255,0,0".
    if (auto c = detector._model_confidence.find(name); c != detector._model_confidence.end())
      value += fmt::format(", confidence {}", c->second);
    if (auto c = detector._model_color.find(name); c != detector._model_color.end())
      value += fmt::format(", color {},{},{}", c->second[0], c->second[1], c->second[2]);
    out.push_back({"class " + name, value});
  }
  for (const auto& [from, to] : detector.get_rename_classes())
    out.push_back({"renamed class " + from, to});
  // Both change the detections: a resumed run must not mix them.
  out.push_back({"back end", network_backend_name(detector._backend)});
  out.push_back({"precision", network_precision_name(detector._precision)});
  // Settings that are off have no item, as in records made before they
  // existed, which are taken for runs with them off and refused otherwise.
  if (!detector._calibration.empty()) {
    std::string value;
    try {
      value = file_digest(detector._calibration, calibration::max_table_bytes, nullptr);
    } catch (const std::runtime_error& e) {
      // The failure text stands in for the digest, so the list is still completed; against a
      // stored digest it shows up as a difference that gives the reason.
      value = e.what();
    }
    out.push_back({"calibration table", value});
  }
  for (const auto& [name, value] : detector.get_result_settings()) out.push_back({name, value});
  if (detector._whole_image_pass) out.push_back({"whole image pass", "on"});
  const network_file_limits limits = network_file_limits_from_environment();
  for (const char* name : network_files) {
    const auto path = detector._args.has(name) ? detector._args.text(name) : std::nullopt;
    const bool definition = std::string_view(name) == "prototxt";
    const std::uint64_t max_bytes =
        definition ? limits.max_definition_bytes : limits.max_weights_bytes;
    // The same text first_difference uses for a missing key, so a run without this file equals a
    // record that has no item for it.
    std::string value = "(none)";
    if (path) {
      try {
        value = file_digest(*path, max_bytes,
                            definition ? max_definition_bytes_variable : max_weights_bytes_variable);
      } catch (const std::runtime_error& e) {
        value = e.what();
      }
    }
    out.push_back({std::string("network file ") + name, value});
  }
  return out;
}

// A key that occurs twice keeps its first place and takes the last value. The replace handler puts
// U+FFFD where bytes are not valid UTF-8; the default handler would throw there.
std::string run_record_text(const std::vector<run_record_item>& items) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& item : items) j[item.key] = item.value;
  // Class names and option texts may not be UTF-8: kept byte for byte.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<run_record_item> parse_run_record(const std::string& text, const fs::path& file) {
  // With exceptions switched off, malformed or empty text comes back as a discarded value, so the
  // error thrown below can name the file.
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw std::runtime_error(
        fmt::format("cannot resume: run record '{}' is not a JSON object", file.string()));
  std::vector<run_record_item> out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string())
      throw std::runtime_error(fmt::format(
          "cannot resume: run record '{}': the value of '{}' is not a text", file.string(), key));
    out.push_back({key, value.get<std::string>()});
  }
  return out;
}

// The first pass finds changed values and keys new in this run, the second finds keys that only
// the earlier run had. If the earlier record has "whole image pass" as "on" and this run has it
// off, with all else equal, the first pass finds nothing and the second returns "whole image pass:
// 'on' in the earlier run, '(none)' now".
std::string first_difference(const std::vector<run_record_item>& earlier,
                             const std::vector<run_record_item>& now) {
  auto value_in = [](const std::vector<run_record_item>& items, const std::string& key) {
    for (const auto& item : items)
      if (item.key == key) return item.value;
    return std::string("(none)");
  };
  auto differs = [&](const std::string& key) {
    const std::string was = value_in(earlier, key), is = value_in(now, key);
    return was == is ? std::string()
                     : fmt::format("{}: '{}' in the earlier run, '{}' now", key, was, is);
  };
  for (const auto& item : now)
    if (auto d = differs(item.key); !d.empty()) return d;
  for (const auto& item : earlier)
    if (auto d = differs(item.key); !d.empty()) return d;
  return {};
}

namespace {

// The digests of `now` made again in the FNV-1a form where `earlier` holds
// that form (a record of an earlier version), so that the same files
// compare equal.
void with_earlier_digest_forms(const std::vector<run_record_item>& earlier,
                               std::vector<run_record_item>& now, const network_file_paths& paths) {
  const network_file_limits limits = network_file_limits_from_environment();
  for (const auto& was : earlier) {
    if (!is_fnv1a64_digest(was.value)) continue;
    const auto path = paths(was.key);
    // A key without a path, such as the calibration table's under network_file_paths_of, keeps the
    // value it already has.
    if (!path) continue;
    const bool definition = was.key == "network file prototxt";
    for (auto& item : now)
      if (item.key == was.key) try {
          item.value = fnv1a64_file_digest(
              *path, definition ? limits.max_definition_bytes : limits.max_weights_bytes,
              definition ? max_definition_bytes_variable : max_weights_bytes_variable);
        } catch (const std::runtime_error& e) {
          // As in run_record_of, an unreadable file becomes a differing value, so the resume is
          // refused with the reason instead of ending here.
          item.value = e.what();
        }
  }
}

}  // namespace

void check_run_record(const fs::path& save_dir, const std::vector<run_record_item>& now,
                      const network_file_paths& paths) {
  const fs::path file = save_dir / run_record_file;
  const auto text = read_input_file_if_present(file, "run record");
  if (!text) return;
  const std::vector<run_record_item> earlier = parse_run_record(*text, file);
  // Compared as written: texts that are not UTF-8 are stored replaced.
  std::vector<run_record_item> compared = parse_run_record(run_record_text(now), file);
  // Works on the parsed copy, so the caller's items keep their present digest form for a later
  // write. An empty `paths`, the default, skips this step.
  if (paths) with_earlier_digest_forms(earlier, compared, paths);
  const std::string diff = first_difference(earlier, compared);
  if (!diff.empty())
    throw std::runtime_error(fmt::format(
        "cannot resume: the run in '{}' was made differently ({}); {}", save_dir.string(),
        file.filename().string(), diff));
}

void write_run_record(const fs::path& save_dir, const std::vector<run_record_item>& items) {
  write_file_replacing(save_dir / run_record_file, run_record_text(items), "run record");
}

}  // namespace odp
