#include "network/im_detect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "network/cfg.h"

namespace odp {

double image_scale(int height, int width) {
  const int size_min = std::min(height, width), size_max = std::max(height, width);
  double scale = static_cast<double>(fast_rcnn_config::TEST_SCALES) / size_min;
  if (std::nearbyint(scale * size_max) > fast_rcnn_config::TEST_MAX_SIZE)
    scale = static_cast<double>(fast_rcnn_config::TEST_MAX_SIZE) / size_max;
  return scale;
}

cv::Mat image_blob(const image& im, double scale) {
  const auto& means = fast_rcnn_config::PIXEL_MEANS;
  cv::Mat src;
  if (scale == 1.0) {
    src = im;
  } else {
    // Means first, then the bilinear resize, both in floating point.
    cv::Mat f;
    im.convertTo(f, CV_32F);
    cv::subtract(f, cv::Scalar(means[0], means[1], means[2]), f);
    cv::resize(f, src, cv::Size(), scale, scale, cv::INTER_LINEAR);
  }
  const int h = src.rows, w = src.cols;
  cv::Mat blob(std::vector<int>{1, 3, h, w}, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) planes.emplace_back(h, w, CV_32F, blob.ptr<float>(0, c));
  if (scale == 1.0) {
    // The unscaled path converts and subtracts straight into the planes.
    std::vector<cv::Mat> bytes;
    cv::split(src, bytes);
    for (int c = 0; c < 3; ++c) bytes[c].convertTo(planes[c], CV_32F, 1.0, -means[c]);
  } else {
    cv::split(src, planes);
  }
  return blob;
}

cv::Mat bbox_transform_inv(const cv::Mat& boxes, const cv::Mat& deltas) {
  CV_Assert(boxes.type() == CV_32F && deltas.type() == CV_32F && boxes.cols == 4 &&
            deltas.rows == boxes.rows && deltas.cols % 4 == 0);
  const int classes = deltas.cols / 4;
  cv::Mat out(deltas.rows, deltas.cols, CV_32F);
  for (int r = 0; r < boxes.rows; ++r) {
    const float* b = boxes.ptr<float>(r);
    const float* d = deltas.ptr<float>(r);
    float* o = out.ptr<float>(r);
    const float w = b[2] - b[0] + 1.0f, h = b[3] - b[1] + 1.0f;
    const float cx = b[0] + 0.5f * w, cy = b[1] + 0.5f * h;
    for (int k = 0; k < classes; ++k, d += 4, o += 4) {
      const float pcx = d[0] * w + cx, pcy = d[1] * h + cy;
      const float pw = std::exp(d[2]) * w, ph = std::exp(d[3]) * h;
      o[0] = pcx - 0.5f * pw;
      o[1] = pcy - 0.5f * ph;
      o[2] = pcx + 0.5f * pw;
      o[3] = pcy + 0.5f * ph;
    }
  }
  return out;
}

void clip_boxes(cv::Mat& boxes, int height, int width) {
  CV_Assert(boxes.type() == CV_32F && boxes.cols % 4 == 0);
  const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
  for (int r = 0; r < boxes.rows; ++r) {
    float* b = boxes.ptr<float>(r);
    for (int c = 0; c < boxes.cols; c += 4) {
      b[c] = std::clamp(b[c], 0.0f, xmax);
      b[c + 1] = std::clamp(b[c + 1], 0.0f, ymax);
      b[c + 2] = std::clamp(b[c + 2], 0.0f, xmax);
      b[c + 3] = std::clamp(b[c + 3], 0.0f, ymax);
    }
  }
}

im_detect_result im_detect(caffe::Net& net, const image& im) {
  if (im.empty() || im.dims != 2 || im.type() != CV_8UC3)
    throw std::invalid_argument(fmt::format(
        "im_detect: expected a non-empty 8-bit three-channel image, got {}x{} of type {}",
        im.cols, im.rows, cv::typeToString(im.type())));
  const double scale = image_scale(im.rows, im.cols);
  const cv::Mat blob = image_blob(im, scale);
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                         static_cast<float>(scale)};
  const caffe::net_outputs out = net.forward(blob, info);

  im_detect_result res;
  const int regions = out.rois.rows, classes = net.num_classes();
  if (regions == 0) {
    res.scores = cv::Mat(0, classes, CV_32F);
    res.boxes = cv::Mat(0, 4 * classes, CV_32F);
    return res;
  }
  cv::Mat boxes = out.rois.colRange(1, 5).clone();
  boxes /= scale;
  res.scores = out.cls_prob.clone();
  res.boxes = bbox_transform_inv(boxes, out.bbox_pred);
  clip_boxes(res.boxes, im.rows, im.cols);
  return res;
}

}  // namespace odp
