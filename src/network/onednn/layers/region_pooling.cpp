// ROIPooling and PSROIPooling: region pooling runs on the proposals, after
// the proposal step, never in a sequence. ROIPooling (max) by
// roi_max_pool, PSROIPooling by ps_roi_average_pool (region_pooling_step.h),
// other forms as OpenCV's own layer on plain rows.
#include <algorithm>

#include <fmt/format.h>
#include <opencv2/dnn/shape_utils.hpp>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"
#include "network/onednn/region_pooling_step.h"

namespace odp::onednn {

// Keeps the OpenCV layer for both types, then looks for the forms that the own pooling code can
// take. Parameters outside those forms do not refuse the layer: they leave own_roi_pooling or
// own_psroi_pooling unset by this rule.
void parse_region_pooling(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  const layer_params p(d);
  if (!loaded) throw refused{refusal::placement, "OpenCV holds no such layer"};
  l.opencv = loaded;
  if (d.type == "ROIPooling" && !p.unknown("roi_pooling_param.", {"pooled_h", "pooled_w", "spatial_scale"})) {
    l.pooled_h = p.whole("roi_pooling_param.pooled_h", 0);
    l.pooled_w = p.whole("roi_pooling_param.pooled_w", 0);
    l.spatial_scale = static_cast<float>(p.number("roi_pooling_param.spatial_scale", 1));
    // The default of 0 for both sizes makes a missing one fail this test.
    l.own_roi_pooling = l.pooled_h > 0 && l.pooled_w > 0;
  }
  if (d.type == "PSROIPooling" && !p.unknown("psroi_pooling_param.", {"spatial_scale", "output_dim", "group_size"})) {
    const std::string c = "psroi_pooling_param.";
    l.output_dim = p.whole(c + "output_dim", 0);
    l.group_size = p.whole(c + "group_size", 0);
    l.spatial_scale = static_cast<float>(p.number(c + "spatial_scale", 1));
    // Unlike for ROIPooling, the scale must be written out: the default of 1 read above does not
    // count as given.
    l.own_psroi_pooling = l.output_dim > 0 && l.group_size > 0 && p.has(c + "spatial_scale");
  }
}

namespace {

// One of OpenCV's layers run on `inputs` into `storage` (kept between
// passes at the largest size seen), as OpenCV's own pass calls it.
std::vector<cv::Mat> run_opencv(cv::dnn::Layer& layer, std::vector<cv::Mat> inputs, std::vector<cv::Mat>& storage) {
  // Shapes are asked for on each call because the number of regions can change from pass to pass.
  std::vector<cv::dnn::MatShape> in_shapes, out_shapes, internal_shapes;
  for (const auto& m : inputs) in_shapes.push_back(cv::dnn::shape(m));
  layer.getMemoryShapes(in_shapes, 1, out_shapes, internal_shapes);
  // Outputs take the first slots and internals the ones after them, so each buffer keeps its place
  // between calls and is reused.
  storage.resize(out_shapes.size() + internal_shapes.size());
  const auto view = [](cv::Mat& s, const cv::dnn::MatShape& shape) {
    // A header of the wanted shape on the kept buffer, without a copy. The returned outputs
    // therefore last only as long as storage and until the next call with it.
    return cv::Mat(shape, CV_32F, kept_storage(s, cv::dnn::total(shape)));
  };
  std::vector<cv::Mat> outputs, internals;
  for (std::size_t k = 0; k < out_shapes.size(); ++k) outputs.push_back(view(storage[k], out_shapes[k]));
  for (std::size_t k = 0; k < internal_shapes.size(); ++k)
    internals.push_back(view(storage[out_shapes.size() + k], internal_shapes[k]));
  // finalize must come before forward: it lets the layer set what depends on the current shapes.
  layer.finalize(cv::InputArrayOfArrays(inputs), cv::OutputArrayOfArrays(outputs));
  layer.forward(inputs, outputs, internals);
  return outputs;
}

// Pools each region from the feature blob, in.at(0), using the region rows in in.at(1). The layout
// of the features is settled once, in the constructor, by looking up the name of the first bottom
// in channels_last.
class region_pooling_step : public row_step {
 public:
  region_pooling_step(const parsed_layer& l, const row_setup& s)
      : layer_(l), last_(s.channels_last.count(l.bottoms[0]) > 0) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    // Only the first output is passed on; the header on storage_ stays good until the next run.
    if (!pools_regions_itself(layer_)) return run_opencv(*layer_.opencv, in, storage_).at(0);
    const cv::Mat& features = in.at(0);
    const cv::Mat regions = rows_of(in.at(1));
    // Checked before the channel count is read, since that uses axis 3 or axis 1.
    if (features.dims != 4)
      throw std::runtime_error(fmt::format("layer '{}' ({}): the features have {} axes, not 4", layer_.name,
                                           layer_.type, features.dims));
    if (storage_.empty()) storage_.resize(1);
    // The channels are the last axis in N x H x W x C and axis 1 in N x C x H x W; taking the
    // wrong one would size the output by the width or height.
    const std::vector<int> shape = pooled_shape(layer_, regions.rows, features.size[last_ ? 3 : 1]);
    // The first factor is cast so that the whole product is computed in size_t and not in int: 300
    // x 512 x 7 x 7 is 7526400 values.
    const std::size_t n = static_cast<std::size_t>(shape[0]) * shape[1] * shape[2] * shape[3];
    cv::Mat out(shape, CV_32F, kept_storage(storage_[0], n));
    pool_regions(layer_, features, last_ ? feature_layout::nhwc : feature_layout::nchw, regions, out);
    return out;
  }

 private:
  // A copy of the parsed layer, so the step does not refer to the one it was made from.
  parsed_layer layer_;
  bool last_;
  std::vector<cv::Mat> storage_;
};

}  // namespace

std::vector<cv::Mat> run_opencv_layer(cv::dnn::Layer& layer, std::vector<cv::Mat> inputs,
                                      std::vector<cv::Mat>& storage) {
  return run_opencv(layer, std::move(inputs), storage);
}

std::unique_ptr<row_step> region_pooling_rows(parsed_layer& l, const row_setup& s) {
  return std::make_unique<region_pooling_step>(l, s);
}

}  // namespace odp::onednn
