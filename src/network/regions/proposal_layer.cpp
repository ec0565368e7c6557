#include "network/regions/proposal_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "network/cfg.h"
#include "network/regions/cpu_nms.h"

namespace odp {

namespace {

// What one thread's proposal steps reuse from call to call: the sort keys
// of every anchor slot, the boxes by slot (when the first candidates do
// not suffice), and the kept boxes and their slots in order.
struct proposal_workspace {
  std::vector<std::uint64_t> keys;
  std::vector<float> boxes;
  std::vector<float> kept_boxes;
  std::vector<std::uint32_t> kept_slots;
};

proposal_workspace& workspace() {
  thread_local proposal_workspace ws;
  return ws;
}

// Sort keys handed out in ascending order, block by block, sorted only as
// far as they are read: the next block is selected from the rest
// (nth_element) and sorted when the reader asks for it. The suppression
// usually keeps its quota long before the cut, so most keys are never
// sorted; the order being total, what is read is exactly the start of a
// full sort.
class keys_in_order {
 public:
  keys_in_order(std::uint64_t* keys, std::size_t count, std::size_t first_block)
      : keys_(keys), count_(count), block_(first_block) {}
  bool done() const { return sorted_ == count_; }
  // The next block, [first, last), of the size last set.
  std::pair<const std::uint64_t*, const std::uint64_t*> next_block() {
    const std::size_t begin = sorted_, end = std::min(count_, sorted_ + std::max<std::size_t>(1, block_));
    if (end < count_) std::nth_element(keys_ + begin, keys_ + end, keys_ + count_);
    std::sort(keys_ + begin, keys_ + end);
    sorted_ = end;
    return {keys_ + begin, keys_ + end};
  }
  void set_block(std::size_t n) { block_ = n; }
  // The keys not handed out yet, in no order.
  std::pair<const std::uint64_t*, const std::uint64_t*> rest() const { return {keys_ + sorted_, keys_ + count_}; }
  // Drops the keys not handed out yet for which `drop(key)` holds.
  template <class Drop>
  void drop_rest_if(Drop drop) {
    std::size_t w = sorted_;
    for (std::size_t i = sorted_; i < count_; ++i) {
      keys_[w] = keys_[i];
      w += drop(keys_[i]) ? 0 : 1;
    }
    count_ = w;
  }

 private:
  std::uint64_t* keys_;
  std::size_t count_, sorted_ = 0, block_;
};

// The candidates read first, best first, their boxes made one by one on
// the calling thread; this usually suffices for the suppression's quota.
constexpr std::size_t first_block = 1024;
// When it does not, every other candidate's box is made (in parallel above
// this many) and those below the minimum side dropped before any more keys
// are sorted, since that may be most of them (a strongly enlarged image
// has a large minimum side).
constexpr std::size_t parallel_min_boxes = 2048;

// The box of one anchor slot: the anchor shifted to its position, moved by
// its deltas (channels 4a to 4a + 3 of the deltas, one plane apart) and
// clipped to the image.
struct slot_geometry {
  const float* anchors;
  const float* deltas;
  std::size_t plane;
  int A, W, feat_stride;
  float im_w, im_h;

  void box(std::uint32_t slot, float* out) const {
    const int pos = static_cast<int>(slot / static_cast<std::uint32_t>(A));
    const int a = static_cast<int>(slot % static_cast<std::uint32_t>(A));
    const int y = pos / W, x = pos % W;
    const float sx = static_cast<float>(x * feat_stride), sy = static_cast<float>(y * feat_stride);
    const float* an = anchors + 4 * a;
    const float ax1 = an[0] + sx, ay1 = an[1] + sy, ax2 = an[2] + sx, ay2 = an[3] + sy;
    const float w = ax2 - ax1 + 1.0f, h = ay2 - ay1 + 1.0f;
    const float cx = ax1 + 0.5f * w, cy = ay1 + 0.5f * h;
    const float* d = deltas + static_cast<std::size_t>(4 * a) * plane + static_cast<std::size_t>(pos);
    const float pcx = d[0] * w + cx, pcy = d[plane] * h + cy;
    const float pw = std::exp(d[2 * plane]) * w, ph = std::exp(d[3 * plane]) * h;
    out[0] = std::clamp(pcx - 0.5f * pw, 0.0f, im_w - 1);
    out[1] = std::clamp(pcy - 0.5f * ph, 0.0f, im_h - 1);
    out[2] = std::clamp(pcx + 0.5f * pw, 0.0f, im_w - 1);
    out[3] = std::clamp(pcy + 0.5f * ph, 0.0f, im_h - 1);
  }
};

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

  const float min_side = static_cast<float>(params.min_size) * im_info[2];
  const std::size_t plane = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
  const float* fg = scores.ptr<float>() + static_cast<std::size_t>(A) * plane;
  const slot_geometry geometry{anchors.ptr<float>(), deltas.ptr<float>(), plane, A, W,
                               params.feat_stride, im_info[1], im_info[0]};

  // Every anchor at every position has a slot, numbered position-major
  // (slot = pos * A + a), and a sort key naming it. The key orders by
  // descending foreground score (NaN last), equal scores by slot, so it is
  // a total order: the candidates come out in the order of a full sort.
  const std::size_t slots = plane * static_cast<std::size_t>(A);
  proposal_workspace& ws = workspace();
  ws.keys.resize(slots);
  for (std::size_t pos = 0; pos < plane; ++pos)
    for (int a = 0; a < A; ++a) {
      const std::uint32_t slot = static_cast<std::uint32_t>(pos * static_cast<std::size_t>(A)) + static_cast<std::uint32_t>(a);
      ws.keys[slot] = proposal_sort_key(score_rank(fg[static_cast<std::size_t>(a) * plane + pos]), slot);
    }

  // Best first: boxes with a side below the minimum are dropped, the first
  // pre_nms_top_n of the others go on to the suppression, which stops at
  // post_nms_top_n.
  const std::size_t go_on =
      params.pre_nms_top_n > 0 ? static_cast<std::size_t>(params.pre_nms_top_n) : slots;
  ordered_suppression kept(params.nms_thresh, std::max(0, params.post_nms_top_n));
  ws.kept_boxes.clear();
  ws.kept_slots.clear();
  const auto too_small = [&](const float* box) {
    return box[2] - box[0] + 1.0f < min_side || box[3] - box[1] + 1.0f < min_side;
  };
  std::size_t passed = 0;
  const auto more = [&] { return passed < go_on && !kept.full(); };
  const auto take = [&](const float* box, std::uint32_t slot) {
    ++passed;
    if (!kept.offer(box)) return;
    ws.kept_boxes.insert(ws.kept_boxes.end(), box, box + 4);
    ws.kept_slots.push_back(slot);
  };

  keys_in_order order(ws.keys.data(), slots, first_block);
  {
    const auto [first, last] = order.next_block();
    for (const std::uint64_t* k = first; k != last && more(); ++k) {
      float box[4];
      geometry.box(proposal_key_slot(*k), box);
      if (!too_small(box)) take(box, proposal_key_slot(*k));
    }
  }
  if (more() && !order.done()) {
    ws.boxes.resize(4 * slots);
    float* boxes = ws.boxes.data();
    const auto [first, last] = order.rest();
    const auto make = [&, first = first](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        const std::uint32_t slot = proposal_key_slot(first[i]);
        geometry.box(slot, boxes + 4 * static_cast<std::size_t>(slot));
      }
    };
    const int n = static_cast<int>(last - first);
    if (static_cast<std::size_t>(n) >= parallel_min_boxes)
      cv::parallel_for_(cv::Range(0, n), make, cv::getNumThreads());
    else
      make(cv::Range(0, n));
    order.drop_rest_if([&](std::uint64_t key) {
      return too_small(boxes + 4 * static_cast<std::size_t>(proposal_key_slot(key)));
    });
    // Every key left goes on: one block holds all that the cut lets through.
    order.set_block(go_on - passed);
    while (more() && !order.done()) {
      const auto [bfirst, blast] = order.next_block();
      for (const std::uint64_t* k = bfirst; k != blast && more(); ++k)
        take(boxes + 4 * static_cast<std::size_t>(proposal_key_slot(*k)), proposal_key_slot(*k));
    }
  }

  cv::Mat rois(kept.kept(), 5, CV_32F);
  for (int i = 0; i < rois.rows; ++i) {
    const float* b = ws.kept_boxes.data() + 4 * static_cast<std::size_t>(i);
    float* r = rois.ptr<float>(i);
    r[0] = 0;
    std::copy(b, b + 4, r + 1);
  }
  if (kept_scores) {
    kept_scores->create(rois.rows, 1, CV_32F);
    for (int i = 0; i < rois.rows; ++i) {
      const std::uint32_t slot = ws.kept_slots[static_cast<std::size_t>(i)];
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
