// The per-image unit, the ordered writer, the worker pool and resumed runs,
// with detectors whose "network" is a rule on the pixels: the same image
// gives the same table on any thread, so parallel and sequential runs must
// give the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <od_pred/host/image_record.h>
#include "run/sinks/ordered_writer.h"
#include "run/parallel_run.h"
#include "run/resume/resume_state.h"
#include "case_name.h"
#include <od_pred/folder_run.h>
#include "fixed_config.h"
#include "log_capture.h"
#include <od_pred/od_pred.h>
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::fixed_config;
using testing_support::lines_of;
using testing_support::log_capture;
using testing_support::open_files_below;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

// ---- the ordered writer

struct collecting_sink : record_sink {
  std::vector<std::size_t> seen;
  void take(const image_record& r) override { seen.push_back(r.index); }
};

image_record record_at(std::size_t i) {
  image_record r;
  r.index = i;
  r.name = fmt::format("{}.jpg", i);
  return r;
}

struct order_case {
  std::string what;
  std::vector<std::size_t> submitted;
  std::vector<std::size_t> released_after_each;  // writer.next() after each submit
};
void PrintTo(const order_case& c, std::ostream* os) { *os << c.what; }
class OrderedWriter : public ::testing::TestWithParam<order_case> {};

TEST_P(OrderedWriter, ReleasesInListingOrderWhateverTheArrivalOrder) {
  const auto& c = GetParam();
  collecting_sink a, b;
  ordered_writer w(c.submitted.size(), {&a, &b});
  std::vector<std::size_t> next;
  for (std::size_t i : c.submitted) {
    w.submit(record_at(i));
    next.push_back(w.next());
  }
  EXPECT_EQ(next, c.released_after_each);
  std::vector<std::size_t> all(c.submitted.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(a.seen, all);
  EXPECT_EQ(b.seen, all);
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.waiting(), 0u);
}

// In the last case 0 goes out at once; 2 and 3 wait because 1 is missing, so next() stays at 1.
// Submitting 1 releases 1, 2 and 3 together and moves next() to 4. Reversed, the records wait for
// 0 and then leave in one go.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedWriter,
    ::testing::Values(order_case{"in order", {0, 1, 2}, {1, 2, 3}},
                      order_case{"reversed", {3, 2, 1, 0}, {0, 0, 0, 4}},
                      order_case{"a hole filled late", {0, 2, 3, 1, 4}, {1, 1, 1, 4, 5}}),
    testing_support::case_name{});

TEST(OrderedWriterErrors, RefusesIndexesOutsideTheListingAndRepeats) {
  collecting_sink s;
  ordered_writer w(2, {&s});
  EXPECT_THAT([&] { w.submit(record_at(2)); },
              ::testing::ThrowsMessage<std::logic_error>(HasSubstr("outside the 2 images")));
  // Index 1 is still waiting when it is repeated, and index 0 has already been released when it is
  // repeated, so both states of an earlier record are covered. The refused calls leave nothing
  // behind: the sink gets 0 and 1 once.
  w.submit(record_at(1));
  EXPECT_THAT([&] { w.submit(record_at(1)); },
              ::testing::ThrowsMessage<std::logic_error>(HasSubstr("handed in before")));
  w.submit(record_at(0));
  EXPECT_THAT([&] { w.submit(record_at(0)); },
              ::testing::ThrowsMessage<std::logic_error>(HasSubstr("handed in before")));
  EXPECT_EQ(s.seen, (std::vector<std::size_t>{0, 1}));
}

// ---- report lines read back

TEST(ReportLinesReadBack, TmAndDetailLinesComeBackAsWritten) {
  // Names are written unquoted, so the parser has to take the fields from the right and leave the
  // rest as the name. The double space would be lost if it split the line at runs of blanks.
  for (const std::string name : {"a.jpg", "with two  spaces.jpg"}) {
    image_record r;
    r.name = name;
    r.tm = 1.5, r.tm_imread = 0.25, r.tm_save = 0.125;
    r.tm_result = {1.125, 0.001, 0.002, 0.003, 1.0, 0.004, 0.005, 0.006};
    r.result_text = "Found";
    r.det_stat = {3, 0, 12};
    const auto tm = parse_tm_csv_line(tm_csv_line(r));
    ASSERT_TRUE(tm) << name;
    EXPECT_EQ(tm->name, name);
    EXPECT_EQ(tm_csv_line(*tm), tm_csv_line(r));
    // The class count tells the parser how many numbers at the end are counts; without it, a name
    // with spaces could not be told from the fields.
    const auto detail = parse_detail_csv_line(detail_csv_line(r), 3);
    ASSERT_TRUE(detail) << name;
    EXPECT_EQ(detail->name, name);
    EXPECT_EQ(detail->result_text, "Found");
    EXPECT_EQ(detail->det_stat, r.det_stat);
  }
  const auto no_classes = parse_detail_csv_line("a.jpg None ", 0);
  ASSERT_TRUE(no_classes);
  EXPECT_EQ(no_classes->name, "a.jpg");
  EXPECT_EQ(no_classes->result_text, "None");
}

TEST(ReportLinesReadBack, MalformedLinesAreRefused) {
  for (const std::string line :
       {"", "a.jpg", "a.jpg 0.1 0.1", "a.jpg 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 x 0.1",
        " 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1"})
    EXPECT_FALSE(parse_tm_csv_line(line)) << line;
  for (const std::string line : {"", "a.jpg Found", "a.jpg Found 1 x", "a.jpg Found 1 -2"})
    EXPECT_FALSE(parse_detail_csv_line(line, 2)) << line;
  EXPECT_FALSE(parse_detail_csv_line("a.jpg None 1", 0));
}

// Values a run cannot have written: the line is refused, so the image is
// predicted again rather than restored with a forged or corrupt value.
TEST(ReportLinesReadBack, CorruptValuesAreRefused) {
  // The first field, with its leading space, is six characters long. substr(6) cuts it off and the
  // corrupt value takes its place, so the line keeps eleven times and is refused for the value,
  // not for the count.
  const std::string times = " 0.500 0.100 0.100 0.300 0.010 0.020 0.030 0.040 0.050 0.060 0.070";
  ASSERT_TRUE(parse_tm_csv_line("a.jpg" + times));
  struct corrupt { const char* what; std::string line; };
  for (const corrupt& c : {
           corrupt{"nan", "a.jpg nan" + times.substr(6)},
           corrupt{"inf", "a.jpg inf" + times.substr(6)},
           corrupt{"negative", "a.jpg -0.500" + times.substr(6)},
           corrupt{"huge exponent", "a.jpg 1e308" + times.substr(6)},
           corrupt{"not three decimals", "a.jpg 0.5" + times.substr(6)},
           corrupt{"plus sign", "a.jpg +0.500" + times.substr(6)},
           corrupt{"hex float", "a.jpg 0x1p-1" + times.substr(6)},
           corrupt{"control character in the name", "a\x1b[2J.jpg" + times},
           corrupt{"carriage return in the name", "a.jpg\r" + times},
       })
    EXPECT_FALSE(parse_tm_csv_line(c.line)) << c.what;
  ASSERT_TRUE(parse_detail_csv_line("a.jpg Found 1 0", 2));
  // 9223372036854775807 still fits a signed 64-bit integer and is refused all the same, so a limit
  // lower than the type's own applies. 01, +1 and -0 are numbers to a lenient parser, but not in
  // the form a run writes. Two spaces after the name leave the result word empty.
  for (const corrupt& c : {
           corrupt{"count beyond the largest", "a.jpg Found 9223372036854775807 0"},
           corrupt{"count past int64", "a.jpg Found 99999999999999999999 0"},
           corrupt{"leading zero", "a.jpg Found 01 0"},
           corrupt{"plus sign", "a.jpg Found +1 0"},
           corrupt{"negative zero", "a.jpg Found -0 0"},
           corrupt{"fraction", "a.jpg Found 1.0 0"},
           corrupt{"empty result word", "a.jpg  1 0"},
           corrupt{"control character in the word", "a.jpg Fo\x01und 1 0"},
       })
    EXPECT_FALSE(parse_detail_csv_line(c.line, 2)) << c.what;
}

TEST(ReportLinesReadBack, ATornLastLineIsDropped) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "tm.csv";
  write_text(f, "header\none\ntwo\nthr");
  EXPECT_THAT(*read_complete_lines(f.string()), ElementsAre("header", "one", "two"));
  write_text(f, "header\none\n");
  EXPECT_THAT(*read_complete_lines(f.string()), ElementsAre("header", "one"));
  // A missing file gives no value, which a caller can tell from an empty list of lines.
  EXPECT_FALSE(read_complete_lines((tmp.path() / "none.csv").string()));
}

// ---- folder runs

// Two classes; the rows of an image follow from its top-left pixel, so
// every thread gives the same table for the same file. An empty image
// fails, as in the real prediction.
class pixel_rule_detector : public od_pred {
 public:
  using od_pred::od_pred;
  void init_caffe() override {}
  pred_result pred_img(const image& im) override {
    // Counted before anything can fail, so an undecodable image and the prediction that throws are
    // included.
    ++predicted;
    // The short circuit leaves run_predictions untouched while fail_after is negative, so the
    // pointer may be null then. With fail_after 4 the shared counter lets four predictions
    // through, and the fifth throws in whichever detector makes it; 0 stops the first.
    if (fail_after >= 0 && ++*run_predictions > fail_after) throw std::runtime_error("killed");
    if (im.empty()) return {};
    const int v = im.at<cv::Vec3b>(0, 0)[0];
    pred_result r;
    // The table is made present even if no row follows: a present but empty table means nothing
    // was found, a missing one that the prediction failed. A pixel value of 40 gives such an empty
    // table (40 % 4 = 0, 40 % 3 = 1), and 111 gives three circles and a square.
    r.dets.emplace();
    for (int i = 0; i < v % 4; ++i)
      (*r.dets)["circle"].push_back({float(2 * i), 1, float(2 * i + 6), 8, 0.9f});
    if (v % 3 == 0) (*r.dets)["square"].push_back({3, 3, 12, 12, 0.7f});
    // Whole milliseconds from 0.001 to 0.005, which the three decimals of tm.csv hold without
    // loss. Times restored from there give a resumed run the same summary as an uninterrupted one.
    r.tm.total = 0.001 * (1 + v % 5);
    // Let the threads overlap, so that records arrive out of order.
    std::this_thread::sleep_for(std::chrono::milliseconds(v % 7));
    return r;
  }
  std::atomic<int> predicted{0};
  // Throws once the detectors of a run together made this many predictions
  // (an interrupted run).
  int fail_after = -1;
  std::shared_ptr<std::atomic<int>> run_predictions;
};

class ScaleOut : public ::testing::Test {
 protected:
  ScaleOut() {
    fs::create_directories(img_dir);
    for (int i = 0; i < 14; ++i) {
      cv::Mat im(20, 24, CV_8UC3, cv::Scalar(37 * i % 256, 90, 20));
      // JPEG alters pixel values a little; the rule reads the decoded ones.
      if (!cv::imwrite((img_dir / fmt::format("img_{:02d}.jpg", i)).string(), im))
        throw std::runtime_error("fixture image not written");
    }
    // Starts with the two bytes that open a JPEG but cannot be decoded, so one of the fifteen
    // files fails.
    write_text(img_dir / "broken.jpg", "\xff\xd8 not an image");
  }

  std::unique_ptr<pixel_rule_detector> make(const fs::path& pred_dir) {
    return std::make_unique<pixel_rule_detector>(
        std::make_shared<fixed_config>(class_index_map{{"circle", 1}, {"square", 2}}),
        std::vector<std::string>{"--img_dir", img_dir.string(), "--pred_dir", pred_dir.string(),
                                 "--save_img", "True", "--save_label", "True"});
  }

  // Runs the folder with `workers` detectors in all (1: pred_file).
  void run(const fs::path& pred_dir, int workers, bool resume = false, int fail_after = -1) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto main = make(pred_dir);
    main->fail_after = fail_after;
    main->run_predictions = counter;
    std::vector<std::unique_ptr<pixel_rule_detector>> more;
    folder_run_settings s;
    s.resume = resume;
    // Starts at 1 because main is itself a worker. The settings receive plain pointers, so the
    // detectors in more have to outlive run_folder.
    for (int i = 1; i < workers; ++i) {
      more.push_back(make(pred_dir));
      more.back()->fail_after = fail_after;
      more.back()->run_predictions = counter;
      s.more_workers.push_back(more.back().get());
    }
    // One detector without resume takes the plain pred_file path, which makes it the reference the
    // other modes are compared with.
    if (workers == 1 && !resume) main->pred_file();
    else run_folder(*main, s);
    // Reached only if the run did not throw; after a failed run predicted still holds the count of
    // the one before.
    predicted = main->predicted;
    for (auto& m : more) predicted += m->predicted;
  }

  // Every file below the result folder but the timing reports, by relative
  // path, with its content.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "tm.csv" &&
          e.path().filename() != "summary.txt")
        out[fs::relative(e.path(), dir).generic_string()] = read_all(e.path());
    return out;
  }
  // Paths present in only one of the two, or with different contents.
  static std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                              const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    for (const auto& [k, v] : a)
      if (!b.count(k) || b.at(k) != v) out.push_back(k);
    for (const auto& [k, v] : b)
      if (!a.count(k)) out.push_back(k);
    return out;
  }
  // Cuts at the first space, which gives the whole name only because the fixture's names have
  // none.
  static std::vector<std::string> first_fields(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(p)) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
  // The per-image log lines with the time field cut off.
  std::vector<std::string> image_lines() const {
    std::vector<std::string> out;
    // "/15 " picks the lines that count through the fifteen images. The time comes after column 70
    // and is cut off; a line with Failed! carries none and is kept whole.
    for (const auto& l : log_.lines)
      if (l.find('/') != std::string::npos && l.find("/15 ") != std::string::npos)
        out.push_back(l.substr(0, l.find("Failed!") != std::string::npos ? l.size() : 70));
    return out;
  }

  // Has to stay in front of img_dir, whose initializer uses it: members are initialized in the
  // order of their declaration.
  temp_folder tmp;
  const fs::path img_dir = tmp.path() / "cam01";
  log_capture log_;
  int predicted = 0;
};

TEST_F(ScaleOut, ParallelRunsGiveTheFilesAndLinesOfTheSequentialRun) {
  const fs::path seq = tmp.path() / "seq";
  run(seq, 1);
  const auto seq_lines = image_lines();
  ASSERT_EQ(seq_lines.size(), 15u);
  const auto seq_files = files_below(seq / "cam01");
  // More than 56 files, four for each of the fourteen good images, so the comparison below cannot
  // pass on two nearly empty folders.
  ASSERT_GT(seq_files.size(), 14u * 4);
  for (int workers : {2, 4}) {
    // The capture gathers lines over several runs. The sequential ones were copied before; without
    // clearing they would mix with those of this run.
    log_.lines.clear();
    log_.errors.clear();
    const fs::path par = tmp.path() / fmt::format("par{}", workers);
    run(par, workers);
    EXPECT_EQ(predicted, 15);
    EXPECT_THAT(differences(files_below(par / "cam01"), seq_files), ::testing::IsEmpty())
        << workers << " workers";
    EXPECT_EQ(first_fields(par / "cam01" / "tm.csv"), first_fields(seq / "cam01" / "tm.csv"));
    EXPECT_EQ(lines_of(par / "cam01" / "summary.txt").size(), 7u);
    EXPECT_EQ(image_lines(), seq_lines) << workers << " workers";
    ASSERT_EQ(log_.errors.size(), 1u);
    EXPECT_THAT(log_.errors[0], ::testing::MatchesRegex("[0-9]+/15 broken\\.jpg +Failed!"));
    EXPECT_EQ(open_files_below(tmp.path()), 0);
  }
}

TEST_F(ScaleOut, AReadAheadBudgetBelowOneImageStillRunsEveryImage) {
  const fs::path seq = tmp.path() / "seq";
  run(seq, 1);
  const auto seq_files = files_below(seq / "cam01");
  ::setenv("OD_PRED_READ_AHEAD_BYTES", "1", 1);
  // The sequential run is done before the limit is set. One byte is less than any decoded image,
  // yet one image at a time has to be let through or the run would stall. The log shows the budget
  // rounded down to 0 MiB.
  const fs::path par = tmp.path() / "par";
  run(par, 3);
  ::unsetenv("OD_PRED_READ_AHEAD_BYTES");
  EXPECT_EQ(predicted, 15);
  EXPECT_THAT(differences(files_below(par / "cam01"), seq_files), ::testing::IsEmpty());
  EXPECT_THAT(log_.lines, ::testing::Contains(::testing::HasSubstr(
                              "Read-ahead: at most 9 images and 0 MiB of decoded images (1 reader)")));
}

TEST(ReadAheadAllows, WithinTheWindowAndBelowTheByteBudget) {
  EXPECT_TRUE(read_ahead_allows(3, 0, 4, 0, 100));
  EXPECT_FALSE(read_ahead_allows(4, 0, 4, 0, 100));       // window full
  // The window counts from the second argument: 4 - 1 = 3 is below 4, whereas 4 - 0 = 4 above was
  // not. 99 held bytes are below the budget of 100, and reaching it is already too much.
  EXPECT_TRUE(read_ahead_allows(4, 1, 4, 99, 100));
  EXPECT_FALSE(read_ahead_allows(4, 1, 4, 100, 100));     // budget reached
  EXPECT_TRUE(read_ahead_allows(0, 0, 4, 0, 1));          // nothing held: always one
}

struct resume_case {
  std::string what;
  int workers_before, workers_after;
  int done_before;     // predictions of the interrupted run
  std::string torn;    // appended to tm.csv after the interruption
};
void PrintTo(const resume_case& c, std::ostream* os) { *os << c.what; }
// WithParamInterface adds only the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one of ScaleOut.
class ScaleOutResume : public ScaleOut, public ::testing::WithParamInterface<resume_case> {};

TEST_P(ScaleOutResume, AnInterruptedRunResumedEqualsAnUninterruptedOne) {
  const auto& c = GetParam();
  const fs::path clean = tmp.path() / "clean", cut = tmp.path() / "cut";
  run(clean, 1);
  EXPECT_THROW(run(cut, c.workers_before, false, c.done_before), std::runtime_error);
  const fs::path tm = cut / "cam01" / "tm.csv";
  // Counts finished images by the lines on disk, less the header. In a parallel run it can be
  // smaller than done_before, as a predicted image may still wait for an earlier one when the run
  // is stopped.
  const std::size_t done = lines_of(tm).size() - 1;
  ASSERT_LE(done, static_cast<std::size_t>(c.done_before));
  // A line written to tm.csv but not to detail.csv, and a torn line.
  write_text(tm, read_all(tm) + c.torn);

  log_.lines.clear();
  run(cut, c.workers_after, true);
  // The appended text must not make an image count as done: with done = 4, eleven images are
  // predicted, whatever was added to tm.csv.
  EXPECT_EQ(predicted, static_cast<int>(15 - done));
  EXPECT_THAT(differences(files_below(cut / "cam01"), files_below(clean / "cam01")),
              ::testing::IsEmpty());
  EXPECT_EQ(first_fields(tm), first_fields(clean / "cam01" / "tm.csv"));
  // A torn tail left in place would join the next line written, so the file has to end with a full
  // line.
  EXPECT_EQ(read_all(tm).back(), '\n');
  EXPECT_THAT(log_.lines, ::testing::Contains(fmt::format("Resuming: {} of 15 images are done already", done)));
  // The summary covers every image: the same average as the clean run.
  EXPECT_EQ(lines_of(cut / "cam01" / "summary.txt"), lines_of(clean / "cam01" / "summary.txt"));
  EXPECT_EQ(open_files_below(tmp.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleOutResume,
    ::testing::Values(
        resume_case{"sequential after sequential, torn line", 1, 1, 5, "img_09.jpg 0.01"},
        resume_case{"parallel after sequential, line without detail", 1, 3, 6,
                    "img_10.jpg 0.010 0.001 0.001 0.001 0.001 0.001 0.001 0.001 0.001 0.001 0.001\n"},
        resume_case{"sequential after parallel", 3, 1, 8, ""},
        resume_case{"nothing done yet", 1, 2, 0, ""}),
    testing_support::case_name{});

TEST_F(ScaleOut, ResumeRedoesAnImageWhoseOutputsAreMissing) {
  const fs::path out = tmp.path() / "out";
  run(out, 1);
  const auto before = files_below(out / "cam01");
  const auto detail = lines_of(out / "cam01" / "detail.csv");
  // The report lines of img_03 stay complete, so a resume that relied on them alone would leave
  // the label file missing.
  fs::remove(out / "cam01" / "dataset_pred" / "Annotations" / "img_03.xml");
  run(out, 2, true);
  EXPECT_EQ(predicted, 2);  // img_03 and the failed broken.jpg
  // Its line comes last now; every file is as before.
  EXPECT_THAT(differences(files_below(out / "cam01"), before), ElementsAre("detail.csv"));
  // The same lines in another order: img_03's old line is gone and its new one is appended.
  EXPECT_THAT(lines_of(out / "cam01" / "detail.csv"), ::testing::UnorderedElementsAreArray(detail));
  EXPECT_EQ(lines_of(out / "cam01" / "detail.csv").back().substr(0, 11), "img_03.jpg ");
}

TEST_F(ScaleOut, ResumeIntoReportsOfOtherClassesIsRefusedNamingTheFile) {
  const fs::path out = tmp.path() / "out";
  run(out, 1);
  // The header names cat and dog where the detector has circle and square; continuing would put
  // counts under the wrong classes.
  write_text(out / "cam01" / "detail.csv", "name result cat dog\n");
  EXPECT_THAT([&] { run(out, 1, true); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr((out / "cam01" / "detail.csv").string())));
  EXPECT_EQ(open_files_below(tmp.path()), 0);
}

TEST_F(ScaleOut, AnErrorInAWorkerEndsTheParallelRunAndReachesTheCaller) {
  const fs::path out = tmp.path() / "out";
  EXPECT_THAT([&] { run(out, 3, false, 4); },
              ::testing::ThrowsMessage<std::runtime_error>("killed"));
  EXPECT_EQ(open_files_below(tmp.path()), 0);
  const std::size_t released = lines_of(out / "cam01" / "detail.csv").size() - 1;
  // Records leave in listing order, so even a finished prediction may be held back. If the third
  // image is the one that throws, the first two can be released while the fourth and fifth stay
  // behind the gap.
  EXPECT_LE(released, 4u);
  // The summary of the images released before the error, and why it ended.
  EXPECT_THAT(lines_of(out / "cam01" / "summary.txt").back(),
              ::testing::MatchesRegex("Run ended early after [0-9]+ of 15 images: killed"));
}

}  // namespace
}  // namespace odp
