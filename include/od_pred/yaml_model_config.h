#pragma once
// A model configuration read from a YAML file:
//
//   classes:                      # in the order the getters return them
//     - {name: car, index: 1, color: [0, 255, 0], confidence: 0.6}
//   prototxt: test.prototxt       # optional, relative to this file
//   caffemodel: sample.caffemodel # optional, relative to this file
//
// `color` (blue, green, red) may be left out for a class; the other class
// fields are required, each at most once per entry. Names are unique, UTF-8
// and free of control characters (so that label XML and report lines can
// hold them); indexes are unique and 1 or more (0 is the background);
// confidences are finite.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <od_pred/model_config.h>

namespace odp {

// A model file that cannot be used; the message names the file, the entry
// and the problem.
class model_config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest model file read (64 MiB) and the longest class name (1 KiB).
inline constexpr std::uint64_t max_model_file_bytes = std::uint64_t(64) << 20;
inline constexpr std::size_t max_class_name_bytes = 1024;

class yaml_model_config : public model_config {
 public:
  // Reads a regular file of at most max_model_file_bytes (a folder, FIFO or
  // device is refused without waiting on it), in time linear in its size.
  static yaml_model_config from_file(const std::string& path);
  static yaml_model_config from_text(const std::string& text, const std::string& origin,
                                     const std::string& base_dir = ".");

  class_index_map get_model_index() const override { return index_; }
  class_color_map get_model_color() const override { return color_; }
  class_confidence_map get_model_confidence() const override { return confidence_; }

  // The network files the model file names, resolved against its folder.
  const std::optional<std::string>& prototxt() const { return prototxt_; }
  const std::optional<std::string>& caffemodel() const { return caffemodel_; }

 private:
  class_index_map index_;
  class_color_map color_;
  class_confidence_map confidence_;
  std::optional<std::string> prototxt_;
  std::optional<std::string> caffemodel_;
};

// The detector arguments with the model file's network files added: --def
// from `prototxt` and --net from `caffemodel`, each only when the arguments
// do not already give it (as "--def X" or "--def=X").
std::vector<std::string> with_network_files(std::vector<std::string> args,
                                            const yaml_model_config& config);

}  // namespace odp
