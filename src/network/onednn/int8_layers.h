#pragma once
// Which layers of the oneDNN back end run in int8, and the blobs whose
// ranges they are quantised by: the trunk's convolutions and the heads'
// inner products, each reading one blob that no later layer of its
// sequence rewrites in place (the blob's name then stands for the values
// the layer reads). Other kinds, and layers reading a blob rewritten after
// them, run in single precision.
#include <functional>
#include <set>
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

namespace odp::onednn {

// Whether `blob`, as layer `i` of `layers` reads it, cannot be negative:
// made by a ReLU (or a convolution or inner product with a ReLU folded
// in), or from such values by max or average pooling, region pooling,
// dropout, concatenation, splitting or reshaping; an input of the
// sequence (a blob no layer before `i` makes) where `inputs` holds it.
bool non_negative(const std::vector<parsed_layer>& layers, std::size_t i, const std::string& blob,
                  const std::set<std::string>& inputs = {});

// Gives each int8 layer of kind `kind` among `layers` (fusions applied)
// its int8 description from `ranges` (which must hold every blob they
// read). A convolution's output is quantised on for the int8 layers that
// read it next where only such layers read it (directly or through max
// pooling) and they agree on the scale; otherwise it comes out in fp32, as
// does everything `outputs` names. `sign_of`, when given, decides for a
// layer (by its index) whether its input cannot be negative, in place of
// non_negative on `layers`. Returns the convolutions, deconvolutions and
// inner products left in fp32.
std::vector<const parsed_layer*> plan_int8(std::vector<parsed_layer>& layers, layer_kind kind,
                                           const int8_ranges& ranges, const std::vector<std::string>& outputs,
                                           const std::function<bool(std::size_t)>& sign_of = {});

// The int8 description of convolution or inner product `l` reading values
// of largest magnitude `range`, unsigned or not, with an fp32 output.
int8_layer int8_description(const parsed_layer& l, float range, bool is_unsigned);

// Per output channel (row of the weights' first axis): 127 over its
// largest magnitude (1 for a channel of zeros).
std::vector<float> int8_weight_scales(const cv::Mat& weights, int outputs);

}  // namespace odp::onednn
