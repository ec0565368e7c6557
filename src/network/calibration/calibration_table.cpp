/*
 * Turns a calibration table into YAML text and reads such text back, refusing whatever it does not
 * expect. Writing streams the fields through one emitter and checks each blob name and range on
 * the way, so a bad one throws before any text is returned. Reading loads the whole tree first,
 * then checks the top-level keys, the format, the version and the end marker before it goes into
 * the sections. The parser's checks go through `reader`, which ties a fault to the file and, where
 * known, the line.
 */
#include "network/calibration/calibration_table.h"

#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/writable_text.h"

namespace odp::calibration {
namespace {

// Written by one side and compared exactly by the other: a changed text makes every table already
// on disk unreadable.
constexpr const char* format_name = "od_pred int8 calibration table";

// The shortest text that reads back to `v`.
std::string number_text(double v) { return fmt::format("{}", v); }
// The float overload matters: 0.1f widened to double would be written as 0.10000000149011612
// instead of 0.1.
std::string number_text(float v) { return fmt::format("{}", v); }

struct reader {
  std::string file;

  [[noreturn]] void fail(const YAML::Node& at, const std::string& problem) const {
    const YAML::Mark mark = at.Mark();
    if (mark.is_null())
      throw std::runtime_error(fmt::format("calibration table '{}': {}", file, problem));
    throw std::runtime_error(
        fmt::format("calibration table '{}': line {}: {}", file, mark.line + 1, problem));
  }

  // The members of mapping `node` (`where` names it): each key a text,
  // given once and, unless `known` is empty, one of `known`.
  void check_keys(const YAML::Node& node, const std::string& where,
                  const std::vector<std::string>& known) const {
    if (!node.IsMap()) fail(node, fmt::format("{} must be a mapping", where));
    // A lookup by key yields just one value, so a repeated field shows only while going through
    // the pairs.
    std::set<std::string> seen;
    for (const auto& kv : node) {
      const std::string key = text(kv.first, fmt::format("a key of {}", where));
      if (!known.empty() && std::find(known.begin(), known.end(), key) == known.end()) {
        std::string names;
        for (const auto& k : known) names += (names.empty() ? "" : ", ") + k;
        fail(kv.first, fmt::format("unknown field '{}' in {} (expected {})", key, where, names));
      }
      if (!seen.insert(key).second)
        fail(kv.first, fmt::format("field '{}' of {} is given twice", key, where));
    }
  }

  // The fault is placed at the enclosing mapping, because a missing field has no position of its
  // own. `node` is const, so the lookup adds nothing to the tree.
  YAML::Node member(const YAML::Node& node, const std::string& key, const std::string& where) const {
    YAML::Node m = node[key];
    if (!m) fail(node, fmt::format("field '{}' of {} is missing", key, where));
    return m;
  }

  // Gives the scalar as characters, whatever type it looks like. A key with nothing after it is a
  // null, not a scalar, and is refused.
  std::string text(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) fail(node, fmt::format("{} must be a text", what));
    return node.Scalar();
  }

  // The whole text must be used up: as an int, "7.5" stops at the point and fails. "inf" and "nan"
  // do parse as floating-point numbers, so callers check the range themselves.
  template <class T>
  T number(const YAML::Node& node, const std::string& what) const {
    const std::string s = text(node, what);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      fail(node, fmt::format("{} must be a number, got '{}'", what, s));
    return v;
  }
};

void emit_key_text(YAML::Emitter& out, const std::string& key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << value;
}

}  // namespace

std::string calibration_table_text(const calibration_table& t) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  emit_key_text(out, "format", format_name);
  out << YAML::Key << "version" << YAML::Value << t.version;
  out << YAML::Key << "network" << YAML::Value << YAML::BeginMap;
  emit_key_text(out, "prototxt", t.prototxt_digest);
  emit_key_text(out, "caffemodel", t.caffemodel_digest);
  out << YAML::EndMap;
  out << YAML::Key << "options" << YAML::Value << YAML::BeginMap;
  for (const auto& o : t.options) emit_key_text(out, o.name, escaped_for_log(o.value));
  out << YAML::EndMap;
  out << YAML::Key << "rule" << YAML::Value << YAML::BeginMap;
  emit_key_text(out, "name", rule_kind_name(t.rule.kind));
  // Written for this rule only, since the parser refuses a parameter on any other rule.
  if (t.rule.kind == rule_kind::percentile)
    emit_key_text(out, "parameter", number_text(t.rule.parameter));
  out << YAML::EndMap;
  emit_key_text(out, "histogram_bins", std::to_string(histogram_bins));
  out << YAML::Key << "images" << YAML::Value << YAML::BeginSeq;
  // The parser does not undo this escaping: a name that needed it reads back in its escaped form.
  for (const auto& name : t.images) out << escaped_for_log(name);
  out << YAML::EndSeq;
  out << YAML::Key << "ranges" << YAML::Value << YAML::BeginMap;
  for (const auto& [blob, range] : t.ranges) {
    // A blob name is refused rather than escaped, because it is the key of its range: an escaped
    // one would read back as another blob.
    if (const auto problem = unwritable_text_problem(blob))
      throw std::invalid_argument(fmt::format(
          "calibration table: the blob name {} {}", quoted_for_message(blob), *problem));
    if (!(std::isfinite(range) && range > 0))
      throw std::invalid_argument(fmt::format(
          "calibration table: the range of blob '{}' is {}, not a finite number above 0", blob,
          range));
    emit_key_text(out, blob, number_text(range));
  }
  out << YAML::EndMap;
  out << YAML::Key << "complete" << YAML::Value << "true";
  out << YAML::EndMap;
  // The emitter records an error in its state instead of throwing, so one check after the last
  // field covers them all.
  if (!out.good())
    throw std::invalid_argument(fmt::format("calibration table: {}", out.GetLastError()));
  return fmt::format("# The ranges of the blobs the int8 layers read (od_pred --calibration).\n"
                     "# Made again when this file is removed.\n{}\n",
                     out.c_str());
}

calibration_table parse_calibration_table(const std::string& text, const std::string& file) {
  const reader r{file};
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("calibration table '{}': line {}: not valid YAML: {}",
                                         file, e.mark.line + 1, e.msg));
  }
  // Empty text also ends here: it loads as a null node without any YAML error.
  if (!root.IsMap())
    throw std::runtime_error(fmt::format(
        "calibration table '{}': not a calibration table (a YAML mapping with 'format: {}')",
        file, format_name));
  r.check_keys(root, "the table",
               {"format", "version", "network", "options", "rule", "histogram_bins", "images",
                "ranges", "complete"});
  calibration_table t;
  if (r.text(r.member(root, "format", "the table"), "format") != format_name)
    r.fail(root["format"], fmt::format("format must be '{}'", format_name));
  t.version = r.number<int>(r.member(root, "version", "the table"), "version");
  if (t.version != table_format_version)
    r.fail(root["version"],
           fmt::format("format version {}; this od_pred reads version {} (remove the file to "
                       "calibrate again)",
                       t.version, table_format_version));
  // Block YAML cut at a line end can still be valid, so syntax alone would not show the loss.
  // Checked before the sections, so that a cut file is reported as incomplete and not as lacking,
  // say, `ranges`.
  if (!root["complete"] || r.text(root["complete"], "complete") != "true")
    r.fail(root, "the file is incomplete (no 'complete: true' at its end)");

  const YAML::Node network = r.member(root, "network", "the table");
  r.check_keys(network, "network", {"prototxt", "caffemodel"});
  t.prototxt_digest = r.text(r.member(network, "prototxt", "network"), "network.prototxt");
  t.caffemodel_digest = r.text(r.member(network, "caffemodel", "network"), "network.caffemodel");

  const YAML::Node options = r.member(root, "options", "the table");
  // An empty list lets any option name through; repeated ones still fail.
  r.check_keys(options, "options", {});
  // Keeps the order of the file, which counts when two tables are compared.
  for (const auto& kv : options)
    t.options.push_back({kv.first.Scalar(), r.text(kv.second, "option " + kv.first.Scalar())});

  const YAML::Node rule = r.member(root, "rule", "the table");
  r.check_keys(rule, "rule", {"name", "parameter"});
  const YAML::Node rule_name = r.member(rule, "name", "rule");
  try {
    t.rule.kind = rule_kind_named(r.text(rule_name, "rule.name"));
  } catch (const std::invalid_argument& e) {
    // Rethrown through `fail`, so that an unknown rule name is reported with file and line like
    // other faults.
    r.fail(rule_name, e.what());
  }
  if (t.rule.kind == rule_kind::percentile) {
    const YAML::Node p = r.member(rule, "parameter", "rule");
    t.rule.parameter = r.number<double>(p, "rule.parameter");
    // The negated form also refuses NaN: 99.9 and 100 pass, 0 and 100.5 do not.
    if (!(t.rule.parameter > 0 && t.rule.parameter <= 100))
      r.fail(p, "rule.parameter must be a percentile above 0 and at most 100");
  } else if (rule["parameter"]) {
    r.fail(rule["parameter"], fmt::format("the rule {} takes no parameter", rule_kind_name(t.rule.kind)));
  }
  // Optional, and checked only for being a whole number; the value is not kept in the table.
  if (root["histogram_bins"]) r.number<int>(root["histogram_bins"], "histogram_bins");

  const YAML::Node images = r.member(root, "images", "the table");
  if (!images.IsSequence()) r.fail(images, "images must be a list of image names");
  for (const auto& name : images) t.images.push_back(r.text(name, "an image name"));

  const YAML::Node ranges = r.member(root, "ranges", "the table");
  if (!ranges.IsMap()) r.fail(ranges, "ranges must be a mapping of blob names to ranges");
  r.check_keys(ranges, "ranges", {});
  for (const auto& kv : ranges) {
    const std::string blob = r.text(kv.first, "a blob name");
    const float range = r.number<float>(kv.second, fmt::format("the range of blob '{}'", blob));
    // Catches "inf", "nan", zero and negative ranges; a value too large for a float, such as 1e50,
    // has already failed in `number`.
    if (!(std::isfinite(range) && range > 0))
      r.fail(kv.second,
             fmt::format("the range of blob '{}' must be a finite number above 0", blob));
    if (!t.ranges.emplace(blob, range).second)
      r.fail(kv.first, fmt::format("blob '{}' is given twice", blob));
  }
  return t;
}

}  // namespace odp::calibration
