/*
 * Chooses between average pooling into a layer's own number of output channels and max pooling
 * that keeps the channels of the features, and gives input errors the layer's name. pooled_shape
 * and pool_regions both test own_psroi_pooling first, so the shape foretold and the pooling run
 * agree.
 */
#include "network/onednn/region_pooling_step.h"

#include <stdexcept>

#include <fmt/format.h>

#include "network/regions/psroi_pooling.h"
#include "network/regions/roi_pooling.h"

namespace odp::onednn {

bool pools_regions_itself(const parsed_layer& l) { return l.own_roi_pooling || l.own_psroi_pooling; }

std::vector<int> pooled_shape(const parsed_layer& l, int regions, int channels) {
  if (l.own_psroi_pooling) return {regions, l.output_dim, l.group_size, l.group_size};
  return {regions, channels, l.pooled_h, l.pooled_w};
}

void pool_regions(const parsed_layer& l, const cv::Mat& features, feature_layout layout, const cv::Mat& rois,
                  cv::Mat& out) {
  // A layer or layout that cannot come here is the caller's mistake, hence logic_error; unsuitable
  // data gives runtime_error.
  if (!pools_regions_itself(l))
    throw std::logic_error(fmt::format("layer '{}' ({}) is not pooled by our own code", l.name, l.type));
  if (l.own_psroi_pooling && layout != feature_layout::nchw)
    throw std::logic_error(fmt::format("layer '{}' ({}) pools plain features only", l.name, l.type));
  if (features.dims != 4)
    throw std::runtime_error(
        fmt::format("layer '{}' ({}): the features have {} axes, not 4", l.name, l.type, features.dims));
  try {
    if (l.own_psroi_pooling)
      ps_roi_average_pool(features, rois, l.output_dim, l.group_size, l.spatial_scale, out);
    else
      roi_max_pool(features, layout, rois, l.pooled_h, l.pooled_w, l.spatial_scale, out);
  } catch (const std::invalid_argument& e) {
    // Other exception types pass through unchanged.
    throw std::runtime_error(fmt::format("layer '{}' ({}): {}", l.name, l.type, e.what()));
  }
}

}  // namespace odp::onednn
