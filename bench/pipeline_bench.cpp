// Stage timings of pred_img on a folder of images, next to the time of the
// network's forward passes alone.
//
//   pipeline_bench --model FILE.yaml --images DIR --reps N --times OUT.csv
//                  [--dets OUT.csv] [--heap tool|default]
//                  [detector options, e.g. --splits_num 3]
//
// The process is set up as the command-line tool sets up its own: OpenMP's
// idle threads sleep at once (openmp_settings.h; the program may start
// itself again for it) and the allocator keeps large blocks on the heap
// (heap_settings.h), unless --heap default keeps glibc's defaults. Every
// column runs under the same settings.
//
// The detector is built as the command-line tool builds it: the model file's
// network files fill --def and --net when those are not given; --force_cpu 1
// is added when --force_cpu is not given. After one untimed round over the
// images, each repetition predicts every ".jpg" of DIR (sorted by name)
// with pred_img and, right after it, runs the network alone on the same
// tiles: both measured as pred_img_against_alone.h defines them (the
// network alone is the same network files loaded a second time, on the
// detector's back end, with the proposal step giving the proposals the
// detector's network made for that tile, recorded before the clock, so that
// it runs every layer but the proposal step, the heads on the same rows).
// Then, for the same image, it times the bare forward passes of its tiles:
// the same region, resize and tiles as the pipeline, the blob made outside
// the clock, only caffe::Net::forward timed, after an untimed pass over the
// previous image so that both start from the same network state; and the
// proposal step alone, on the scores and deltas of a pass of the network
// alone.
//
// --times gets one line per image and repetition:
//   name rep tiles total init resize split detect filter_conf merge scale forward blob
//   network proposal pred_img
// (seconds; total to scale are pred_img's own timings; blob is the time of
// making the tiles' input blobs, outside the forward clock; network the
// network alone and proposal the proposal step alone, both summed over the
// tiles; pred_img the wall time of the pred_img call). Standard output gets
// one line of pred_img_against_alone's figures. --dets gets the final table
// of the last repetition, one line per row: name class x1 y1 x2 y2 score.
// Both files are space-separated with a header line. Exit status 0 done, 1
// error (one line on standard error).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/os.h>
#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "heap_settings.h"
#include "network_alone.h"
#include "openmp_settings.h"
#include "pred_img_against_alone.h"
#include "tile_inputs.h"
#include <od_pred/image_listing.h>
#include "run/input/read_image.h"
#include "common/stopwatch.h"
#include <od_pred/od_pred.h>
#include "network/caffe_net.h"
#include "network/regions/proposal_layer.h"
#include <od_pred/yaml_model_config.h>

namespace {

namespace fs = std::filesystem;
using namespace odp;
using bench::open_output;
using bench::tile_input;
using bench::tile_inputs;

struct bench_options {
  std::string model, images, times_file;
  std::optional<std::string> dets_file;
  int reps = 3;
  bool tool_heap = true;  // the command-line tool's heap settings
  std::vector<std::string> detector_args;
};

bench_options parse(const std::vector<std::string>& args) {
  bench_options o;
  bool have_times = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--model") {
      o.model = bench::next_argument(args, i);
    } else if (a == "--images") {
      o.images = bench::next_argument(args, i);
    } else if (a == "--times") {
      o.times_file = bench::next_argument(args, i);
      have_times = true;
    } else if (a == "--dets") {
      o.dets_file = bench::next_argument(args, i);
    } else if (a == "--heap") {
      const std::string v = bench::next_argument(args, i);
      if (v != "tool" && v != "default")
        throw std::invalid_argument(fmt::format("option --heap: '{}' is not tool or default", v));
      o.tool_heap = v == "tool";
    } else if (a == "--reps") {
      const std::string v = bench::next_argument(args, i);
      try {
        std::size_t used = 0;
        o.reps = std::stoi(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        throw std::invalid_argument(fmt::format("option --reps: '{}' is not a whole number", v));
      }
      if (o.reps < 1) throw std::invalid_argument("option --reps must be at least 1");
    } else {
      o.detector_args.push_back(a);
    }
  }
  if (o.model.empty()) throw std::invalid_argument("option --model FILE.yaml is required");
  if (o.images.empty()) throw std::invalid_argument("option --images DIR is required");
  if (!have_times) throw std::invalid_argument("option --times OUT.csv is required");
  return o;
}

// The ".jpg" names of the folder as the folder run lists them, sorted here
// so that repetitions and runs meet the images in one order.
std::vector<std::string> jpg_names(const std::string& dir) {
  std::vector<std::string> names = list_jpg_names(dir);
  std::sort(names.begin(), names.end());
  if (names.empty()) throw std::invalid_argument(fmt::format("image folder '{}' holds no .jpg file", dir));
  return names;
}

// The image decoded as the folder run decodes it; an undecodable file here
// is an error rather than a "Failed!" image.
image read_image(const fs::path& file) {
  image im = decode_image(read_file_bytes(file.string()));
  if (im.empty()) throw std::runtime_error(fmt::format("image '{}' does not decode", file.string()));
  return im;
}

// Seconds of the bare forward passes over the tiles pred_img would cut, and
// of making their input blobs (scale, means, resize, planes).
struct forward_times {
  double forward = 0;
  double blob = 0;
};

forward_times forward_seconds(od_pred& det, const image& im) {
  forward_times total;
  for (const tile_input& t : tile_inputs(det, im)) {
    total.blob += t.blob_seconds;
    const stopwatch clock;
    const caffe::net_outputs out = det._caffe_net->forward(t.blob, t.info);
    total.forward += clock.seconds();
    if (out.cls_prob.empty() && out.rois.rows > 0)
      throw std::runtime_error("forward pass returned no scores");
  }
  return total;
}

// ---- the network alone: the proposal step giving a recording

// Seconds of the proposal step alone over the tiles, on the scores and
// deltas the network produced for them; checks that it gives the recorded
// proposals.
double proposal_seconds(bench::network_alone& alone, const std::vector<bench::alone_tile>& tiles) {
  const proposal_params& params = alone.params();
  const cv::Mat anchors = generate_anchors(params.base_size, params.ratios, params.scales);
  double total = 0;
  for (const bench::alone_tile& t : tiles) {
    alone.keep_step_inputs(true);
    alone.forward(t.input.blob, t.input.info, t.proposals);
    alone.keep_step_inputs(false);
    const std::vector<cv::Mat>& inputs = alone.step_inputs();
    if (inputs.size() != 3) throw std::runtime_error("the proposal step saw no inputs");
    const stopwatch clock;
    const cv::Mat rois = propose(inputs[0], inputs[1], t.input.info, params, anchors);
    total += clock.seconds();
    bench::check_same_proposals(rois, t.proposals.rois(), "the proposal step on the recorded scores");
  }
  return total;
}

int run(const std::vector<std::string>& args) {
  bench_options o = parse(args);
  if (o.tool_heap) host::keep_large_blocks_on_heap();
  auto config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(o.model));
  std::vector<std::string> dargs = o.detector_args;
  // The processor unless the arguments say otherwise: a later --force_cpu wins.
  dargs.insert(dargs.begin(), {"--force_cpu", "1"});
  dargs = with_network_files(std::move(dargs), *config);
  od_pred detector(config, dargs);
  detector.init_caffe();
  if (!detector._caffe_net) throw std::runtime_error("init_caffe created no network");

  const std::vector<std::string> names = jpg_names(o.images);
  std::vector<image> images;
  for (const auto& n : names) images.push_back(read_image(fs::path(o.images) / n));

  // pred_img and the network alone, measured as every benchmark measures
  // them (pred_img_against_alone.h).
  bench::pred_img_against_alone against(detector, images);

  auto times = open_output(o.times_file);
  times.print("name rep tiles total init resize split detect filter_conf merge scale forward blob "
              "network proposal pred_img\n");

  std::vector<det_dict> last(images.size());
  for (int rep = -1; rep < o.reps; ++rep) {  // rep -1: untimed warm-up
    for (std::size_t i = 0; i < images.size(); ++i) {
      const bench::pred_img_against_alone::pass pass = against.measure(i);
      const pred_result& res = pass.result;
      if (!res.dets) throw std::runtime_error(fmt::format("pred_img failed on '{}'", names[i]));
      if (rep < 0) continue;
      // The network reshapes itself when the input size changes, and that
      // first forward pass is slower. pred_img above ran right after the
      // previous image; run that image again (untimed) so the bare forward
      // passes start from the same state and pay the same reshape.
      forward_seconds(detector, images[(i + images.size() - 1) % images.size()]);
      const forward_times fwd = forward_seconds(detector, images[i]);
      const double proposal = proposal_seconds(against.alone(), against.tiles(i));
      const pred_timings& t = res.tm;
      const std::size_t tiles = res.marks.split_locs ? res.marks.split_locs->size() : 0;
      times.print(
          "{} {} {} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} "
          "{:.6f} {:.6f}\n",
          names[i], rep, tiles, t.total, t.init, t.resize, t.split, t.detect, t.filter_conf,
          t.merge, t.scale, fwd.forward, fwd.blob, pass.alone, proposal, pass.pred_img);
      last[i] = *res.dets;
    }
    if (rep < 0) against.forget();
  }
  times.close();
  const bench::pred_img_alone_figures fig = against.figures();
  fmt::print("pred_img {:.1f} ms/image, network alone {:.1f} ms/image, pred_img / network alone {:.2f}, largest "
             "per-image (paired) {:.2f}; {} images, {} rounds\n",
             fig.pred_img_ms, fig.alone_ms, fig.ratio, fig.largest_image_ratio, fig.images, fig.rounds);

  if (o.dets_file) {
    auto dets = open_output(*o.dets_file);
    dets.print("name class x1 y1 x2 y2 score\n");
    for (std::size_t i = 0; i < names.size(); ++i)
      for (const auto& [cls, rows] : last[i])
        for (const odp::det& r : rows)
          dets.print("{} {} {} {} {} {} {}\n", names[i], cls, r[0], r[1], r[2], r[3], r[4]);
    dets.close();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as the command-line tool
  return odp::bench::run_main("pipeline_bench", argc, argv, run);
}
