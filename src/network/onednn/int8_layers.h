#pragma once
// Which layers of the oneDNN back end run in int8, and the blobs whose
// ranges they are quantised by: the trunk's convolutions and the heads'
// inner products, each reading one blob that no later layer of its
// sequence rewrites in place (the blob's name then stands for the values
// the layer reads). Other kinds, and layers reading a blob rewritten after
// them, run in single precision.
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "network/int8_ranges.h"
#include "network/onednn/parsed_layer.h"

namespace odp::onednn {

// Hands a blob's values (CV_32F, as the layer reads them) on their way.
using blob_observer = std::function<void(const std::string& blob, const cv::Mat& values)>;

// Whether layer `i` of `layers` runs in int8 (a layer of kind `kind`
// reading one blob that no layer after it rewrites).
bool runs_in_int8(const std::vector<parsed_layer>& layers, std::size_t i, layer_kind kind);

// The blobs the int8 layers of kind `kind` among `layers` read, in the
// order they run, each once.
std::vector<std::string> int8_reads(const std::vector<parsed_layer>& layers, layer_kind kind);

// Throws std::runtime_error naming the first blob of `inputs` that
// `ranges` lacks, or whose range is not finite and > 0.
void check_int8_ranges(const std::vector<std::string>& inputs, const int8_ranges& ranges);

}  // namespace odp::onednn
