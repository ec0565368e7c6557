// The folder run driven by a detector without a network: pred_img hands out
// scripted results, and the hooks and outputs record how they were called.
#include <od_pred/folder_run.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "case_name.h"
#include <od_pred/host/folder_run_session.h>
#include <od_pred/host/image_unit.h>
#include <od_pred/od_pred.h>
#include <od_pred/host/run_stop.h>
#include "fixed_config.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using testing_support::fixed_config;
using testing_support::lines_of;
using testing_support::log_capture;
using testing_support::open_files_below;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::touch;
using testing_support::write_text;

// An error of a type of its own, to see that it reaches the caller as it is.
struct hook_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one output operation was handed.
struct output_call {
  std::string op;
  det_dict dets;
  std::optional<tile_locs> split_locs;
  double scale_w = 0, scale_h = 0;
  std::string name, suffix;
  bool save_data = false;
  image held;                     // keeps the pixels alive, so addresses stay distinct
  const uchar* pixels = nullptr;  // where the image's pixels lie
  bool pristine = false;          // the image still equals the decoded one
};

// Row i spans x from 10i to 10i + 8 and y from 2 to 9, so the rows do not overlap. Tables of
// different sizes differ, which lets a test tell which one an output received. With 0 rows the
// class has no entry at all.
det_dict table_of(int rows, const std::string& cls = "circle") {
  det_dict t;
  for (int i = 0; i < rows; ++i)
    t[cls].push_back({float(10 * i), 2, float(10 * i + 8), 9, 0.9f});
  return t;
}

// A result counts as successful because dets is set, even to an empty table; a default
// pred_result{} leaves it unset and stands for a failed image.
pred_result success(double tm_pred, det_dict dets = {}) {
  pred_result r;
  r.dets = std::move(dets);
  r.tm.total = tm_pred;
  return r;
}

// Overrides the hooks and outputs so that each call is noted in order. The save folder, result
// word and file prefix still come from the base class unless a test scripts the word, while the
// output operations only record what they were handed and write no files.
class recording_detector : public od_pred {
 public:
  using od_pred::od_pred;

  void init_caffe() override { note("init_caffe"); }
  pred_result pred_img(const image& im) override {
    note("pred_img");
    seen_images.push_back(im);
    // Once the script is used up, images succeed without detections in 0.1 s.
    if (script.empty()) return success(0.1);
    pred_result r = script.front();
    script.pop_front();
    return r;
  }
  std::string get_pred_save_dir() override {
    note("get_pred_save_dir");
    return od_pred::get_pred_save_dir();
  }
  void pred_file_startup(const std::vector<std::string>& names) override {
    note(fmt::format("pred_file_startup {}", fmt::join(names, ",")));
    startup_names = names;
  }
  void before_pred_file(const std::string& img_file) override {
    note("before_pred_file " + img_file);
  }
  void after_pred_file(det_dict& dets, image& im) override {
    note("after_pred_file");
    // The clone is the reference that record() compares each output's image with, and the address
    // tells a copy from the decoded image itself. Both are taken here because this hook runs
    // before the outputs.
    decoded = im.clone();
    decoded_pixels = im.data;
    // Runs last, so a test's change lands in the table that the run goes on to use.
    if (change_table) change_table(dets);
  }
  std::string get_pred_result_text(const det_dict& dets, const image& im) override {
    note("get_pred_result_text");
    return result_text ? *result_text : od_pred::get_pred_result_text(dets, im);
  }
  std::string get_pred_file_prefix(const det_dict& dets, const image& im,
                                   const std::string& text) override {
    note("get_pred_file_prefix " + text);
    return od_pred::get_pred_file_prefix(dets, im, text);
  }
  void pred_file_teardown() override { note("pred_file_teardown"); }
  std::vector<std::string> get_summary_text_lines() override {
    note("get_summary_text_lines");
    return extra_summary;
  }
  void save_pred_img(const det_dict& dets, image& im, const std::string& name,
                     const std::string& suffix, bool save_data) override {
    note("save_pred_img");
    // Recorded before the painting below; the other way round the image would already differ from
    // the decoded one.
    record({"save_pred_img", dets, {}, 0, 0, name, suffix, save_data, {}, nullptr}, im);
    im.setTo(cv::Scalar::all(255));  // draws on its copy
  }
  void save_mark_img(image& im, const std::string& name, const mark_group& g,
                     const std::string& suffix, bool save_data) override {
    note("save_mark_img");
    record({"save_mark_img", g.dets, g.split_locs, g.resize_scale_w, g.resize_scale_h, name,
            suffix, save_data, {}, nullptr},
           im);
    // If two outputs shared pixels, this white fill would make the next one fail its pristine
    // check.
    im.setTo(cv::Scalar::all(255));
  }
  void save_label_files(const det_dict& dets, const image& im, const std::string& name,
                        const std::string& suffix) override {
    note("save_label_files");
    record({"save_label_files", dets, {}, 0, 0, name, suffix, false, {}, nullptr}, im);
  }

  // An entry is used up by each pred_img call, including entries that stand for failures.
  std::deque<pred_result> script;  // results of pred_img, in call order
  std::optional<std::string> result_text;
  std::function<void(det_dict&)> change_table;
  std::vector<std::string> extra_summary;
  std::string fail_at;  // a call (its first word) that throws hook_failure
  int fail_on_call = 1; // ... on its n-th occurrence

  std::vector<std::string> calls;
  std::vector<std::string> startup_names;
  std::vector<image> seen_images;
  std::vector<output_call> outputs;
  image decoded;
  const uchar* decoded_pixels = nullptr;

 private:
  // The call is listed before it may throw, so a failing call still shows up in calls. The counter
  // drops only when the first word matches: with fail_on_call = 2 the first match leaves 1, the
  // second reaches 0 and throws, and later ones go below 0 without throwing.
  void note(const std::string& call) {
    calls.push_back(call);
    const std::string op = call.substr(0, call.find(' '));
    if (op == fail_at && --fail_on_call == 0) throw hook_failure("scripted failure in " + op);
  }
  void record(output_call c, const image& im) {
    c.held = im;
    c.pixels = im.data;
    // The size is compared first because cv::norm needs two arrays of the same size. Before the
    // first after_pred_file there is no reference, and the flag stays false.
    c.pristine = !decoded.empty() && im.size() == decoded.size() &&
                 cv::norm(im, decoded, cv::NORM_INF) == 0;
    outputs.push_back(std::move(c));
  }
};

const std::string tildes(42, '~');

class BatchRun : public ::testing::Test {
 protected:
  // Only the image folder is created; the result folder is left to the run, so a test can check
  // whether it was made.
  BatchRun() { fs::create_directories(img_dir); }

  std::unique_ptr<recording_detector> make(class_index_map classes = {{"circle", 1}},
                                           std::vector<std::string> extra = {}) {
    // Extra arguments follow the two folders, so each test states only what it adds.
    std::vector<std::string> args{"--img_dir", img_dir.string(), "--pred_dir", pred_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<recording_detector>(std::make_shared<fixed_config>(std::move(classes)),
                                                args);
  }
  // A real JPEG of `rows` x `cols` pixels (grey when channels is 1).
  void write_jpg(const std::string& name, int rows = 24, int cols = 32, int channels = 3) {
    // Both sides must be at least 14 pixels, since the bright square covers 4 to 13 in each
    // direction. imwrite picks the format from the name's extension. A failed ASSERT_TRUE leaves
    // only this helper, not the calling test.
    cv::Mat im(rows, cols, CV_8UC(channels), cv::Scalar::all(90));
    im(cv::Rect(4, 4, 10, 10)).setTo(cv::Scalar::all(200));
    ASSERT_TRUE(cv::imwrite((img_dir / name).string(), im));
  }
  void write_bytes(const std::string& name, const std::string& bytes) {
    write_text(img_dir / name, bytes);
  }
  std::string img_file(const std::string& name) const { return (img_dir / name).string(); }

  temp_folder tmp;
  const fs::path& root = tmp.path();
  // These depend on each other and on root from left to right, so the order of declaration
  // matters. The result folder takes the last part of the image folder's name: out/cam01.
  const fs::path img_dir = root / "cam01", pred_dir = root / "out", save_dir = pred_dir / "cam01";
  log_capture log_;
};

// ---- order and reports

TEST_F(BatchRun, HooksAreCalledInRunOrder) {
  write_jpg("a.jpg");
  write_jpg("b.jpg");
  auto d = make();
  d->pred_file();
  ASSERT_EQ(d->startup_names.size(), 2u);
  // The listing order is not assumed: the names are taken as the run announced them, and the
  // expected calls are built from that.
  const auto& n = d->startup_names;
  std::vector<std::string> expected{"init_caffe", "get_pred_save_dir",
                                    "pred_file_startup " + n[0] + "," + n[1]};
  // With the save switches off, the four calls per image include neither a file prefix nor an
  // output.
  for (const auto& name : n)
    for (const std::string& c : {"before_pred_file " + img_file(name), std::string("pred_img"),
                                std::string("after_pred_file"),
                                std::string("get_pred_result_text")})
      expected.push_back(c);
  expected.push_back("pred_file_teardown");
  expected.push_back("get_summary_text_lines");
  EXPECT_EQ(d->calls, expected);
  EXPECT_EQ(d->_save_dir, save_dir.string());
  EXPECT_EQ(open_files_below(root), 0);
}

TEST_F(BatchRun, ReportFilesHoldHeadersCountsTimingsAndSummary) {
  write_jpg("a.jpg");
  auto d = make({{"square", 2}, {"cross", 4}, {"circle", 1}});
  pred_result r = success(0.25, table_of(2));
  // A class with an entry but no rows must be reported as 0, the same as a class without an entry.
  r.dets->emplace("square", det_rows{});          // entry without rows: 0
  (*r.dets)["unknown"] = table_of(1)["circle"];  // not a listed class
  // The first value becomes the "pred" column and the rest follow in the order of the header,
  // rounded to three places: 0.0104 gives 0.010, 0.0015 gives 0.002 and 0.0006 gives 0.001.
  r.tm = {0.25, 0.0104, 0.02, 0.03, 0.1, 0.0015, 0.002, 0.0006};
  d->script.push_back(r);
  d->extra_summary = {"custom line", ""};
  d->pred_file();

  // Classes are ordered by their index (1, 2, 4), not by name or as passed in. The unlisted class
  // gets no column.
  EXPECT_THAT(lines_of(save_dir / "detail.csv"),
              ElementsAre("name result circle square cross", "a.jpg Found 2 0 0"));

  const auto tm = lines_of(save_dir / "tm.csv");
  ASSERT_EQ(tm.size(), 2u);
  EXPECT_EQ(tm[0], "name total read save pred init resize split detect filter_conf merge scale");
  std::istringstream fields(tm[1]);
  std::string name;
  double total, read, save;
  fields >> name >> total >> read >> save;
  std::string rest;
  std::getline(fields, rest);
  EXPECT_EQ(name, "a.jpg");
  EXPECT_EQ(rest, " 0.250 0.010 0.020 0.030 0.100 0.002 0.002 0.001");
  // Three rounded fields can each be off by 0.0005, together 0.0015, which stays within the
  // tolerance.
  EXPECT_NEAR(total, read + 0.25 + save, 0.0021);  // each field rounded to 0.001
  EXPECT_THAT(tm[1], ::testing::MatchesRegex("a\\.jpg [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} .*"));

  // With a single image the average, longest and shortest times are the same, so both differences
  // are zero.
  EXPECT_EQ(read_all(save_dir / "summary.txt"),
            "\n" + tildes + "\nTime Avg: 0.250s\nTime Max: 0.250s  +0.000s\n"
            "Time Min: 0.250s  -0.000s\n" + tildes + "\n\ncustom line\n\n");
}

TEST_F(BatchRun, NoClassesLeaveTheTrailingSpaceOfDetailLines) {
  write_jpg("a.jpg");
  auto d = make({});
  d->pred_file();
  // The whole text is compared here to pin down the space that stands before the empty list of
  // counts.
  EXPECT_EQ(read_all(save_dir / "detail.csv"), "name result \na.jpg None \n");
}

TEST_F(BatchRun, LogsTheFolderTheCountAndPaddedImageLines) {
  write_jpg("a.jpg");
  auto d = make();
  d->script.push_back(success(0.4821, table_of(1)));
  d->pred_file();
  const auto& lines = log_.lines;
  EXPECT_THAT(lines, Contains("Predicting images in " + img_dir.string()));
  EXPECT_THAT(lines, Contains("Found 1 jpg files"));
  // Name padded to 50, result right-aligned in 10, time in 6.
  EXPECT_THAT(lines, Contains("1/1 a.jpg" + std::string(45, ' ') + " " + std::string(5, ' ') +
                              "Found" + " " + " 0.482s"));
  const std::string save_banner = "============================ SAVE ============================";
  EXPECT_EQ(save_banner.size(), 62u);
  auto it = std::find(lines.begin(), lines.end(), save_banner);
  ASSERT_NE(it, lines.end());
  // Checked before the neighbours are read, since the banner could be the first or last line.
  ASSERT_TRUE(it != lines.begin() && it + 1 != lines.end());
  EXPECT_EQ(*(it - 1), "");
  EXPECT_EQ(*(it + 1), "");
  // The summary is logged line by line as well, after the image lines.
  auto avg = std::find(lines.begin(), lines.end(), "Time Avg: 0.482s");
  ASSERT_NE(avg, lines.end());
  EXPECT_EQ(*(avg - 1), tildes);
  EXPECT_EQ(*(avg - 2), "");
}

TEST_F(BatchRun, LongNamesAreWrittenWholeInTheImageLine) {
  // At 64 characters the name exceeds the 50-character column. The width is a minimum, so the name
  // is not cut and the following columns move right.
  const std::string name = std::string(60, 'n') + ".jpg";
  write_jpg(name);
  auto d = make();
  d->script.push_back(success(12.3456));
  d->pred_file();
  EXPECT_THAT(log_.lines, Contains("1/1 " + name + "       None 12.346s"));
}

TEST_F(BatchRun, OnlyExactJpgNamesArePredicted) {
  write_jpg("a.jpg");
  // The ending is matched with its case, so this file and the .jpeg one are neither counted nor
  // predicted.
  write_jpg("b.JPG");
  write_jpg("c.jpeg");
  auto d = make();
  d->pred_file();
  EXPECT_EQ(d->startup_names, std::vector<std::string>{"a.jpg"});
  EXPECT_THAT(log_.lines, Contains("Found 1 jpg files"));
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 2u);
}

TEST_F(BatchRun, FailedImageKeepsItsNumberLowersTheAverageAndHasNoReportLine) {
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_jpg(f);
  auto d = make();
  // The default-made result in the middle is the failed image.
  d->script = {success(0.5, table_of(1)), pred_result{}, success(0.7)};
  d->pred_file();
  const auto& n = d->startup_names;
  ASSERT_EQ(n.size(), 3u);

  // The failed image is logged as an error with its own number, and the image after it is still
  // 3/3.
  EXPECT_THAT(log_.errors, ElementsAre(fmt::format("2/3 {:<50}    Failed!", n[1])));
  EXPECT_EQ(std::count(d->calls.begin(), d->calls.end(), "after_pred_file"), 2);
  const auto detail = lines_of(save_dir / "detail.csv");
  EXPECT_THAT(detail, ElementsAre("name result circle", n[0] + " Found 1", n[2] + " None 0"));
  const auto tm = lines_of(save_dir / "tm.csv");
  ASSERT_EQ(tm.size(), 3u);
  EXPECT_EQ(tm[1].substr(0, n[0].size() + 1), n[0] + " ");
  EXPECT_EQ(tm[2].substr(0, n[2].size() + 1), n[2] + " ");
  // The average divides by all three images: (0.5 + 0.7) / 3 = 0.4. That puts it below the
  // shortest successful time, and 0.4 - 0.5 = -0.1 printed after the fixed minus sign gives
  // "--0.100s".
  EXPECT_THAT(lines_of(save_dir / "summary.txt"),
              ElementsAre("", tildes, "Time Avg: 0.400s", "Time Max: 0.700s  +0.300s",
                          "Time Min: 0.500s  --0.100s", tildes, ""));
  EXPECT_THAT(log_.lines, Contains(::testing::StartsWith("3/3 " + n[2])));
}

TEST_F(BatchRun, CorruptAndEmptyFilesReachPredImgEmptyAndTheRunGoesOn) {
  write_bytes("corrupt.jpg", "\xff\xd8 not really a jpeg");
  write_bytes("empty.jpg", "");
  write_jpg("grey.jpg", 20, 30, 1);
  // Like the real prediction: an empty image is a failure.
  struct empty_fails : recording_detector {
    using recording_detector::recording_detector;
    pred_result pred_img(const image& im) override {
      // Called for its recording only; the result it returns is dropped.
      recording_detector::pred_img(im);
      return im.empty() ? pred_result{} : success(0.2);
    }
  };
  auto e = std::make_unique<empty_fails>(std::make_shared<fixed_config>(class_index_map{}),
                                         std::vector<std::string>{"--img_dir", img_dir.string(),
                                                                  "--pred_dir", pred_dir.string()});
  e->pred_file();
  ASSERT_EQ(e->seen_images.size(), 3u);
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& im = e->seen_images[i];
    // Files are told apart by name because their place in the listing is not fixed. The expected
    // error lines are collected in that same order, with their numbers.
    if (e->startup_names[i] == "grey.jpg") {
      // Decoded as stored: one channel, not expanded to three.
      EXPECT_EQ(im.rows, 20);
      EXPECT_EQ(im.cols, 30);
      EXPECT_EQ(im.channels(), 1);
    } else {
      EXPECT_TRUE(im.empty()) << e->startup_names[i];
      failed.push_back(fmt::format("{}/3 {:<50}    Failed!", i + 1, e->startup_names[i]));
    }
  }
  EXPECT_THAT(log_.errors, ElementsAreArray(failed));
  EXPECT_THAT(lines_of(save_dir / "detail.csv"), ElementsAre("name result ", "grey.jpg None "));
  // One success of 0.2 s spread over three images gives 0.067 s.
  EXPECT_THAT(lines_of(save_dir / "summary.txt"), Contains("Time Avg: 0.067s"));
}

TEST_F(BatchRun, FolderWithoutJpgStillTearsDownAndWritesTheSummary) {
  // imwrite makes a real PNG here, so the folder holds an image that the listing must skip.
  write_jpg("only.png");
  auto d = make();
  d->pred_file();
  EXPECT_THAT(log_.lines, Contains("Found 0 jpg files"));
  // The name list is empty, so the noted call ends in a space.
  EXPECT_THAT(d->calls, Contains("pred_file_startup "));
  EXPECT_THAT(d->calls, Contains("pred_file_teardown"));
  // Without images the times are reported as zero.
  EXPECT_THAT(lines_of(save_dir / "summary.txt"),
              ElementsAre("", tildes, "Time Avg: 0.000s", "Time Max: 0.000s  +0.000s",
                          "Time Min: 0.000s  -0.000s", tildes, ""));
  EXPECT_THAT(lines_of(save_dir / "tm.csv"), ElementsAre(::testing::StartsWith("name total")));
  EXPECT_THAT(lines_of(save_dir / "detail.csv"), ElementsAre("name result circle"));
}

TEST_F(BatchRun, ChangesOfAfterPredFileCarryIntoTheReports) {
  write_jpg("a.jpg");
  auto d = make({{"circle", 1}, {"square", 2}});
  // The scripted result has no detections. The "Found" and the count of 3 can come only from the
  // table as the hook left it.
  d->change_table = [](det_dict& t) { t["square"] = table_of(3)["circle"]; };
  d->pred_file();
  EXPECT_THAT(lines_of(save_dir / "detail.csv"), Contains("a.jpg Found 0 3"));
}

TEST_F(BatchRun, ExistingReportsAreReplaced) {
  write_jpg("a.jpg");
  fs::create_directories(save_dir);
  // Three old lines against the two expected afterwards, header and image, show that the file is
  // replaced and not added to.
  write_text(save_dir / "tm.csv", "old\nold\nold\n");
  write_text(save_dir / "other.txt", "kept");
  make()->pred_file();
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 2u);
  EXPECT_EQ(read_all(save_dir / "other.txt"), "kept");
}

// ---- errors that end the run

struct failure_case {
  std::string what;
  std::string fail_at;
  int on_call;
  std::vector<std::string> extra_args;
  // Also the number of images the summary must report as done.
  std::size_t tm_lines;  // image lines in tm.csv and detail.csv
};
// Makes GoogleTest print a failing case by its text.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.what; }

class BatchRunFailure : public BatchRun, public ::testing::WithParamInterface<failure_case> {};

TEST_P(BatchRunFailure, ErrorPassesUnchangedAndReportsKeepWhatWasWritten) {
  const auto& c = GetParam();
  write_jpg("a.jpg");
  write_jpg("b.jpg");
  auto d = make({{"circle", 1}}, c.extra_args);
  d->fail_at = c.fail_at;
  d->fail_on_call = c.on_call;
  // The type is part of the check: an error rethrown as a plain runtime_error with the same text
  // would not match.
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<hook_failure>("scripted failure in " + c.fail_at));
  EXPECT_EQ(open_files_below(root), 0) << "report files left open";
  // The added 1 is the header line, which is there even when the first image was not finished.
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 1 + c.tm_lines);
  EXPECT_EQ(lines_of(save_dir / "detail.csv").size(), 1 + c.tm_lines);
  // The summary covers the images done (0.1 s each) and says why the run
  // ended; the hooks' own summary lines are not asked for.
  const std::string avg = c.tm_lines ? "0.100" : "0.000";
  // The total is 2 even if pred_file_startup fails, because the folder has been listed by then. A
  // failure in the teardown or summary hooks reports 2 of 2.
  const std::string ended = fmt::format("Run ended early after {} of 2 images: scripted failure in {}",
                                        c.tm_lines, c.fail_at);
  EXPECT_THAT(lines_of(save_dir / "summary.txt"),
              ElementsAre("", tildes, "Time Avg: " + avg + "s",
                          fmt::format("Time Max: {}s  +0.000s", avg),
                          fmt::format("Time Min: {}s  -0.000s", avg), tildes, "", ended));
  EXPECT_THAT(log_.lines, Contains(ended));
}

// Failures in the save step of an image leave that image out of the reports: the second
// save_pred_img fails and one line remains; the first save_label_files fails and none does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRunFailure,
    ::testing::Values(
        failure_case{"pred_file_startup", "pred_file_startup", 1, {}, 0},
        failure_case{"before_pred_file of the second image", "before_pred_file", 2, {}, 1},
        failure_case{"pred_img of the second image", "pred_img", 2, {}, 1},
        failure_case{"after_pred_file of the first image", "after_pred_file", 1, {}, 0},
        failure_case{"result text of the second image", "get_pred_result_text", 2, {}, 1},
        failure_case{"result image of the second image", "save_pred_img", 2,
                     {"--save_img", "True"}, 1},
        failure_case{"label files of the first image", "save_label_files", 1,
                     {"--save_mark", "True", "--save_label", "True"}, 0},
        failure_case{"teardown", "pred_file_teardown", 1, {}, 2},
        failure_case{"summary lines", "get_summary_text_lines", 1, {}, 2}),
    testing_support::case_name{});

TEST_F(BatchRun, UnsetImageFolderIsNamedBeforeAnythingIsCreated) {
  auto d = make();
  d->set_arg("img_dir", std::monostate{});
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("img_dir")));
  // The run stops before it asks for the result folder, so nothing has been created on disk.
  EXPECT_THAT(d->calls, ElementsAre("init_caffe"));
  EXPECT_FALSE(fs::exists(pred_dir));
}

TEST_F(BatchRun, UnsetResultFolderIsNamed) {
  auto d = make();
  d->set_arg("pred_dir", std::monostate{});
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("pred_dir")));
}

TEST_F(BatchRun, ResultFolderThatCannotBeCreatedIsNamed) {
  // A plain file stands where the result folder's parent should be, so no folder can be created
  // below it.
  touch(root / "plain");
  auto d = make();
  d->set_arg("pred_dir", (root / "plain").string());
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr((root / "plain" / "cam01").string())));
}

TEST_F(BatchRun, ImageFolderThatCannotBeListedIsNamedAndReportsAreClosed) {
  auto d = make();
  const fs::path missing = root / "missing";
  d->set_arg("img_dir", missing.string());
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(missing.string())));
  // The result folder and its report headers exist although the listing failed, so the reports are
  // opened first and must be closed again on this error.
  const fs::path reports = pred_dir / "missing";
  EXPECT_THAT(lines_of(reports / "detail.csv"), ElementsAre("name result circle"));
  EXPECT_EQ(open_files_below(root), 0);
}

TEST_F(BatchRun, ImageFolderThatCannotBeListedEndsTheSummaryWithTheReason) {
  auto d = make();
  const fs::path missing = root / "missing";
  d->set_arg("img_dir", missing.string());
  EXPECT_THROW(d->pred_file(), std::runtime_error);
  const auto summary = lines_of(pred_dir / "missing" / "summary.txt");
  // The eight lines are the blank line, the rule, three times, the second rule, another blank line
  // and the reason. Asserted first because back() needs a line to return.
  ASSERT_EQ(summary.size(), 8u);
  EXPECT_THAT(summary.back(), ::testing::StartsWith("Run ended early after 0 of 0 images: image folder '" +
                                                   missing.string() + "' cannot be listed: "));
}

// ---- stop requests, locks and links

TEST_F(BatchRun, StopRequestEndsTheRunAfterTheImageInHandWithTheSummarySayingSo) {
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_jpg(f);
  auto d = make();
  // The request arrives while the first image is being handled, after its prediction. The run
  // still writes that image's reports before it stops.
  d->change_table = [](det_dict&) { request_run_stop(SIGTERM); };
  try {
    d->pred_file();
    ADD_FAILURE() << "the run was not stopped";
  } catch (const run_stopped& e) {
    EXPECT_EQ(e.signal(), SIGTERM);
    EXPECT_STREQ(e.what(), "the run was stopped by SIGTERM (signal 15)");
  }
  // Without this the pending request would carry over to later runs in the same process.
  clear_run_stop();
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 2u) << "the image in hand is written";
  const auto summary = lines_of(save_dir / "summary.txt");
  ASSERT_FALSE(summary.empty());
  // One image of three is done: the stop is noticed between images, and the reason is the
  // exception's own text.
  EXPECT_EQ(summary.back(),
            "Run ended early after 1 of 3 images: the run was stopped by SIGTERM (signal 15)");
  EXPECT_EQ(open_files_below(root), 0);
}

TEST_F(BatchRun, SecondRunIntoAResultFolderInUseIsRefusedAndTheFirstGoesOn) {
  write_jpg("a.jpg");
  auto first = make();
  auto second = make();
  {
    // Runs the first detector step by step, so that the second run can be started while the first
    // is open.
    folder_run_session session(*first, false);
    session.begin();
    // Comes after begin(), when the first run already holds the folder's lock.
    EXPECT_THAT([&] { second->pred_file(); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    "result folder '" + save_dir.string() +
                    "' is in use: another run is writing into it (it holds the folder's lock)"));
    // The refused attempt must not disturb the open session: it goes through its images in listing
    // order and then ends as usual.
    for (std::size_t i = 0; i < session.names().size(); ++i)
      session.submit(predict_and_save_image(*first, session.img_dir(), i, session.names()[i],
                                            session.keys(), session.limits()));
    session.end();
  }
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 2u);
  EXPECT_NO_THROW(second->pred_file()) << "free once the first run is over";
}

TEST_F(BatchRun, LinkInPlaceOfTheResultFolderIsRefusedAndNothingIsWrittenThroughIt) {
  write_jpg("a.jpg");
  fs::create_directories(root / "victim");
  fs::create_directories(pred_dir);
  // The link leads to an existing folder, so a check that merely asks whether the result folder
  // exists would pass, and the reports would land in "victim".
  fs::create_symlink(root / "victim", save_dir);
  auto d = make();
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
                  "result folder '" + save_dir.string() + "' is a symbolic link")));
  EXPECT_TRUE(fs::is_empty(root / "victim"));
}

TEST_F(BatchRun, JpgFileThatCannotBeOpenedEndsTheRunNamingIt) {
  write_jpg("a.jpg");
  // The link's name ends in .jpg, so it is listed, but its target does not exist. A file that
  // cannot be opened ends the run, whereas one that opens but does not decode counts only as a
  // failed image.
  fs::create_symlink(root / "nowhere.jpg", img_dir / "dangling.jpg");
  auto d = make();
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("image file '" + img_file("dangling.jpg") + "' cannot be read: No such file")));
  EXPECT_EQ(open_files_below(root), 0);
}

// ---- the save step

struct save_case {
  std::string what;
  std::vector<std::string> switches;
  std::vector<std::string> expected;  // "operation table name suffix data"
};
void PrintTo(const save_case& c, std::ostream* os) { *os << c.what; }

class BatchSaveStep : public BatchRun, public ::testing::WithParamInterface<save_case> {};

TEST_P(BatchSaveStep, SwitchesChooseOutputsTablesNamesAndSuffixes) {
  write_jpg("x.jpg");
  auto d = make({{"circle", 1}}, GetParam().switches);
  pred_result r = success(0.1, table_of(1));
  // Three, two and one rows make the tables distinguishable by comparison alone, which the names
  // "all", "merge" and "dets" below rely on.
  r.marks.mark_dets_all = table_of(3);
  r.marks.mark_dets_merge = table_of(2);
  r.marks.split_locs = tile_locs{{0, 0, 16, 24}, {16, 0, 32, 24}};
  d->script.push_back(r);
  d->pred_file();

  std::vector<std::string> got;
  for (const auto& o : d->outputs) {
    const std::string table = o.dets == table_of(1)   ? "dets"
                              : o.dets == table_of(3) ? "all"
                              : o.dets == table_of(2) ? "merge"
                                                      : "?";
    // Builds the text that the table of cases uses: operation, table, file name, quoted suffix,
    // and " data" when save_data is set.
    got.push_back(fmt::format("{} {} {} '{}'{}", o.op, table, o.name, o.suffix,
                              o.save_data ? " data" : ""));
    if (o.op == "save_mark_img") {
      EXPECT_EQ(o.split_locs, r.marks.split_locs);
      // The scripted result sets no factors, so 1.0 is the default for an image that was not
      // resized.
      EXPECT_EQ(o.scale_w, 1.0);
      EXPECT_EQ(o.scale_h, 1.0);
    }
  }
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(lines_of(save_dir / "detail.csv").size(), 2u);  // reports as usual
}

// Labels depend on the switch of the image they belong to: --save_label adds "_pred" files only
// with --save_img and "_mark" files only with --save_mark. Images carry the result word in front
// of their name, label files the plain name. "true" and "1" do not switch an output on; "True"
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchSaveStep,
    ::testing::Values(
        save_case{"all off", {}, {}},
        save_case{"label alone writes nothing", {"--save_label", "True"}, {}},
        save_case{"lower case true is off", {"--save_img", "true", "--save_mark", "1"}, {}},
        save_case{"result image", {"--save_img", "True"},
                  {"save_pred_img dets Found_x.jpg '' data"}},
        save_case{"result image and labels", {"--save_img", "True", "--save_label", "True"},
                  {"save_pred_img dets Found_x.jpg '' data",
                   "save_label_files dets x.jpg '_pred'"}},
        save_case{"mark images without result image", {"--save_mark", "True"},
                  {"save_mark_img all Found_x.jpg '_all' data",
                   "save_mark_img merge Found_x.jpg '_merge' data"}},
        save_case{"mark images and labels", {"--save_mark", "True", "--save_label", "True"},
                  {"save_mark_img all Found_x.jpg '_all' data",
                   "save_mark_img merge Found_x.jpg '_merge' data",
                   "save_label_files all x.jpg '_mark_all'",
                   "save_label_files merge x.jpg '_mark_merge'"}},
        save_case{"everything",
                  {"--save_img", "True", "--save_mark", "True", "--save_label", "True"},
                  {"save_pred_img dets Found_x.jpg '' data", "save_label_files dets x.jpg '_pred'",
                   "save_mark_img all Found_x.jpg '_all' data",
                   "save_mark_img merge Found_x.jpg '_merge' data",
                   "save_label_files all x.jpg '_mark_all'",
                   "save_label_files merge x.jpg '_mark_merge'"}}),
    testing_support::case_name{});

TEST_F(BatchRun, DrawingOutputsGetTheirOwnCopyAndLabelsTheImageItself) {
  write_jpg("x.jpg");
  auto d = make({{"circle", 1}},
                {"--save_img", "True", "--save_mark", "True", "--save_label", "True"});
  d->pred_file();
  // One result image, one label file for it, two mark images and two mark label files.
  ASSERT_EQ(d->outputs.size(), 6u);
  std::vector<const uchar*> copies;
  for (const auto& o : d->outputs) {
    if (o.op == "save_label_files") {
      EXPECT_EQ(o.pixels, d->decoded_pixels) << o.suffix;
    } else {
      EXPECT_NE(o.pixels, d->decoded_pixels) << o.op << o.suffix;
      // Comparing addresses works because each recorded call keeps its image alive; freed memory
      // could otherwise be handed out again for the next copy.
      EXPECT_THAT(copies, Not(Contains(o.pixels))) << "copy shared by two drawings";
      copies.push_back(o.pixels);
    }
    // Drawing happens on copies: every output sees the decoded pixels.
    EXPECT_TRUE(o.pristine) << o.op << o.suffix;
  }
}

TEST_F(BatchRun, ResultWordOfADerivedDetectorNamesImagesAndFillsTheReport) {
  write_jpg("x.jpg");
  auto d = make({{"circle", 1}}, {"--save_img", "True", "--save_mark", "True"});
  d->result_text = "Hit";
  d->pred_file();
  EXPECT_THAT(d->calls, Contains("get_pred_file_prefix Hit"));
  // Three images are named from this word, yet the prefix is asked for once and reused.
  EXPECT_EQ(std::count(d->calls.begin(), d->calls.end(), "get_pred_file_prefix Hit"), 1);
  ASSERT_EQ(d->outputs.size(), 3u);
  for (const auto& o : d->outputs) EXPECT_EQ(o.name, "Hit_x.jpg");
  // The word fills the result column even though no detection was counted.
  EXPECT_THAT(lines_of(save_dir / "detail.csv"), Contains("x.jpg Hit 0"));
}

TEST_F(BatchRun, MarkLabelFilesAreMappedOntoTheInputImage) {
  // Large enough to contain the region below, whose corner (110, 90) lies inside 120 x 100 pixels.
  write_jpg("x.jpg", 100, 120);
  auto d = make({{"circle", 1}},
                {"--save_mark", "True", "--save_label", "True", "--roi_x1", "10", "--roi_y1",
                 "20", "--roi_x2", "110", "--roi_y2", "90"});
  pred_result r = success(0.1, {});
  // Resized region coordinates: the region was shrunk to half its width
  // and a quarter of its height.
  r.marks.mark_dets_all = {{"circle", {{4, 6, 8, 10, 0.9f}}}};
  r.marks.mark_dets_merge = {{"circle", {{5, 1, 9, 3, 0.8f}}}, {"square", {}}};
  // For the first table's box this gives x = 4 / 0.5 + 10 = 18 and 8 / 0.5 + 10 = 26, and y = 6 /
  // 0.25 + 20 = 44 and 10 / 0.25 + 20 = 60.
  r.marks.resize_scale_w = 0.5;
  r.marks.resize_scale_h = 0.25;
  d->script.push_back(r);
  d->pred_file();
  ASSERT_EQ(d->outputs.size(), 4u);
  // Mark images get the tables as they are, with the factors.
  EXPECT_EQ(d->outputs[0].dets, r.marks.mark_dets_all);
  EXPECT_EQ(d->outputs[0].scale_w, 0.5);
  EXPECT_EQ(d->outputs[0].scale_h, 0.25);
  EXPECT_EQ(d->outputs[1].dets, r.marks.mark_dets_merge);
  // Label files get them divided by the factors and moved by the origin.
  EXPECT_EQ(d->outputs[2].dets, (det_dict{{"circle", {{18, 44, 26, 60, 0.9f}}}}));
  // Here x is 5 / 0.5 + 10 = 20 and 9 / 0.5 + 10 = 28, and y is 1 / 0.25 + 20 = 24 and 3 / 0.25 +
  // 20 = 32. The class without rows keeps its entry.
  EXPECT_EQ(d->outputs[3].dets,
            (det_dict{{"circle", {{20, 24, 28, 32, 0.8f}}}, {"square", {}}}));
}

TEST_F(BatchRun, MarkLabelFilesWithoutRegionOrResizeAreUnchanged) {
  write_jpg("x.jpg");
  auto d = make({{"circle", 1}}, {"--save_mark", "True", "--save_label", "True"});
  pred_result r = success(0.1, {});
  r.marks.mark_dets_all = {{"circle", {{4, 6, 8, 10, 0.9f}}}};
  r.marks.mark_dets_merge = {{"circle", {{5, 1, 9, 3, 0.8f}}}};
  d->script.push_back(r);
  d->pred_file();
  ASSERT_EQ(d->outputs.size(), 4u);
  // With factors of 1 and no region origin the mapping changes nothing, so the tables must come
  // through exactly.
  EXPECT_EQ(d->outputs[2].dets, r.marks.mark_dets_all);
  EXPECT_EQ(d->outputs[3].dets, r.marks.mark_dets_merge);
}

// An image without detections is not skipped: the drawing and the label file are both requested,
// with an empty table.
TEST_F(BatchRun, ImageWithoutDetectionsGetsEveryOutputNamedNone) {
  write_jpg("x.jpg");
  auto d = make({{"circle", 1}}, {"--save_img", "True", "--save_label", "True"});
  d->pred_file();
  ASSERT_EQ(d->outputs.size(), 2u);
  EXPECT_EQ(d->outputs[0].name, "None_x.jpg");
  EXPECT_TRUE(d->outputs[0].dets.empty());
  EXPECT_EQ(d->outputs[1].name, "x.jpg");
}

}  // namespace
}  // namespace odp

// ---- opt-in exports

namespace odp {
namespace {

TEST_F(BatchRun, ExportsHoldTheSuccessfulImagesInListingOrder) {
  // 24 rows and 32 columns, which the COCO file must give as width 32 and height 24.
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_jpg(f, 24, 32);
  auto d = make({{"circle", 1}, {"square", 2}},
                {"--save_img", "True", "--save_mark", "True", "--save_label", "True"});
  d->_exports.voc_compat = true;
  d->_exports.coco_file = (root / "coco" / "run.json").string();
  // The second image fails and must be missing from the exports, while the third is still written
  // after it.
  d->script = {success(0.1, table_of(2)), pred_result{}, success(0.1, table_of(1, "square"))};
  d->pred_file();
  const auto& n = d->startup_names;
  ASSERT_EQ(n.size(), 3u);
  // Drops the four characters of ".jpg", as the image list holds names without the extension.
  auto stem = [](const std::string& s) { return s.substr(0, s.size() - 4); };

  // Each kind of label file has its own dataset folder, and the three list the same two images.
  for (const char* suffix : {"_pred", "_mark_all", "_mark_merge"}) {
    const fs::path dir = save_dir / (std::string("dataset") + suffix);
    EXPECT_THAT(lines_of(dir / "ImageSets" / "Main" / "default.txt"),
                ElementsAre(stem(n[0]), stem(n[2])))
        << suffix;
    EXPECT_THAT(lines_of(dir / "labelmap.txt"),
                ElementsAre("# label:color_rgb:parts:actions", "background:0,0,0::",
                            "circle:0,0,255::", "square:0,0,255::"))
        << suffix;
  }
  const std::string coco = read_all(root / "coco" / "run.json");
  for (const std::string& name : {n[0], n[2]})
    EXPECT_THAT(coco, HasSubstr("\"file_name\":\"" + name + "\",\"width\":32,\"height\":24"));
  EXPECT_THAT(coco, Not(HasSubstr(n[1])));
  // Both end pixels count: the width is 18 - 10 + 1 = 9 and the height 9 - 2 + 1 = 8.
  EXPECT_THAT(coco, HasSubstr("\"bbox\":[10.0,2.0,9.0,8.0]"));  // rows (10, 2, 18, 9)
  EXPECT_THAT(coco, HasSubstr("{\"id\":2,\"name\":\"square\"}"));
}

TEST_F(BatchRun, WithoutLabelFilesVocCompatWritesNoDatasetFolder) {
  write_jpg("a.jpg");
  auto d = make({{"circle", 1}}, {"--save_img", "True"});
  d->_exports.voc_compat = true;
  d->pred_file();
  // The names are checked by their start: rfind with position 0 gives npos unless the name begins
  // with "dataset", which covers the three suffixes at once.
  for (const auto& e : fs::directory_iterator(save_dir))
    EXPECT_EQ(e.path().filename().string().rfind("dataset", 0), std::string::npos) << e.path();
}

TEST_F(BatchRun, RunEndingWithAnErrorLeavesNoExportFiles) {
  write_jpg("a.jpg");
  write_jpg("b.jpg");
  auto d = make({{"circle", 1}}, {"--save_img", "True", "--save_label", "True"});
  d->_exports.voc_compat = true;
  d->_exports.coco_file = (root / "run.json").string();
  d->fail_at = "save_pred_img";
  // The first image has been completed by then, so the exports had something to hold when the run
  // failed. Neither the final files nor the temporary images file may remain.
  d->fail_on_call = 2;
  EXPECT_THROW(d->pred_file(), hook_failure);
  EXPECT_FALSE(fs::exists(root / "run.json"));
  EXPECT_FALSE(fs::exists(root / "run.json.images.tmp"));
  EXPECT_FALSE(fs::exists(save_dir / "dataset_pred" / "ImageSets" / "Main" / "default.txt"));
  EXPECT_FALSE(fs::exists(save_dir / "dataset_pred" / "labelmap.txt"));
  EXPECT_EQ(open_files_below(root), 0);
}

TEST_F(BatchRun, ClassTheLabelMapCannotHoldEndsTheRunBeforeTheFirstImage) {
  write_jpg("a.jpg");
  // The label map separates its fields with colons, so a class name that contains one could not be
  // read back from its line.
  auto d = make({{"a:b", 1}}, {"--save_img", "True", "--save_label", "True"});
  d->_exports.voc_compat = true;
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("class 'a:b'")));
  // The class names are checked up front, so the error costs no prediction.
  EXPECT_THAT(d->calls, Not(Contains("pred_img")));
}

}  // namespace
}  // namespace odp
