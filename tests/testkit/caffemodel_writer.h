#pragma once
// The project's own writer of Caffe weights files: a small encoder of the
// protobuf wire format for the few messages a weights file needs:
//   NetParameter   { name = 1 (text); layer = 100 (LayerParameter) }
//   LayerParameter { name = 1; type = 2; blobs = 7 (BlobProto) }
//   BlobProto      { shape = 7 (BlobShape); data = 5 (packed float) }
//   BlobShape      { dim = 1 (packed int64) }
// Used to generate networks for tests and benchmarks.
#include <cstdint>
#include <string>
#include <vector>

namespace odp {

struct weight_blob {
  std::vector<std::int64_t> shape;
  std::vector<float> data;  // row-major, as many values as the shape holds
};

struct layer_weights {
  std::string name;
  std::string type;
  std::vector<weight_blob> blobs;
};

// The encoded NetParameter. Throws std::invalid_argument when a blob's data
// does not match its shape.
std::string encode_caffemodel(const std::string& net_name, const std::vector<layer_weights>& layers);

// Writes the encoding to `path`; throws std::runtime_error naming the file
// when it cannot be written.
void write_caffemodel(const std::string& path, const std::string& net_name,
                      const std::vector<layer_weights>& layers);

}  // namespace odp
