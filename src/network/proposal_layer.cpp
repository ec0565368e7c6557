/*
 * Turns scores and box deltas into a fixed-size list of region boxes, as an OpenCV layer. The
 * constructor reads the parameters, from a Python layer's param_str or from plain layer
 * parameters, and makes the anchors once. Each forward pass hands them to propose, which moves the
 * anchors over the grid, decodes, clips and filters the boxes, sorts them by score and suppresses
 * overlaps. The boxes kept fill the output from the top, and real_rows_ tells how many there are.
 * Registration has to come before OpenCV builds a network with these layer types.
 */
#include "network/proposal_layer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "network/cfg.h"
#include "network/cpu_nms.h"

namespace odp {

proposal_params::proposal_params()
    : pre_nms_top_n(fast_rcnn_config::TEST_RPN_PRE_NMS_TOP_N),
      post_nms_top_n(fast_rcnn_config::TEST_RPN_POST_NMS_TOP_N),
      nms_thresh(fast_rcnn_config::TEST_RPN_NMS_THRESH),
      min_size(fast_rcnn_config::TEST_RPN_MIN_SIZE) {}

namespace {

// A lone number counts as a list of one, so 8 and [8] give the same result.
std::vector<float> number_list(const YAML::Node& n) {
  std::vector<float> out;
  if (n.IsSequence()) {
    for (const auto& v : n) out.push_back(v.as<float>());
  } else {
    out.push_back(n.as<float>());
  }
  return out;
}

}  // namespace

// Only feat_stride, scales and ratios are read; other keys are ignored, and the remaining fields
// keep their defaults.
proposal_params parse_proposal_param_str(const std::string& param_str, const std::string& layer) {
  proposal_params p;
  std::string text = param_str;
  // Python tuples read as YAML flow lists.
  std::replace(text.begin(), text.end(), '(', '[');
  std::replace(text.begin(), text.end(), ')', ']');
  const auto bad = [&](const std::string& why) {
    return std::invalid_argument(fmt::format(
        "proposal layer '{}': param_str \"{}\" is not understood: {}", layer, param_str, why));
  };
  YAML::Node root;
  try {
    // The braces make one flow map of the bare pairs: 'feat_stride': 16, 'scales': (8, 16) is
    // loaded as {'feat_stride': 16, 'scales': [8, 16]}.
    root = YAML::Load("{" + text + "}");
  } catch (const YAML::Exception& e) {
    throw bad(e.msg);
  }
  if (!root.IsMap()) throw bad("expected a dict");
  try {
    if (root["feat_stride"]) p.feat_stride = root["feat_stride"].as<int>();
    if (root["scales"]) p.scales = number_list(root["scales"]);
    if (root["ratios"]) p.ratios = number_list(root["ratios"]);
  } catch (const YAML::Exception& e) {
    throw bad(e.msg);
  }
  if (p.feat_stride < 1) throw bad("'feat_stride' must be at least 1");
  if (p.scales.empty() || p.ratios.empty()) throw bad("'scales' and 'ratios' must not be empty");
  // Written as !(v > 0) so that NaN is refused too.
  for (float v : p.scales)
    if (!(v > 0)) throw bad("'scales' must be positive");
  for (float v : p.ratios)
    if (!(v > 0)) throw bad("'ratios' must be positive");
  return p;
}

cv::Mat generate_anchors(int base_size, const std::vector<float>& ratios,
                         const std::vector<float>& scales) {
  cv::Mat out(static_cast<int>(ratios.size() * scales.size()), 4, CV_32F);
  const double w = base_size, h = base_size;
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  const double area = w * h;
  int row = 0;
  for (float ratio : ratios) {
    // nearbyint rounds half to even under the default rounding mode.
    const double rw = std::nearbyint(std::sqrt(area / ratio));
    const double rh = std::nearbyint(rw * ratio);
    for (float scale : scales) {
      const double sw = rw * scale, sh = rh * scale;
      float* r = out.ptr<float>(row++);
      r[0] = static_cast<float>(cx - 0.5 * (sw - 1));
      r[1] = static_cast<float>(cy - 0.5 * (sh - 1));
      r[2] = static_cast<float>(cx + 0.5 * (sw - 1));
      r[3] = static_cast<float>(cy + 0.5 * (sh - 1));
    }
  }
  return out;
}

// Returns rows of 0, x1, y1, x2, y2 with the best score first, or no rows when no box passes the
// size filter. The row order of the anchors must match the channel order of both blobs.
cv::Mat propose(const cv::Mat& scores, const cv::Mat& deltas, const float im_info[3],
                const proposal_params& params, const cv::Mat& anchors) {
  const int A = anchors.rows;
  if (scores.dims != 4 || deltas.dims != 4 || scores.size[0] != 1 || deltas.size[0] != 1)
    CV_Error(cv::Error::StsBadSize,
             "proposal: scores and deltas must be 1 x C x H x W (one image at a time)");
  const int H = scores.size[2], W = scores.size[3];
  if (scores.size[1] != 2 * A || deltas.size[1] != 4 * A || deltas.size[2] != H ||
      deltas.size[3] != W)
    CV_Error(cv::Error::StsBadSize,
             fmt::format("proposal: with {} anchors the scores need {} channels and the deltas "
                         "{} channels of the same height and width, got {}x{}x{} and {}x{}x{}",
                         A, 2 * A, 4 * A, scores.size[1], H, W, deltas.size[1], deltas.size[2],
                         deltas.size[3]));
  CV_Assert(scores.type() == CV_32F && deltas.type() == CV_32F && anchors.type() == CV_32F);

  const float im_h = im_info[0], im_w = im_info[1];
  // The minimum side is multiplied by the image scale, because the boxes are in pixels of the
  // scaled input: 16 at scale 1.6 asks for 25.6.
  const float min_side = static_cast<float>(params.min_size) * im_info[2];
  const int plane = H * W;
  // Skips the first A score channels, so that channels A to 2A - 1 rank the boxes. With 9 anchors
  // on a 10 x 10 grid, fg starts at element 900.
  const float* fg = scores.ptr<float>() + static_cast<std::size_t>(A) * plane;
  const float* dl = deltas.ptr<float>();

  // Candidates that pass the size filter, in position-major anchor order.
  struct candidate {
    float score;
    int order;
    float box[4];
  };
  std::vector<candidate> cand;
  cand.reserve(static_cast<std::size_t>(plane) * A);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int pos = y * W + x;
      const float sx = static_cast<float>(x * params.feat_stride);
      const float sy = static_cast<float>(y * params.feat_stride);
      for (int a = 0; a < A; ++a) {
        const float* an = anchors.ptr<float>(a);
        const float ax1 = an[0] + sx, ay1 = an[1] + sy, ax2 = an[2] + sx, ay2 = an[3] + sy;
        // Sides count whole pixels: an anchor from 0 to 15 is 16 wide, with its centre at 8.
        const float w = ax2 - ax1 + 1.0f, h = ay2 - ay1 + 1.0f;
        const float cx = ax1 + 0.5f * w, cy = ay1 + 0.5f * h;
        // Each anchor has four delta channels in a row, one plane apart: anchor 2 reads channels 8
        // to 11 at this position.
        const float* d = dl + static_cast<std::size_t>(4 * a) * plane + pos;
        // Centre shifts are in units of the anchor's sides, and sizes are logarithms of a factor.
        // For the anchor from 0 to 15, a shift of 0.25 and a size delta of 0 give centre 12 and
        // width 16, so the box runs from 4 to 20.
        const float pcx = d[0] * w + cx, pcy = d[plane] * h + cy;
        const float pw = std::exp(d[2 * plane]) * w, ph = std::exp(d[3 * plane]) * h;
        candidate c;
        // Clipping comes before the size filter, so a box is judged by the part inside the image.
        // The image sides must be at least 1, since std::clamp needs an upper bound not below the
        // lower one.
        c.box[0] = std::clamp(pcx - 0.5f * pw, 0.0f, im_w - 1);
        c.box[1] = std::clamp(pcy - 0.5f * ph, 0.0f, im_h - 1);
        c.box[2] = std::clamp(pcx + 0.5f * pw, 0.0f, im_w - 1);
        c.box[3] = std::clamp(pcy + 0.5f * ph, 0.0f, im_h - 1);
        if (c.box[2] - c.box[0] + 1.0f < min_side || c.box[3] - c.box[1] + 1.0f < min_side)
          continue;
        // NaN scores rank last; they would break the sort's ordering.
        c.score = score_rank(fg[static_cast<std::size_t>(a) * plane + pos]);
        // Unique per candidate, which is what makes the sort order total: with 9 anchors, anchor 2
        // at position 5 gets 47.
        c.order = pos * A + a;
        cand.push_back(c);
      }
    }
  }

  const auto by_score = [](const candidate& l, const candidate& r) {
    return l.score > r.score || (l.score == r.score && l.order < r.order);
  };
  std::size_t n = cand.size();
  // A limit of zero or less keeps every candidate.
  if (params.pre_nms_top_n > 0 && n > static_cast<std::size_t>(params.pre_nms_top_n)) {
    n = static_cast<std::size_t>(params.pre_nms_top_n);
    // The order is total (ties go by position), so selecting the first n
    // and sorting them gives exactly the order of a full sort's first n.
    const auto cut = cand.begin() + static_cast<std::ptrdiff_t>(n);
    std::nth_element(cand.begin(), cut, cand.end(), by_score);
    std::sort(cand.begin(), cut, by_score);
  } else {
    std::sort(cand.begin(), cand.end(), by_score);
  }

  // The sorted boxes side by side for the suppression, which compares each
  // candidate only with the boxes kept before it and stops at the cap.
  std::vector<float> boxes(4 * n);
  for (std::size_t i = 0; i < n; ++i) std::copy(cand[i].box, cand[i].box + 4, &boxes[4 * i]);
  // nms_in_order takes 0 as no limit, so a negative count means the same here.
  const std::vector<int> keep = nms_in_order(boxes.data(), static_cast<int>(n), params.nms_thresh,
                                             std::max(0, params.post_nms_top_n));
  cv::Mat rois(static_cast<int>(keep.size()), 5, CV_32F);
  for (int i = 0; i < rois.rows; ++i) {
    // The kept positions index the sorted boxes and ascend, so the rows stay in score order.
    const float* b = &boxes[4 * static_cast<std::size_t>(keep[static_cast<std::size_t>(i)])];
    float* r = rois.ptr<float>(i);
    // The image's index in the batch, which is 0 as only one image is accepted.
    r[0] = 0;
    std::copy(b, b + 4, r + 1);
  }
  return rois;
}

// ---------------------------------------------------------------- the layer

namespace {

proposal_params params_from(const cv::dnn::LayerParams& lp) {
  if (lp.type == "Python") {
    const std::string module = lp.get<std::string>("module", "");
    const std::string cls = lp.get<std::string>("layer", "");
    // The factory looks layers up by type alone, so every layer of type Python arrives here and
    // those of another module or class must be refused.
    if (module != PROPOSAL_MODULE || cls != PROPOSAL_CLASS)
      CV_Error(cv::Error::StsNotImplemented,
               fmt::format("layer '{}' is a Python layer of module '{}' and class '{}'; only "
                           "module '{}' class '{}' (the region proposal step) is provided",
                           lp.name, module, cls, PROPOSAL_MODULE, PROPOSAL_CLASS));
    try {
      return parse_proposal_param_str(lp.get<std::string>("param_str", ""), lp.name);
    } catch (const std::invalid_argument& e) {
      // Passed on as a cv::Exception, like the other failures of this function.
      CV_Error(cv::Error::StsBadArg, e.what());
    }
  }
  // type: 'Proposal' with proposal_param.
  proposal_params p;
  p.feat_stride = lp.get<int>("feat_stride", p.feat_stride);
  p.base_size = lp.get<int>("base_size", p.base_size);
  p.min_size = lp.get<int>("min_size", p.min_size);
  p.pre_nms_top_n = lp.get<int>("pre_nms_topn", p.pre_nms_top_n);
  p.post_nms_top_n = lp.get<int>("post_nms_topn", p.post_nms_top_n);
  p.nms_thresh = lp.get<float>("nms_thresh", p.nms_thresh);
  // A list that is present replaces the default as a whole; an absent one leaves it.
  const auto list = [&](const char* key, std::vector<float>& out) {
    if (!lp.has(key)) return;
    const cv::dnn::DictValue& v = lp.get(key);
    out.clear();
    for (int i = 0; i < v.size(); ++i) out.push_back(static_cast<float>(v.get<double>(i)));
  };
  list("scale", p.scales);
  list("ratio", p.ratios);
  return p;
}

}  // namespace

proposal_layer::proposal_layer(const cv::dnn::LayerParams& params) : params_(params_from(params)) {
  // Gives the base class the layer's name, which the later error messages use.
  setParamsFrom(params);
  // This count is also the fixed number of output rows, so zero cannot stand for no limit here as
  // it does in propose.
  if (params_.post_nms_top_n < 1)
    CV_Error(cv::Error::StsBadArg,
             fmt::format("proposal layer '{}' must keep at least one proposal", params.name));
  anchors_ = generate_anchors(params_.base_size, params_.ratios, params_.scales);
}

cv::Ptr<cv::dnn::Layer> proposal_layer::create(cv::dnn::LayerParams& params) {
  return cv::makePtr<proposal_layer>(params);
}

// OpenCV asks for shapes before any score is known, so the output has room for the largest
// possible result. Returning false says that the layer does not work in place.
bool proposal_layer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int,
                                     std::vector<cv::dnn::MatShape>& outputs,
                                     std::vector<cv::dnn::MatShape>&) const {
  if (inputs.size() != 3)
    CV_Error(cv::Error::StsBadArg,
             fmt::format("proposal layer '{}' needs three inputs (scores, deltas, im_info), got {}",
                         name, inputs.size()));
  outputs.assign(1, cv::dnn::MatShape{params_.post_nms_top_n, 5});
  return false;
}

void proposal_layer::forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                             cv::OutputArrayOfArrays internals_arr) {
  // OpenCV passes half-precision blobs as CV_16S; the fallback converts them to 32-bit floats,
  // which propose requires.
  if (inputs_arr.depth() == CV_16S) {
    forward_fallback(inputs_arr, outputs_arr, internals_arr);
    return;
  }
  std::vector<cv::Mat> inputs, outputs;
  inputs_arr.getMatVector(inputs);
  outputs_arr.getMatVector(outputs);
  const cv::Mat& info = inputs[2];
  if (info.total() < 3)
    CV_Error(cv::Error::StsBadSize,
             fmt::format("proposal layer '{}': im_info must hold height, width and scale", name));
  const float* im_info = info.ptr<float>();
  const cv::Mat rois = propose(inputs[0], inputs[1], im_info, params_, anchors_);
  // A new header on the same memory, so writing to it fills the blob OpenCV allocated.
  cv::Mat out = outputs[0].reshape(1, params_.post_nms_top_n);
  // The blob may still hold the rows of an earlier pass.
  out.setTo(0);
  // No proposal at all (an image smaller than the minimum box side) leaves
  // the output all padding; copying an empty matrix would try to release
  // the fixed-size output instead.
  if (rois.rows > 0) rois.copyTo(out.rowRange(0, rois.rows));
  // A padding row reads as a one-pixel box at the corner, so only this count tells real rows from
  // padding.
  real_rows_ = rois.rows;
}

void register_proposal_layer() {
  static std::once_flag once;
  // The factory is shared by the whole process; repeated or simultaneous calls register the two
  // types just once.
  std::call_once(once, [] {
    cv::dnn::LayerFactory::registerLayer("Python", proposal_layer::create);
    cv::dnn::LayerFactory::registerLayer("Proposal", proposal_layer::create);
  });
}

}  // namespace odp
