#pragma once
// Settings of the test-time detection path.
//
// The detector writes only the two mutable fields, before every prediction
// (USE_GPU_NMS, GPU_ID); everything else is a fixed test-time setting of the
// classic two-stage detector and is kept here as a named constant, so that
// im_detect and the proposal layer read one source of truth.
#include <array>

namespace odp {

struct fast_rcnn_config {
  // Written by init_caffe on every call: the selection of processor or
  // graphics card. The detector reads neither; suppression runs on the
  // processor (cpu_nms) whatever they hold.
  bool USE_GPU_NMS = true;
  int GPU_ID = 0;

  // Pixel means subtracted from the image, in blue, green, red order.
  static constexpr std::array<double, 3> PIXEL_MEANS{102.9801, 115.9465, 122.7717};
  // The shorter image side is scaled to TEST_SCALES unless the longer side
  // would then pass TEST_MAX_SIZE; in that case the longer side becomes
  // TEST_MAX_SIZE.
  static constexpr int TEST_SCALES = 600;
  static constexpr int TEST_MAX_SIZE = 1000;

  // Region proposal at test time: candidates kept before and after the
  // suppression, the suppression overlap, and the smallest box side (in
  // pixels of the unscaled image; multiplied by the im_info scale).
  static constexpr int TEST_RPN_PRE_NMS_TOP_N = 6000;
  static constexpr int TEST_RPN_POST_NMS_TOP_N = 300;
  static constexpr float TEST_RPN_NMS_THRESH = 0.7f;
  static constexpr int TEST_RPN_MIN_SIZE = 16;
};

// The process-wide settings object.
inline fast_rcnn_config cfg;

}  // namespace odp
