#include "network/regions/proposal_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "network/cfg.h"
#include "network/regions/cpu_nms.h"

namespace odp {

namespace {

// What one thread's proposal steps reuse from call to call: the boxes of
// every anchor slot, the sort keys, each feature-map row's count of keys and
// the selected boxes in order.
struct proposal_workspace {
  std::vector<float> boxes;
  std::vector<std::uint64_t> keys;
  std::vector<std::size_t> row_counts;
  std::vector<float> sorted;
};

proposal_workspace& workspace() {
  thread_local proposal_workspace ws;
  return ws;
}

// Below this many anchor slots the candidates are made on the calling
// thread alone.
constexpr std::size_t parallel_min_slots = 4096;

}  // namespace

std::uint64_t proposal_sort_key(float score, std::uint32_t slot) {
  // Equal scores must give equal keys: -0 and +0 are one score.
  const float s = score + 0.0f;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &s, sizeof bits);
  // Bits that grow with the number (negatives reversed, positives above
  // them), then reversed again so that higher scores come first.
  const std::uint32_t rising = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return (static_cast<std::uint64_t>(~rising) << 32) | slot;
}

std::uint32_t proposal_key_slot(std::uint64_t key) {
  return static_cast<std::uint32_t>(key & 0xffffffffu);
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

cv::Mat propose(const cv::Mat& scores, const cv::Mat& deltas, const float im_info[3],
                const proposal_params& params, const cv::Mat& anchors, cv::Mat* kept_scores) {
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
  const float min_side = static_cast<float>(params.min_size) * im_info[2];
  const int plane = H * W;
  const float* fg = scores.ptr<float>() + static_cast<std::size_t>(A) * plane;
  const float* dl = deltas.ptr<float>();

  // Every anchor at every position has a slot, numbered position-major
  // (slot = pos * A + a): its clipped box lives there, and the candidates
  // that pass the size filter get a sort key naming their slot. Rows of the
  // feature map run in parallel; each row's keys go to the start of the
  // row's own range and are closed up afterwards. The key orders by
  // descending score, equal scores by slot, so it is a total order and the
  // selection below gives the same candidates in the same order however the
  // keys were laid out.
  const std::size_t slots = static_cast<std::size_t>(plane) * A;
  const std::size_t row_slots = static_cast<std::size_t>(W) * A;
  proposal_workspace& ws = workspace();
  ws.boxes.resize(4 * slots);
  ws.keys.resize(slots);
  ws.row_counts.resize(static_cast<std::size_t>(H));
  float* all_boxes = ws.boxes.data();
  std::uint64_t* keys = ws.keys.data();
  const float* anchor_data = anchors.ptr<float>();
  const auto make_rows = [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint64_t* row_keys = keys + static_cast<std::size_t>(y) * row_slots;
      std::size_t count = 0;
      const float sy = static_cast<float>(y * params.feat_stride);
      for (int x = 0; x < W; ++x) {
        const int pos = y * W + x;
        const float sx = static_cast<float>(x * params.feat_stride);
        for (int a = 0; a < A; ++a) {
          const float* an = anchor_data + 4 * a;
          const float ax1 = an[0] + sx, ay1 = an[1] + sy, ax2 = an[2] + sx, ay2 = an[3] + sy;
          const float w = ax2 - ax1 + 1.0f, h = ay2 - ay1 + 1.0f;
          const float cx = ax1 + 0.5f * w, cy = ay1 + 0.5f * h;
          const float* d = dl + static_cast<std::size_t>(4 * a) * plane + pos;
          const float pcx = d[0] * w + cx, pcy = d[plane] * h + cy;
          const float pw = std::exp(d[2 * plane]) * w, ph = std::exp(d[3 * plane]) * h;
          const std::uint32_t slot = static_cast<std::uint32_t>(pos) * A + a;
          float* box = all_boxes + 4 * static_cast<std::size_t>(slot);
          box[0] = std::clamp(pcx - 0.5f * pw, 0.0f, im_w - 1);
          box[1] = std::clamp(pcy - 0.5f * ph, 0.0f, im_h - 1);
          box[2] = std::clamp(pcx + 0.5f * pw, 0.0f, im_w - 1);
          box[3] = std::clamp(pcy + 0.5f * ph, 0.0f, im_h - 1);
          if (box[2] - box[0] + 1.0f < min_side || box[3] - box[1] + 1.0f < min_side) continue;
          // NaN scores rank last; they would break the ordering.
          row_keys[count++] =
              proposal_sort_key(score_rank(fg[static_cast<std::size_t>(a) * plane + pos]), slot);
        }
      }
      ws.row_counts[static_cast<std::size_t>(y)] = count;
    }
  };
  // Small maps are not worth waking the other threads for.
  if (slots >= parallel_min_slots)
    cv::parallel_for_(cv::Range(0, H), make_rows);
  else
    make_rows(cv::Range(0, H));
  std::size_t cand = 0;
  for (int y = 0; y < H; ++y) {
    const std::size_t c = ws.row_counts[static_cast<std::size_t>(y)];
    const std::uint64_t* from = keys + static_cast<std::size_t>(y) * row_slots;
    if (from != keys + cand) std::copy(from, from + c, keys + cand);
    cand += c;
  }

  std::size_t n = cand;
  if (params.pre_nms_top_n > 0 && n > static_cast<std::size_t>(params.pre_nms_top_n)) {
    n = static_cast<std::size_t>(params.pre_nms_top_n);
    // The order is total, so selecting the first n and sorting them gives
    // exactly the order of a full sort's first n.
    std::nth_element(keys, keys + n, keys + cand);
    std::sort(keys, keys + n);
  } else {
    std::sort(keys, keys + n);
  }

  // The sorted boxes side by side for the suppression, which compares each
  // candidate only with the boxes kept before it and stops at the cap.
  ws.sorted.resize(4 * n);
  float* boxes = ws.sorted.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float* b = all_boxes + 4 * static_cast<std::size_t>(proposal_key_slot(keys[i]));
    std::copy(b, b + 4, boxes + 4 * i);
  }
  const std::vector<int> keep = nms_in_order(boxes, static_cast<int>(n), params.nms_thresh,
                                             std::max(0, params.post_nms_top_n));
  cv::Mat rois(static_cast<int>(keep.size()), 5, CV_32F);
  for (int i = 0; i < rois.rows; ++i) {
    const float* b = boxes + 4 * static_cast<std::size_t>(keep[static_cast<std::size_t>(i)]);
    float* r = rois.ptr<float>(i);
    r[0] = 0;
    std::copy(b, b + 4, r + 1);
  }
  if (kept_scores) {
    kept_scores->create(rois.rows, 1, CV_32F);
    for (int i = 0; i < rois.rows; ++i) {
      const std::uint32_t slot = proposal_key_slot(keys[static_cast<std::size_t>(keep[static_cast<std::size_t>(i)])]);
      const std::uint32_t pos = slot / static_cast<std::uint32_t>(A), a = slot % static_cast<std::uint32_t>(A);
      kept_scores->at<float>(i) = fg[static_cast<std::size_t>(a) * plane + pos];
    }
  }
  return rois;
}

// ---------------------------------------------------------------- the layer

namespace {

proposal_params params_from(const cv::dnn::LayerParams& lp) {
  if (lp.type == "Python") {
    const std::string module = lp.get<std::string>("module", "");
    const std::string cls = lp.get<std::string>("layer", "");
    if (module != PROPOSAL_MODULE || cls != PROPOSAL_CLASS)
      CV_Error(cv::Error::StsNotImplemented,
               fmt::format("layer '{}' is a Python layer of module '{}' and class '{}'; only "
                           "module '{}' class '{}' (the region proposal step) is provided",
                           lp.name, module, cls, PROPOSAL_MODULE, PROPOSAL_CLASS));
    try {
      return parse_proposal_param_str(lp.get<std::string>("param_str", ""), lp.name);
    } catch (const std::invalid_argument& e) {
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
  setParamsFrom(params);
  if (params_.post_nms_top_n < 1)
    CV_Error(cv::Error::StsBadArg,
             fmt::format("proposal layer '{}' must keep at least one proposal", params.name));
  anchors_ = generate_anchors(params_.base_size, params_.ratios, params_.scales);
}

cv::Ptr<cv::dnn::Layer> proposal_layer::create(cv::dnn::LayerParams& params) {
  return cv::makePtr<proposal_layer>(params);
}

bool proposal_layer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int,
                                     std::vector<cv::dnn::MatShape>& outputs,
                                     std::vector<cv::dnn::MatShape>&) const {
  if (inputs.size() != 3)
    CV_Error(cv::Error::StsBadArg,
             fmt::format("proposal layer '{}' needs three inputs (scores, deltas, im_info), got {}",
                         name, inputs.size()));
  outputs.assign(1, cv::dnn::MatShape{params_.post_nms_top_n, 5});
  // The scores, the classic layer's second top: made whether or not the
  // definition names it (OpenCV counts only the outputs something reads).
  outputs.push_back(cv::dnn::MatShape{params_.post_nms_top_n, 1});
  return false;
}

void proposal_layer::forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                             cv::OutputArrayOfArrays internals_arr) {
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
  cv::Mat kept_scores;
  const cv::Mat rois =
      propose(inputs[0], inputs[1], im_info, params_, anchors_, outputs.size() > 1 ? &kept_scores : nullptr);
  cv::Mat out = outputs[0].reshape(1, params_.post_nms_top_n);
  out.setTo(0);
  // No proposal at all (an image smaller than the minimum box side) leaves
  // the output all padding; copying an empty matrix would try to release
  // the fixed-size output instead.
  if (rois.rows > 0) rois.copyTo(out.rowRange(0, rois.rows));
  if (outputs.size() > 1) {
    cv::Mat s = outputs[1].reshape(1, params_.post_nms_top_n);
    s.setTo(0);
    if (kept_scores.rows > 0) kept_scores.copyTo(s.rowRange(0, kept_scores.rows));
  }
  real_rows_ = rois.rows;
}

void register_proposal_layer() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::dnn::LayerFactory::registerLayer("Python", proposal_layer::create);
    cv::dnn::LayerFactory::registerLayer("Proposal", proposal_layer::create);
  });
}

}  // namespace odp
