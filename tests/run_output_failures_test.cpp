// Errors inside one image of a folder run with the real output operations:
// a write that fails, memory that runs out, a name prefix that would leave
// its folder. The run stops naming the cause, earlier images keep their
// report lines, and the summary says the run ended early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "run/run_error.h"
#include "case_name.h"
#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::fixed_config;
using testing_support::lines_of;
using testing_support::log_capture;
using testing_support::open_files_below;
using testing_support::temp_folder;

// Every image predicted with one circle; the hooks of the second image can
// be changed by the test. The output operations are the real ones.
class one_circle_detector : public od_pred {
 public:
  using od_pred::od_pred;
  void init_caffe() override {}
  void before_pred_file(const std::string& img_file) override {
    files.push_back(img_file);
    // The number of files seen so far tells which image is being worked on, so the hook hits the
    // second one whatever the listing order.
    if (files.size() == 2 && before_second) before_second(img_file);
  }
  pred_result pred_img(const image& im) override {
    // Relies on before_pred_file having already counted this image.
    if (files.size() == 2 && pred_second) pred_second();
    pred_result r;
    r.dets = det_dict{{"circle", {{2, 2, 9, 9, 0.9f}}}};
    // A fixed time makes the summary predictable: 0.250s.
    r.tm.total = 0.25;
    // Marks are filled so that the mark images and mark data files have something to show.
    r.marks.mark_dets_all = r.marks.mark_dets_merge = *r.dets;
    // One tile that covers the whole image.
    r.marks.split_locs = tile_locs{{0, 0, im.cols, im.rows}};
    return r;
  }
  std::string get_pred_file_prefix(const det_dict& d, const image& im,
                                   const std::string& text) override {
    // Optional rather than an empty-string test, so that an empty prefix could be set as well.
    return prefix ? *prefix : od_pred::get_pred_file_prefix(d, im, text);
  }

  std::vector<std::string> files;  // before_pred_file's arguments
  std::function<void(const std::string&)> before_second;
  std::function<void()> pred_second;
  std::optional<std::string> prefix;
};

class BatchOutputFailures : public ::testing::Test {
 protected:
  BatchOutputFailures() {
    fs::create_directories(img_dir);
    // 16 wide and 12 high, which leaves room for the circle's box from 2 to 9.
    for (const char* n : {"a.jpg", "b.jpg"})
      cv::imwrite((img_dir / n).string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(0, 80, 160)));
  }
  std::unique_ptr<one_circle_detector> make() {
    // Result images, marks and labels are all switched on, so the outputs named in the blocked
    // cases are really written.
    return std::make_unique<one_circle_detector>(
        std::make_shared<fixed_config>(class_index_map{{"circle", 1}}),
        std::vector<std::string>{"--img_dir", img_dir.string(), "--pred_dir", pred_dir.string(),
                                 "--save_img", "True", "--save_mark", "True", "--save_label",
                                 "True"});
  }
  // The run's error message; the run must end with an error.
  template <class E>
  std::string error_of(one_circle_detector& d) {
    // Catches E alone. An error of another type passes through and fails the test, so the type is
    // checked along with the text.
    try {
      d.pred_file();
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << "the run ended without the expected error";
    return "";
  }
  // The reports after the second image ended the run with `why`: the first
  // image's lines stay, the second has none, the summary says so.
  void expect_reports_of_first_image_only(const one_circle_detector& d, const std::string& why) {
    // A failed ASSERT leaves only this helper. The first image's name is taken from files, since
    // either file may come first.
    ASSERT_EQ(d.files.size(), 2u);
    const std::string first = fs::path(d.files[0]).filename().string();
    const auto tm = lines_of(save_dir / "tm.csv");
    ASSERT_EQ(tm.size(), 2u);
    // One character more than the name, to include the blank that ends it.
    EXPECT_EQ(tm[1].substr(0, first.size() + 1), first + " ");
    EXPECT_THAT(lines_of(save_dir / "detail.csv"),
                ElementsAre("name result circle", first + " Found 1"));
    // With a single finished image, average, maximum and minimum coincide and both differences are
    // zero.
    EXPECT_THAT(lines_of(save_dir / "summary.txt"),
                ElementsAre("", tildes, "Time Avg: 0.250s", "Time Max: 0.250s  +0.000s",
                            "Time Min: 0.250s  -0.000s", tildes, "",
                            "Run ended early after 1 of 2 images: " + why));
    // The failed image must leave neither an open file nor a temporary one anywhere below root.
    EXPECT_EQ(open_files_below(root), 0);
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
  }

  temp_folder tmp;
  const fs::path& root = tmp.path();
  const fs::path img_dir = root / "cam01", pred_dir = root / "out", save_dir = pred_dir / "cam01";
  const std::string tildes = std::string(42, '~');
  log_capture log_;
};

// ---- a write that fails

struct blocked_case {
  std::string what;
  std::string kind;  // as the error names it
  // The output file of an image `stem`.jpg, below the result folder.
  std::function<fs::path(const std::string& stem)> file;
};
void PrintTo(const blocked_case& c, std::ostream* os) { *os << c.what; }

class BlockedOutput : public BatchOutputFailures,
                      public ::testing::WithParamInterface<blocked_case> {};

TEST_P(BlockedOutput, EndsTheRunNamingTheFileAndTheSecondImageGetsNoReportLine) {
  const auto& c = GetParam();
  auto d = make();
  fs::path blocked;
  // Blocks the path just before the second image is written, so the first image's outputs go
  // through normally. The path is kept for the expected message.
  d->before_second = [&](const std::string& img_file) {
    blocked = save_dir / c.file(fs::path(img_file).stem().string());
    fs::create_directories(blocked);  // a folder where the file goes
  };
  const std::string msg = error_of<std::runtime_error>(*d);
  EXPECT_EQ(msg, fmt::format("cannot write {} '{}': Is a directory", c.kind, blocked.string()));
  expect_reports_of_first_image_only(*d, msg);
}

// Result and mark files carry the prefix "Found_", while the annotation and the label image copy
// keep the plain image name.
INSTANTIATE_TEST_SUITE_P(
    Outputs, BlockedOutput,
    ::testing::Values(
        blocked_case{"result image", "image",
                     [](const std::string& s) { return fs::path("images_pred") / ("Found_" + s + ".jpg"); }},
        blocked_case{"result data file", "data file",
                     [](const std::string& s) { return fs::path("data_pred") / ("Found_" + s + ".csv"); }},
        blocked_case{"mark image", "image",
                     [](const std::string& s) { return fs::path("images_mark_merge") / ("Found_" + s + ".jpg"); }},
        blocked_case{"mark data file", "data file",
                     [](const std::string& s) { return fs::path("data_mask_all") / ("Found_" + s + ".csv"); }},
        blocked_case{"annotation", "annotation file",
                     [](const std::string& s) { return fs::path("dataset_pred/Annotations") / (s + ".xml"); }},
        blocked_case{"label image copy", "image",
                     [](const std::string& s) { return fs::path("dataset_mark_all/JPEGImages") / (s + ".jpg"); }}),
    testing_support::case_name{});

// ---- memory that runs out

TEST_F(BatchOutputFailures, OutOfMemoryNamesTheImageAndStaysAnOutOfMemoryError) {
  // Two sources of the same condition: the standard exception, and OpenCV's own for a matrix of
  // 2^30 x 2^30 x 4 = 2^62 bytes, which no machine can provide.
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"std::bad_alloc", [] { throw std::bad_alloc(); }},
      {"Failed to allocate", [] { cv::Mat(1, 1, CV_8U).create(1 << 30, 1 << 30, CV_8UC4); }},
  };
  for (const auto& [original, fail] : cases) {
    SCOPED_TRACE(original);
    // Clears the previous case's reports, so the line counts below belong to this run.
    fs::remove_all(pred_dir);
    auto d = make();
    d->pred_second = fail;
    // OpenCV's exception must arrive as std::bad_alloc too, so a caller can catch one type for
    // both.
    const std::string msg = error_of<std::bad_alloc>(*d);
    ASSERT_EQ(d->files.size(), 2u);
    EXPECT_THAT(msg, ::testing::StartsWith("out of memory while working on image file '" +
                                           d->files[1] + "': "));
    // The original text is kept behind the image's name.
    EXPECT_THAT(msg, HasSubstr(original));
    expect_reports_of_first_image_only(*d, msg);
  }
}

TEST(RunError, OnlyOutOfMemoryErrorsAreRenamed) {
  const auto other = std::make_exception_ptr(std::runtime_error("disk"));
  // Equal exception pointers refer to the same exception object: the error is passed on untouched,
  // not copied or wrapped.
  EXPECT_EQ(name_out_of_memory(other, "x.jpg"), other);
  const auto oom = std::make_exception_ptr(std::bad_alloc());
  EXPECT_EQ(name_out_of_memory(oom, ""), oom) << "outside an image there is nothing to name";
  // An OpenCV exception alone is not enough; one with a different error code is not taken for lack
  // of memory.
  EXPECT_FALSE(is_out_of_memory(std::make_exception_ptr(cv::Exception(cv::Error::StsBadArg, "m", "f", "x", 1))));
  // A thrown value that is no std::exception has no text to show.
  EXPECT_EQ(error_text(std::make_exception_ptr(42)), "an unknown error");
  // The inner line break becomes a blank and the one at the end is dropped, so the text fits on
  // one log line.
  EXPECT_EQ(error_text(std::make_exception_ptr(std::runtime_error("two\nlines\n"))), "two lines");
}

// ---- a prefix that would leave the output folder

struct prefix_case {
  std::string what;
  std::string prefix;
  // The prefix as the message prints it; it differs from the raw one where a character cannot be
  // shown, as with NUL.
  std::string shown, problem;
};
void PrintTo(const prefix_case& c, std::ostream* os) { *os << c.what; }

class BadPrefix : public BatchOutputFailures, public ::testing::WithParamInterface<prefix_case> {};

TEST_P(BadPrefix, IsRefusedNamingTheHookAndThePrefix) {
  const auto& c = GetParam();
  auto d = make();
  // Applies to both images, so the run already ends at the first.
  d->prefix = c.prefix;
  const std::string msg = error_of<std::invalid_argument>(*d);
  EXPECT_EQ(msg, fmt::format("get_pred_file_prefix returned the prefix '{}', which contains {}: "
                             "output names must stay inside their folders",
                             c.shown, c.problem));
  // The check comes before the folder is made. From images_pred, "../../../" climbs past cam01 and
  // out to root, which is where an escaped file would land.
  EXPECT_FALSE(fs::exists(save_dir / "images_pred"));
  EXPECT_FALSE(fs::exists(root / "escaped_a.jpg"));
}

// The NUL case passes its length, 3, since a constructor from a plain literal would stop at the
// NUL and yield "a". Two dots are refused even without a separator, as in "x..".
INSTANTIATE_TEST_SUITE_P(
    Outputs, BadPrefix,
    ::testing::Values(prefix_case{"separator", "sub/", "sub/", "a path separator '/'"},
                      prefix_case{"up and out", "../../../escaped_", "../../../escaped_",
                                  "a path separator '/'"},
                      prefix_case{"dots", "x..", "x..", "'..'"},
                      prefix_case{"nul", std::string("a\0b", 3), "a\\0b", "a NUL character"}),
    testing_support::case_name{});

TEST_F(BatchOutputFailures, PrefixWithSingleDotsAndDashesIsUsed) {
  auto d = make();
  // A single dot is allowed; the prefix takes the place of "Found_" in both result and mark files.
  d->prefix = "v1.2-";
  d->pred_file();
  EXPECT_TRUE(fs::exists(save_dir / "images_pred" / "v1.2-a.jpg"));
  EXPECT_TRUE(fs::exists(save_dir / "images_mark_all" / "v1.2-b.jpg"));
}

}  // namespace
}  // namespace odp
