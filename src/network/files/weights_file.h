#pragma once
// A structural check of a Caffe weights file before OpenCV's protobuf
// parser sees it: every field of the NetParameter, of its layers and of
// their blobs must be well formed and lie inside the file, which catches
// truncated and corrupted files with a clear message naming the layer
// being read.
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace odp {

// Layer name -> number of weight blobs, for the layers the file holds
// (new-style `layer` and old-style `layers` entries). `file` only names
// the file in errors. Throws std::runtime_error "weights file '<file>' is
// malformed: ..." on a structural fault.
std::map<std::string, int> scan_weights(std::string_view bytes, const std::string& file);

// The dims of one weight blob (legacy blobs: num, channels, height, width).
using blob_shape = std::vector<std::int64_t>;

// One layer entry of a weights file: its name, the shapes of its blobs and
// where the whole entry (its field key included) lies in the file.
struct weights_layer {
  std::string name;
  std::vector<blob_shape> blobs;
  std::size_t begin = 0, end = 0;
};

// The layer entries in file order, with the same checks and errors as
// scan_weights.
std::vector<weights_layer> weights_layers(std::string_view bytes, const std::string& file);

// Layer name -> the shapes of its weight blobs in order, with the same
// checks and errors as scan_weights.
std::map<std::string, std::vector<blob_shape>> weight_shapes(std::string_view bytes,
                                                           const std::string& file);

}  // namespace odp
