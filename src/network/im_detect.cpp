/*
 * Runs one image through a detection network and turns the raw outputs into scores and boxes in
 * the image's own pixels. im_detect picks a scale, builds the mean-subtracted input blob, calls
 * the network, and divides the proposals by the scale before the predicted deltas refine them. The
 * refined boxes are then clipped to the image. The order matters: deltas and clipping both work on
 * unscaled coordinates.
 */
#include "network/im_detect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "network/blob_resize.h"
#include "network/cfg.h"

namespace odp {

double image_scale(int height, int width) {
  const int size_min = std::min(height, width), size_max = std::max(height, width);
  // If TEST_SCALES were 600 and TEST_MAX_SIZE 1000, a 500 x 1000 image would first get 1.2, making
  // the long side 1200, so the scale becomes 1000 / 1000 = 1. Both sides must be above zero.
  double scale = static_cast<double>(fast_rcnn_config::TEST_SCALES) / size_min;
  if (std::nearbyint(scale * size_max) > fast_rcnn_config::TEST_MAX_SIZE)
    scale = static_cast<double>(fast_rcnn_config::TEST_MAX_SIZE) / size_max;
  return scale;
}

namespace {

// Subtracts the pixel means from an unscaled 8-bit BGR image and writes the
// channels as planes of the blob.
void write_planes(const cv::Mat& src, cv::Mat& blob) {
  const auto& means = fast_rcnn_config::PIXEL_MEANS;
  const int h = src.rows, w = src.cols;
  const float m0 = static_cast<float>(means[0]), m1 = static_cast<float>(means[1]),
              m2 = static_cast<float>(means[2]);
  // Each stripe writes only its own rows of the three planes, so the threads share no output and
  // need no lock.
  cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* p0 = blob.ptr<float>(0, 0) + static_cast<std::size_t>(y) * w;
      float* p1 = blob.ptr<float>(0, 1) + static_cast<std::size_t>(y) * w;
      float* p2 = blob.ptr<float>(0, 2) + static_cast<std::size_t>(y) * w;
      // The source pointer is fetched anew for each row because a Mat's rows may have gaps between
      // them; the blob's planes are addressed as contiguous rows of w floats.
      const uchar* s = src.ptr<uchar>(y);
      for (int x = 0; x < w; ++x, s += 3) {
        p0[x] = s[0] - m0;
        p1[x] = s[1] - m1;
        p2[x] = s[2] - m2;
      }
    }
  }, cv::getNumThreads());
}

}  // namespace

cv::Mat image_blob(const image& im, double scale) {
  // The bilinear resize runs in floating point on the image as stored and
  // the means are subtracted afterwards, at network size: bilinear weights
  // sum to one, so this equals subtracting first up to float rounding.
  if (scale != 1.0) {
    const auto& m = fast_rcnn_config::PIXEL_MEANS;
    return resize_to_blob(im, scale, {static_cast<float>(m[0]), static_cast<float>(m[1]),
                                      static_cast<float>(m[2])});
  }
  cv::Mat blob(std::vector<int>{1, 3, im.rows, im.cols}, CV_32F);
  write_planes(im, blob);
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
    // Widths count both end pixels: x from 0 to 9 is 10 wide with its centre at 5. The far corner
    // below is centre plus half the width with no 1 taken off, so zero deltas give 0 to 10.
    const float w = b[2] - b[0] + 1.0f, h = b[3] - b[1] + 1.0f;
    const float cx = b[0] + 0.5f * w, cy = b[1] + 0.5f * h;
    for (int k = 0; k < classes; ++k, d += 4, o += 4) {
      const float pcx = d[0] * w + cx, pcy = d[1] * h + cy;
      // dw and dh are logarithms of the size ratio: 0 keeps the size, and the exponential keeps
      // the result from turning negative.
      const float pw = std::exp(d[2]) * w, ph = std::exp(d[3]) * h;
      o[0] = pcx - 0.5f * pw;
      o[1] = pcy - 0.5f * ph;
      o[2] = pcx + 0.5f * pw;
      o[3] = pcy + 0.5f * ph;
    }
  }
  return out;
}

cv::Mat boxes_per_class(const cv::Mat& boxes, const cv::Mat& bbox_pred, int num_classes) {
  // This test comes first, so with two classes 8 columns are read as one box per class, not as a
  // background and a shared box.
  if (bbox_pred.cols == 4 * num_classes) return bbox_transform_inv(boxes, bbox_pred);
  if (bbox_pred.cols != 8 && bbox_pred.cols != 4)
    throw std::invalid_argument(fmt::format(
        "bbox_pred has {} columns per region; expected 4 x K = {} for the K = {} classes, 8 or 4",
        bbox_pred.cols, 4 * num_classes, num_classes));
  const cv::Mat agnostic = bbox_transform_inv(boxes, bbox_pred.colRange(bbox_pred.cols - 4, bbox_pred.cols).clone());
  cv::Mat out;
  // Repeats the four columns side by side: with 21 classes, R x 4 becomes R x 84, the same layout
  // as per-class predictions.
  cv::repeat(agnostic, 1, num_classes, out);
  return out;
}

void clip_boxes(cv::Mat& boxes, int height, int width) {
  CV_Assert(boxes.type() == CV_32F && boxes.cols % 4 == 0);
  // Width and height must be at least 1, since std::clamp requires its lower bound not to exceed
  // the upper.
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
  // Height and width are taken from the blob, so they are the sizes after the resize's rounding,
  // not image size times scale.
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                         static_cast<float>(scale)};
  const caffe::net_outputs out = net.forward(blob, info);

  im_detect_result res;
  const int regions = out.rois.rows, classes = net.num_classes();
  // No proposals is a valid result: the matrices have no rows but keep their usual column counts,
  // and the column slicing below is not reached.
  if (regions == 0) {
    res.scores = cv::Mat(0, classes, CV_32F);
    res.boxes = cv::Mat(0, 4 * classes, CV_32F);
    return res;
  }
  // Column 0 of a proposal row is not a coordinate. The clone keeps the division from writing into
  // the network's output.
  cv::Mat boxes = out.rois.colRange(1, 5).clone();
  boxes /= scale;
  res.scores = out.cls_prob.clone();
  res.boxes = boxes_per_class(boxes, out.bbox_pred, classes);
  clip_boxes(res.boxes, im.rows, im.cols);
  return res;
}

}  // namespace odp
