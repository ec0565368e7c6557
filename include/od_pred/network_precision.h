#pragma once
// The number format the oneDNN back end runs the network's convolutions and
// inner products in. `fp32` (the default) runs everything in single
// precision; `bf16` keeps their weights and inputs in bfloat16, accumulating
// in single precision, while the proposal step, the region pooling, softmax
// and the outputs stay single precision. `bf16` needs the oneDNN back end
// and a processor with AVX512_BF16: a network that runs on OpenCV with it is
// an error. `int8` runs the trunk's convolutions and the heads' inner
// products on 8-bit weights (a scale per output channel) and 8-bit inputs
// (unsigned where the input cannot be negative), accumulating in 32-bit
// integers, from the ranges of a calibration; everything else stays single
// precision. It needs the oneDNN back end and a processor with AVX512_VNNI.
#include <string>

namespace odp {

enum class network_precision { fp32, bf16, int8 };

// "fp32", "bf16", "int8".
std::string network_precision_name(network_precision p);
// The precision named `text` ("fp32", "bf16" or "int8"); throws
// std::invalid_argument naming the text and the three names otherwise.
network_precision network_precision_named(const std::string& text);

}  // namespace odp
