#pragma once
// What the back end needs to know about a network definition before OpenCV
// loads it: the declared inputs and, per layer, its name, type, blobs and
// Python parameters. Read from the protobuf text format by a small scanner
// that understands the syntax but not the schema, so that garbage text is
// refused with a line number before it reaches the protobuf parser.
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
  // Every scalar inside the layer's other nested messages, in file order,
  // keyed by its path ("convolution_param.kernel_size",
  // "reshape_param.shape.dim"); the value as written (quotes removed).
  std::vector<std::pair<std::string, std::string>> params;
  int line = 0;  // line of the layer's opening brace
};

struct net_decl {
  std::vector<std::string> inputs;  // `input:` entries and tops of Input layers
  std::vector<layer_decl> layers;   // in file order

  // The last layer (in file order) whose tops hold `blob`, or nullptr.
  const layer_decl* producer(const std::string& blob) const;
};

// Scans the text of a definition. `file` only names the file in errors.
// Throws std::runtime_error "network definition file '<file>' is malformed
// at line N: ..." for text that is not in the protobuf text format.
net_decl scan_net_definition(const std::string& text, const std::string& file);

}  // namespace odp
