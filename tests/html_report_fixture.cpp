// Writes the HTML report of a small fabricated run, for the browser test:
// a few scenes with boxes of three classes, names that need escaping
// ("<b> & c d.jpg", "a&b.jpg", "x y.jpg"), a failed image and a hook's
// result word. Beside the report it writes what a real run would hold the
// figures in: "detail.csv" (the lines of the successful images) and
// "names.txt" (every listed name, in listing order).
//
// Usage: html_report_fixture RESULT_DIR [PAGE_SIZE]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "run/reports/reports.h"
#include "outputs/drawing/detection_drawing.h"
#include "outputs/html/html_report.h"
#include "outputs/drawing/label_point.h"
#include "outputs/output_files.h"
#include "outputs/html/thumbnail.h"

namespace {

using namespace odp;
namespace fs = std::filesystem;

struct scene {
  std::string name;
  det_dict dets;       // empty with `failed`
  std::string word;    // result word of a successful image
  bool failed = false;
  bool result_image = false;  // written as with --save_img True
};

std::vector<scene> scenes() {
  const det c1{40, 50, 160, 170, 0.97f}, c2{400, 300, 480, 380, 0.81f};
  const det s1{250, 60, 350, 140, 0.88f}, t1{500, 40, 620, 150, 0.75f};
  return {
      {"scene_01.jpg", {{"circle", {c1, c2}}, {"square", {s1}}}, "Found", false, true},
      {"<b> & c d.jpg", {{"circle", {c1}}}, "Found", false, true},
      {"a&b.jpg", {{"square", {s1}}, {"<tri&>", {t1}}}, "Found", false, false},
      {"x y.jpg", {}, "None", false, true},
      {"broken.jpg", {}, "", true, false},
      {"scene_06.jpg", {{"<tri&>", {t1}}}, "Found", false, true},
      {"scene_07.jpg", {{"circle", {c2}}}, "Partial", false, false},
      {"scene_08.jpg", {}, "None", false, false},
      {"scene_09.jpg", {{"circle", {c1}}, {"<tri&>", {t1}}}, "Found", false, true},
      {"scene_10.jpg", {{"square", {s1}}}, "Found", false, false},
      {"scene_11.jpg", {}, "None", false, true},
      {"scene_12.jpg", {{"circle", {c1, c2}}}, "Found", false, true},
  };
}

// A grey scene with a filled shape under every box, so thumbnails show something.
image scene_image(const scene& s, int k) {
  image im(480, 640, CV_8UC3, cv::Scalar(90 + 10 * (k % 5), 100, 110));
  for (const auto& [name, rows] : s.dets)
    for (const det& r : rows)
      cv::circle(im, {static_cast<int>((r[0] + r[2]) / 2), static_cast<int>((r[1] + r[3]) / 2)},
                 static_cast<int>((r[2] - r[0]) / 2), cv::Scalar(230, 230, 230), cv::FILLED);
  return im;
}

int run(const fs::path& dir, std::size_t page_size) {
  const std::vector<html_class> classes{
      {"circle", 1, {0, 255, 0}}, {"square", 2, {0, 0, 255}}, {"<tri&>", 3, {255, 128, 0}}};
  class_index_map index;
  class_color_map colors;
  for (const auto& c : classes) {
    index.set(c.name, c.index);
    colors.set(c.name, c.color);
  }
  const std::vector<std::string> keys = sorted_class_names(index);
  ensure_folder(dir / "images_pred");

  std::string detail = detail_csv_header(keys) + "\n";
  std::string names;

  html_report_writer report(dir, classes, page_size);
  const class_rename_map no_renames;
  const drawing_style style{colors, no_renames,
                            [](const image&, const bbox_i& b) { return label_text_loc(b); }};
  int k = 0;
  for (const scene& s : scenes()) {
    names += s.name + "\n";
    html_entry e;
    e.name = s.name;
    if (s.failed) {
      e.failed = true;
      e.failure_reason = "incorrect image!";
      report.add(e);
      continue;
    }
    e.result_text = s.word;
    e.tm_pred = 0.05 + 0.013 * k;
    for (const auto& key : keys) {
      const auto it = s.dets.find(key);
      e.counts.push_back(it == s.dets.end() ? 0 : it->second.size());
    }
    image im = scene_image(s, k++);
    if (s.result_image) {
      draw_detections(im, s.dets, style, nullptr);
      e.result_image = "images_pred/" + s.word + "_" + s.name;
      write_jpeg(dir / e.result_image, im, 50);
      e.thumbnail = save_thumbnail(dir, s.name, thumbnail_of(im));
    } else {
      e.thumbnail = save_thumbnail(dir, s.name, thumbnail_with_detections(im, s.dets, colors, no_renames));
    }
    detail += detail_csv_line(s.name, s.word, class_counts(s.dets, keys)) + "\n";
    report.add(e);
  }
  write_file_replacing(dir / "detail.csv", detail, "detail file");
  write_file_replacing(dir / "names.txt", names, "name list");
  report.finish({{"", std::string(42, '~'), "Time Avg: 0.100s", std::string(42, '~'), ""},
                 "--img_dir samples\n--save_img True",
                 "models/sample/model.yaml",
                 "od_pred (test fixture)",
                 "2024-01-02 03:04:05",
                 "",
                 ""});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s RESULT_DIR [PAGE_SIZE]\n", argv[0]);
    return 2;
  }
  try {
    const std::size_t page_size = argc == 3 ? std::stoul(argv[2]) : 500;
    fs::create_directories(argv[1]);
    return run(argv[1], page_size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
