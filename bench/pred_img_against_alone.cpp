/*
 * Times pred_img against a second copy of the network fed the same tiles. Construction records
 * each tile's proposals, measure replays them and stores seconds per image and round, and figures
 * reduces those to medians and ratios. The detector is held by reference, so it must outlive this
 * object.
 */
#include "pred_img_against_alone.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/stopwatch.h"
#include "network/caffe_net.h"

namespace odp::bench {
namespace {

// Takes a copy, so sorting leaves the caller's round order intact, which figures needs for
// pairing. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; an empty list gives 0.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

caffe::Net& network_of(od_pred& det) {
  if (!det._caffe_net) throw std::runtime_error("the detector has no network yet (init_caffe)");
  return *det._caffe_net;
}

}  // namespace

// images_ is declared before the timing vectors, so it is already filled when they take their size
// from it.
pred_img_against_alone::pred_img_against_alone(od_pred& det, std::vector<image> images)
    : det_(det),
      images_(std::move(images)),
      alone_(network_of(det).prototxt(), network_of(det).caffemodel(),
             network_of(det).runs_on_onednn() ? network_backend::onednn : network_backend::opencv),
      pred_img_(images_.size()),
      alone_seconds_(images_.size()) {
  for (const image& im : images_) {
    std::vector<alone_tile> tiles;
    for (tile_input& t : tile_inputs(det_, im)) {
      const caffe::net_outputs real = det_._caffe_net->forward(t.blob, t.info);
      recorded_proposals p = alone_.record(t.blob, t.info);
      check_same_proposals(p.rois(), real.rois, "the network alone's recorded proposals");
      tiles.push_back({std::move(t), std::move(p)});
    }
    tiles_.push_back(std::move(tiles));
  }
}

// An out-of-range index throws at images_.at, before the unchecked indexing below.
pred_img_against_alone::pass pred_img_against_alone::measure(std::size_t i) {
  pass p;
  const stopwatch whole;
  p.result = det_.pred_img(images_.at(i));
  p.pred_img = whole.seconds();
  for (const alone_tile& t : tiles_[i]) {
    const stopwatch clock;
    const caffe::net_outputs out = alone_.forward(t.input.blob, t.input.info, t.proposals);
    p.alone += clock.seconds();
    check_same_proposals(out.rois, t.proposals.rois(), "the network alone's proposals");
  }
  // Both times are stored only after every tile has been checked, so the two lists stay equal in
  // length.
  pred_img_[i].push_back(p.pred_img);
  alone_seconds_[i].push_back(p.alone);
  return p;
}

// Empties only the inner lists; the outer ones keep one entry per image for measure to index.
void pred_img_against_alone::forget() {
  for (auto& v : pred_img_) v.clear();
  for (auto& v : alone_seconds_) v.clear();
}

pred_img_alone_figures pred_img_against_alone::figures() const {
  pred_img_alone_figures f;
  f.images = images_.size();
  double pred_img = 0, alone = 0;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    f.rounds = std::max(f.rounds, pred_img_[i].size());
    pred_img += median_of(pred_img_[i]);
    alone += median_of(alone_seconds_[i]);
    std::vector<double> paired;
    // Pairs by round: 10, 12, 20 over 5, 4, 10 gives 2, 3, 2, median 2, while the medians alone
    // give 12 / 5 = 2.4.
    for (std::size_t r = 0; r < pred_img_[i].size() && r < alone_seconds_[i].size(); ++r)
      if (alone_seconds_[i][r] > 0) paired.push_back(pred_img_[i][r] / alone_seconds_[i][r]);
    f.image_ratios.push_back(median_of(paired));
    f.largest_image_ratio = std::max(f.largest_image_ratio, f.image_ratios.back());
  }
  if (f.images > 0) {
    f.pred_img_ms = 1e3 * pred_img / static_cast<double>(f.images);
    f.alone_ms = 1e3 * alone / static_cast<double>(f.images);
  }
  f.ratio = alone > 0 ? pred_img / alone : 0;
  return f;
}

}  // namespace odp::bench
