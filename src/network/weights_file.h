#pragma once
// A structural check of a Caffe weights file before OpenCV's protobuf
// parser sees it: every field of the NetParameter, of its layers and of
// their blobs must be well formed and lie inside the file, which catches
// truncated and corrupted files with a clear message.
#include <map>
#include <string>
#include <string_view>

namespace odp {

// Layer name -> number of weight blobs, for the layers the file holds
// (new-style `layer` and old-style `layers` entries). `file` only names
// the file in errors. Throws std::runtime_error "weights file '<file>' is
// malformed: ..." on a structural fault.
std::map<std::string, int> scan_weights(std::string_view bytes, const std::string& file);

}  // namespace odp
