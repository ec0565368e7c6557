// Detection quality of the sample model through the C++ path.
//
//   quality_bench [--data DIR] [--model DIR] [--count N] [--large N]
//                 [--splits N] [--pad P]
//
// DIR holds held-out generated scenes with their ground truth, written by
//   /usr/bin/python3 tools/sample_model/make_images.py bench --out DIR
// (default tools/sample_model/work/bench). Reports
//   - mAP at IoU 0.5 over the regular scenes (ground_truth.txt), predicted
//     with the default options (conf_thresh 0.1, nms_thresh 0.01, one tile);
//   - recall of the small objects (longer side under 100 pixels) of the
//     large scenes (ground_truth_large.txt), on the whole image and tiled
//     into an N x N grid (kernel 1, pad P).
//
// Predictions are pred_img calls with the default options; the tiled runs
// use a derived detector whose merge step drops the duplicates that tile
// overlaps produce.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <od_pred/od_pred.h>
#include "network/caffe_net.h"
#include "network/regions/cpu_nms.h"
#include <od_pred/yaml_model_config.h>

namespace fs = std::filesystem;

namespace {

struct truth {
  std::string file;
  std::vector<std::array<double, 4>> boxes;
  std::vector<int> labels;
};

std::vector<truth> read_truth(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<truth> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word != "image") continue;
    truth t;
    int w, h, n;
    ls >> t.file >> w >> h >> n;
    for (int i = 0; i < n; ++i) {
      std::getline(in, line);
      std::istringstream rs(line);
      int label;
      std::array<double, 4> b{};
      rs >> label >> b[0] >> b[1] >> b[2] >> b[3];
      t.labels.push_back(label);
      t.boxes.push_back(b);
    }
    out.push_back(std::move(t));
  }
  return out;
}

double iou(const odp::det& d, const std::array<double, 4>& g) {
  const double iw = std::min<double>(d[2], g[2]) - std::max<double>(d[0], g[0]) + 1;
  const double ih = std::min<double>(d[3], g[3]) - std::max<double>(d[1], g[1]) + 1;
  if (iw <= 0 || ih <= 0) return 0;
  const double inter = iw * ih;
  const double a = (d[2] - d[0] + 1.0) * (d[3] - d[1] + 1.0);
  const double b = (g[2] - g[0] + 1) * (g[3] - g[1] + 1);
  return inter / (a + b - inter);
}

// A host's detector for tiled prediction: objects on tile overlaps are
// found twice, so its merge step keeps one of each per class (suppression
// at the nms threshold). With one tile it changes nothing.
class tiled_detector : public odp::od_pred {
 public:
  using od_pred::od_pred;
  odp::det_dict merge_results(const odp::det_dict& dets) override {
    if (_args.whole("splits_num") <= 1) return dets;
    const double nms = _args.number("nms_thresh");
    odp::det_dict out;
    for (const auto& [name, rows] : dets) {
      cv::Mat m(static_cast<int>(rows.size()), 5, CV_32F);
      for (int i = 0; i < m.rows; ++i)
        for (int c = 0; c < 5; ++c) m.at<float>(i, c) = rows[i][c];
      odp::det_rows kept;
      for (int i : odp::cpu_nms(m, nms)) kept.push_back(rows[i]);
      out.emplace(name, std::move(kept));
    }
    return out;
  }
};

// pred_img of one image, tiled into splits x splits cells (kernel 1).
odp::det_dict predict(odp::od_pred& detector, const cv::Mat& im, int splits, int pad) {
  detector.set_arg("splits_num", std::int64_t{splits});
  detector.set_arg("splits_kernel", std::int64_t{1});
  detector.set_arg("splits_pad", std::int64_t{pad});
  odp::pred_result r = detector.pred_img(im);
  if (!r.dets) throw std::runtime_error("pred_img returned no table");
  return std::move(*r.dets);
}

struct scored {
  std::size_t image;
  odp::det row;
};

// All-point interpolated average precision of one class.
double average_precision(std::vector<scored> dets, const std::vector<truth>& gt, int label,
                         double* recall_out) {
  std::size_t npos = 0;
  std::vector<std::vector<bool>> used(gt.size());
  for (std::size_t i = 0; i < gt.size(); ++i) {
    used[i].assign(gt[i].labels.size(), false);
    npos += std::count(gt[i].labels.begin(), gt[i].labels.end(), label);
  }
  std::stable_sort(dets.begin(), dets.end(),
                   [](const scored& a, const scored& b) { return a.row[4] > b.row[4]; });
  std::vector<double> prec, rec;
  double tp = 0;
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const truth& g = gt[dets[i].image];
    double best = 0;
    int best_j = -1;
    for (std::size_t j = 0; j < g.labels.size(); ++j) {
      if (g.labels[j] != label) continue;
      const double o = iou(dets[i].row, g.boxes[j]);
      if (o > best) {
        best = o;
        best_j = static_cast<int>(j);
      }
    }
    if (best >= 0.5 && !used[dets[i].image][best_j]) {
      used[dets[i].image][best_j] = true;
      tp += 1;
    }
    prec.push_back(tp / static_cast<double>(i + 1));
    rec.push_back(npos ? tp / static_cast<double>(npos) : 0);
  }
  if (recall_out) *recall_out = rec.empty() ? 0 : rec.back();
  if (npos == 0) return NAN;
  std::vector<double> mrec{0}, mpre{0};
  mrec.insert(mrec.end(), rec.begin(), rec.end());
  mpre.insert(mpre.end(), prec.begin(), prec.end());
  mrec.push_back(1);
  mpre.push_back(0);
  for (int i = static_cast<int>(mpre.size()) - 2; i >= 0; --i) mpre[i] = std::max(mpre[i], mpre[i + 1]);
  double ap = 0;
  for (std::size_t i = 1; i < mrec.size(); ++i)
    if (mrec[i] != mrec[i - 1]) ap += (mrec[i] - mrec[i - 1]) * mpre[i];
  return ap;
}

// Share of the small ground-truth objects found (same class, IoU >= 0.5).
std::pair<std::size_t, std::size_t> small_recall(odp::od_pred& detector, const truth& t,
                                                 const odp::det_dict& table) {
  std::size_t small = 0, found = 0;
  for (std::size_t j = 0; j < t.labels.size(); ++j) {
    const auto& b = t.boxes[j];
    if (std::max(b[2] - b[0] + 1, b[3] - b[1] + 1) >= 100) continue;
    ++small;
    const auto name = detector.get_model_class_name(t.labels[j]);
    if (!name) continue;
    const auto it = table.find(*name);
    if (it == table.end()) continue;
    for (const auto& row : it->second)
      if (iou(row, b) >= 0.5) {
        ++found;
        break;
      }
  }
  return {small, found};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = OD_PRED_SOURCE_DIR;
  fs::path data = source / "tools" / "sample_model" / "work" / "bench";
  fs::path model = source / "models" / "sample";
  std::size_t count = 200, large = 20;
  int splits = 3, pad = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--data") data = v;
    else if (k == "--model") model = v;
    else if (k == "--count") count = std::stoul(v);
    else if (k == "--large") large = std::stoul(v);
    else if (k == "--splits") splits = std::stoi(v);
    else if (k == "--pad") pad = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (!fs::exists(data / "ground_truth.txt")) {
    std::fprintf(stderr,
                 "no scenes in %s; write them with\n"
                 "  /usr/bin/python3 tools/sample_model/make_images.py bench --out %s\n",
                 data.c_str(), data.c_str());
    return 2;
  }
  auto config = std::make_shared<odp::yaml_model_config>(
      odp::yaml_model_config::from_file((model / "model.yaml").string()));
  tiled_detector detector(config, std::vector<std::string>{
                                    "--def", (model / "test.prototxt").string(), "--net",
                                    (model / "sample.caffemodel").string(), "--force_cpu", "1"});
  detector.init_caffe();

  // ---- mAP over the regular scenes, default options
  std::vector<truth> gt = read_truth(data / "ground_truth.txt");
  if (gt.size() > count) gt.resize(count);
  std::map<int, std::vector<scored>> dets;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < gt.size(); ++i) {
    const cv::Mat im = cv::imread((data / gt[i].file).string(), cv::IMREAD_COLOR);
    if (im.empty()) throw std::runtime_error("cannot read " + gt[i].file);
    const odp::det_dict table = predict(detector, im, 1, 0);
    for (const auto& [name, rows] : table) {
      const auto idx = detector.get_model_class_idx(name);
      for (const auto& row : rows) dets[static_cast<int>(*idx)].push_back({i, row});
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double sum = 0;
  int n = 0;
  std::printf("regular scenes: %zu (%.0f ms per image)\n", gt.size(), 1000 * secs / gt.size());
  for (const auto& [name, idx] : detector._model_index) {
    double rec = 0;
    const double ap = average_precision(dets[static_cast<int>(idx)], gt, static_cast<int>(idx), &rec);
    std::printf("  %-10s AP %.4f  recall %.4f\n", name.c_str(), ap, rec);
    if (!std::isnan(ap)) {
      sum += ap;
      ++n;
    }
  }
  std::printf("mAP@0.5 %.4f\n", n ? sum / n : 0.0);

  // ---- small objects of the large scenes, whole image and tiled
  if (fs::exists(data / "ground_truth_large.txt")) {
    std::vector<truth> big = read_truth(data / "ground_truth_large.txt");
    if (big.size() > large) big.resize(large);
    std::size_t small = 0, found_whole = 0, found_tiled = 0;
    for (const auto& t : big) {
      const cv::Mat im = cv::imread((data / t.file).string(), cv::IMREAD_COLOR);
      if (im.empty()) throw std::runtime_error("cannot read " + t.file);
      const auto whole = small_recall(detector, t, predict(detector, im, 1, 0));
      const auto tiled = small_recall(detector, t, predict(detector, im, splits, pad));
      small += whole.first;
      found_whole += whole.second;
      found_tiled += tiled.second;
    }
    std::printf("large scenes: %zu, small objects: %zu\n", big.size(), small);
    std::printf("  small-object recall, whole image:        %.4f\n",
                small ? static_cast<double>(found_whole) / small : 0.0);
    std::printf("  small-object recall, %d x %d tiles pad %d: %.4f\n", splits, splits, pad,
                small ? static_cast<double>(found_tiled) / small : 0.0);
  }
  return 0;
}
