#pragma once
// How one convolution or inner product runs in int8: its input quantised
// as q = round(x x src_scale), saturated to u8 (an input that cannot be
// negative) or s8; its weights to s8 with a scale per output channel; the
// products summed in s32; the sum (plus the bias, in the sum's units)
// scaled back to fp32, or on to the 8-bit input of the int8 layers that
// read the output next.
#include <vector>

namespace odp::onednn {

enum class int8_output { fp32, u8, s8 };

struct int8_layer {
  float src_scale = 1;
  bool src_unsigned = false;
  std::vector<float> weight_scales;  // per output channel: 127 / its largest weight magnitude
  std::vector<float> bias;           // per output channel: bias x src_scale x weight scale (empty: none)
  int8_output dst = int8_output::fp32;
  float dst_scale = 1;               // an 8-bit output's quantisation scale

  // Per output channel: what the s32 sum is multiplied by to give the output.
  std::vector<float> output_scales() const {
    std::vector<float> out;
    for (float w : weight_scales) out.push_back(dst_scale / (src_scale * w));
    return out;
  }
};

}  // namespace odp::onednn
