#pragma once
// pred_img over the network alone, measured one way by every benchmark that
// gives the figure (pipeline_bench, onednn_bench pred_img):
//
// - The process is set up as the command-line tool's: OpenMP's idle threads
//   sleep at once (host::let_idle_openmp_threads_sleep, first thing in
//   main) and glibc keeps large blocks on the heap
//   (host::keep_large_blocks_on_heap). OpenMP's default lets its threads
//   spin after every parallel region, which speeds up the network alone
//   (oneDNN's layers back to back) and slows pred_img's own threaded work
//   beside the spinning threads: a harness without the tool's setting
//   measures another ratio than the tool has.
// - Per image, `pred_img`: the wall time of the pred_img call, everything
//   its caller waits for; then, right after it, `alone`: the network alone
//   (network_alone.h, a second copy of the detector's network on its back
//   end) on the tiles pred_img cut, its proposal step giving what the
//   detector's network proposed for each tile (recorded before any clock),
//   the sum of its forward calls. Both networks last ran the previous image
//   (or nothing, for the first), so both pay the same change of input size.
// - The figures: each image's median over the rounds kept; pred_img and
//   alone ms per image = the sum of those medians / images; the ratio = the
//   sum of pred_img's medians / the sum of alone's; per image, the median
//   over the rounds of that round's pred_img / alone, and the largest of
//   these.
#include <cstddef>
#include <vector>

#include <od_pred/od_pred.h>

#include "network_alone.h"
#include "tile_inputs.h"

namespace odp::bench {

// One tile as the network alone sees it: the input and what the detector's
// network proposed for it.
struct alone_tile {
  tile_input input;
  recorded_proposals proposals;
};

struct pred_img_alone_figures {
  std::size_t images = 0, rounds = 0;
  double pred_img_ms = 0, alone_ms = 0;  // per image
  double ratio = 0;                      // pred_img / alone
  std::vector<double> image_ratios;      // per image, paired
  double largest_image_ratio = 0;
};

class pred_img_against_alone {
 public:
  // `det`'s network must be made (init_caffe). Loads the network alone on
  // its back end and records every image's tiles; throws std::runtime_error
  // when a recording is not the detector network's proposals.
  pred_img_against_alone(od_pred& det, std::vector<image> images);

  struct pass {
    double pred_img = 0, alone = 0;  // seconds
    pred_result result;
  };
  // Image i: pred_img, then the network alone; the times are kept for the
  // figures.
  pass measure(std::size_t i);
  // Drops the times kept so far (after warm-up rounds).
  void forget();
  pred_img_alone_figures figures() const;

  std::size_t size() const { return images_.size(); }
  network_alone& alone() { return alone_; }
  const std::vector<alone_tile>& tiles(std::size_t i) const { return tiles_.at(i); }

 private:
  od_pred& det_;
  std::vector<image> images_;
  network_alone alone_;
  std::vector<std::vector<alone_tile>> tiles_;
  std::vector<std::vector<double>> pred_img_, alone_seconds_;  // per image, per round
};

}  // namespace odp::bench
