#pragma once
// What the back end needs to know about a network definition before OpenCV
// loads it: the declared inputs and, per layer, its name, type, blobs and
// Python parameters. Read from the protobuf text format by a small scanner
// that understands the syntax but not the schema, so that garbage text is
// refused with a line number before it reaches the protobuf parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace odp {

struct layer_decl {
  std::string name;
  std::string type;
  std::vector<std::string> bottoms;
  std::vector<std::string> tops;
  // python_param of a `type: 'Python'` layer.
  std::string python_module;
  std::string python_layer;
  std::string python_param_str;
  // convolution_param / inner_product_param, where given.
  std::optional<std::int64_t> num_output;
  std::vector<std::int64_t> kernel_size;  // kernel_size entries
  std::optional<std::int64_t> kernel_h, kernel_w, group;
  bool bias_term = true;
  bool transpose = false;  // inner_product_param
  // Every scalar inside the layer's nested messages other than
  // python_param and input_param, in file order, keyed by its path
  // ("convolution_param.kernel_size", "reshape_param.shape.dim"); the value
  // as written (quotes removed).
  std::vector<std::pair<std::string, std::string>> params;
  // input_param of an Input layer: one shape per top.
  std::vector<std::vector<std::int64_t>> input_shapes;
  int line = 0;  // line of the layer's opening brace
  // The entry in the text: from its field name to just after its closing brace.
  std::size_t text_begin = 0, text_end = 0;
};

struct net_decl {
  std::vector<std::string> inputs;  // `input:` entries and tops of Input layers
  // The declared shape of each input (same order; empty when none is
  // declared): `input_shape`, four `input_dim` lines per input, or the
  // Input layer's shape.
  std::vector<std::vector<std::int64_t>> input_shapes;
  std::vector<layer_decl> layers;   // in file order

  // The last layer (in file order) whose tops hold `blob`, or nullptr.
  const layer_decl* producer(const std::string& blob) const;
};

// Scans the text of a definition. `file` only names the file in errors.
// Throws std::runtime_error "network definition file '<file>' is malformed
// at line N: ..." for text that is not in the protobuf text format, and
// names both kinds of entry for a text mixing old-style `layers` and
// new-style `layer` entries.
net_decl scan_net_definition(const std::string& text, const std::string& file);

}  // namespace odp
