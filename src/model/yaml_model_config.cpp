/*
 * Turns a YAML model file into a checked table of classes plus optional network file names, and
 * adds those names to an argument list. from_file reads the bytes and passes them with a base
 * folder to from_text, which checks the structure first and then each class in turn. The first
 * problem found throws model_config_error with the origin and the place in the document, so a
 * caller gets a complete configuration or none. with_network_files is a separate later step that
 * lets arguments already given win over the file.
 */
#include <od_pred/yaml_model_config.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/writable_text.h"

namespace odp {
namespace {

namespace fs = std::filesystem;

// Conversion helpers that share one origin text, so each message names its source before the place
// and the problem.
struct reader {
  std::string origin;  // "model file PATH"

  [[noreturn]] void fail(const std::string& where, const std::string& problem) const {
    if (where.empty()) throw model_config_error(fmt::format("{}: {}", origin, problem));
    throw model_config_error(fmt::format("{}: {}: {}", origin, where, problem));
  }

  template <class T>
  T scalar(const YAML::Node& node, const std::string& where, const char* wanted) const {
    // Lists, mappings and nulls are refused before the conversion, because the message in the
    // catch branch quotes the scalar's text.
    if (!node.IsScalar()) fail(where, fmt::format("must be {}", wanted));
    try {
      return node.as<T>();
    } catch (const YAML::Exception&) {
      fail(where, fmt::format("must be {}, got '{}'", wanted, node.Scalar()));
    }
  }

  bgr_color color(const YAML::Node& node, const std::string& where) const {
    constexpr const char* wanted = "three whole numbers 0..255 in blue, green, red order";
    if (!node.IsSequence() || node.size() != 3) fail(where, fmt::format("must be {}", wanted));
    bgr_color c{};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!node[i].IsScalar()) fail(where, fmt::format("must be {}", wanted));
      int v = 0;
      try {
        v = node[i].as<int>();
      } catch (const YAML::Exception&) {
        fail(where, fmt::format("must be {}, got '{}'", wanted, node[i].Scalar()));
      }
      // The conversion to int accepts numbers such as 256 or -1, so the range needs its own check.
      if (v < 0 || v > 255) fail(where, fmt::format("must be {}, got {}", wanted, v));
      c[i] = v;
    }
    return c;
  }
};

// Relative names are taken from base_dir and tidied as text only, without touching the disk:
// "/m/nets" with "../a.prototxt" gives "/m/a.prototxt". An absolute path skips the tidying.
std::string resolve(const std::string& base_dir, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return p.string();
  return (fs::path(base_dir) / p).lexically_normal().string();
}

}  // namespace

yaml_model_config yaml_model_config::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw model_config_error(
        fmt::format("model file {}: cannot be read: {}", path, std::strerror(errno)));
  }
  // On POSIX systems a folder can be opened for reading and only the read fails, so the stream
  // test above does not catch it.
  if (fs::is_directory(path))
    throw model_config_error(fmt::format("model file {}: is a folder, not a file", path));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A bare name such as "model.yaml" has an empty parent path; "." then stands for the current
  // folder.
  std::string base = fs::path(path).parent_path().string();
  return from_text(buffer.str(), "model file " + path, base.empty() ? "." : base);
}

yaml_model_config yaml_model_config::from_text(const std::string& text, const std::string& origin,
                                               const std::string& base_dir) {
  reader r{origin};
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser counts lines and columns from 0, and people count from 1.
    r.fail("", fmt::format("not valid YAML: line {}, column {}: {}", e.mark.line + 1,
                           e.mark.column + 1, e.msg));
  }
  // An empty document loads as null and is refused here too.
  if (!root.IsMap()) r.fail("", "must be a mapping with a 'classes' list");

  yaml_model_config cfg;
  // Unknown keys are checked before the lookups, so a misspelt "clases" is reported by its own
  // name instead of as a missing "classes". A key that is not a scalar shows as "?" and is refused
  // the same way.
  for (const auto& kv : root) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
    if (key != "classes" && key != "prototxt" && key != "caffemodel")
      r.fail(key, "unknown field (expected classes, prototxt, caffemodel)");
  }

  YAML::Node classes = root["classes"];
  if (!classes) r.fail("classes", "missing");
  if (!classes.IsSequence()) r.fail("classes", "must be a list of class entries");

  std::set<std::string> seen;
  // Maps each index to the class that took it first, so that the duplicate message can name that
  // class.
  std::map<long long, std::string> index_owner;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const YAML::Node entry = classes[i];
    std::string where = fmt::format("classes[{}]", i);
    if (!entry.IsMap()) r.fail(where, "must be a mapping with name, index, color, confidence");
    std::set<std::string> keys;
    // A repeated key is only remembered here and is reported once the name has been checked, so
    // that the message can say which class it is in.
    std::optional<std::string> repeated_key;
    for (const auto& kv : entry) {
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
      if (key != "name" && key != "index" && key != "color" && key != "confidence")
        r.fail(where, fmt::format("unknown field '{}' (expected name, index, color, confidence)", key));
      if (!keys.insert(key).second && !repeated_key) repeated_key = key;
    }
    if (!entry["name"]) r.fail(where, "field 'name' is missing");
    auto name = r.scalar<std::string>(entry["name"], where + ".name", "a text");
    if (name.empty()) r.fail(where + ".name", "must not be empty");
    // Class names go into label XML and report lines as they are.
    if (const auto problem = unwritable_text_problem(name))
      r.fail(where + ".name", fmt::format("class name {} {}; a class name must be UTF-8 text "
                                          "without control characters",
                                          quoted_for_message(name), *problem));
    where = fmt::format("classes[{}] ({})", i, name);
    // A second value for a field would silently lose one of the two.
    if (repeated_key) r.fail(where, fmt::format("field '{}' is given twice", *repeated_key));
    if (!seen.insert(name).second) r.fail(where, "duplicate class name");

    if (!entry["index"]) r.fail(where, "field 'index' is missing");
    auto index = r.scalar<long long>(entry["index"], where + ".index", "a whole number");
    if (index < 1)
      r.fail(where + ".index",
             fmt::format("must be 1 or more (index 0 is the background), got {}", index));
    // emplace leaves an existing entry alone, so on a clash `it` points to the earlier owner.
    if (const auto [it, added] = index_owner.emplace(index, name); !added)
      r.fail(where + ".index",
             fmt::format("duplicate class index {}: class '{}' has it already", index, it->second));

    if (!entry["confidence"]) r.fail(where, "field 'confidence' is missing");
    auto conf = r.scalar<double>(entry["confidence"], where + ".confidence", "a real number");
    // YAML's .nan and .inf convert to double without an error, so they have to be refused
    // separately.
    if (!std::isfinite(conf))
      r.fail(where + ".confidence",
             fmt::format("must be a finite number, got '{}'", entry["confidence"].Scalar()));

    cfg.index_.set(name, index);
    // Colour is the one optional field: a class without it gets no entry in color_, while index_
    // and confidence_ have one for every class.
    if (entry["color"]) cfg.color_.set(name, r.color(entry["color"], where + ".color"));
    cfg.confidence_.set(name, conf);
  }

  // Both file names are optional, but a key that is present must hold a non-empty text. An empty
  // value would otherwise resolve to the base folder itself.
  for (const char* key : {"prototxt", "caffemodel"}) {
    YAML::Node node = root[key];
    if (!node) continue;
    auto value = r.scalar<std::string>(node, key, "a file name");
    if (value.empty()) r.fail(key, "must not be empty");
    (std::string(key) == "prototxt" ? cfg.prototxt_ : cfg.caffemodel_) = resolve(base_dir, value);
  }
  return cfg;
}

namespace {

// Recognises both spellings, "--def" and "--def=x". The "=" in the prefix test keeps a longer flag
// such as "--define" from matching.
bool gives_option(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag || a.rfind(flag + "=", 0) == 0) return true;
  return false;
}

}  // namespace

// The parser lets a later occurrence replace an earlier one, so appending a flag that is already
// there would override the user's choice; hence the test before each insert. With both names
// configured, {"--net=x"} becomes {"--net=x", "--def", the configured prototxt}.
std::vector<std::string> with_network_files(std::vector<std::string> args,
                                            const yaml_model_config& config) {
  if (!gives_option(args, "--def") && config.prototxt())
    args.insert(args.end(), {"--def", *config.prototxt()});
  if (!gives_option(args, "--net") && config.caffemodel())
    args.insert(args.end(), {"--net", *config.caffemodel()});
  return args;
}

}  // namespace odp
