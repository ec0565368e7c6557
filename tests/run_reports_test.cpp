// Report lines, run statistics and the report files of the folder run.
#include "run/reports/reports.h"
#include "run/reports/run_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_support::lines_of;
using testing_support::open_files_below;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

// ---- class order and counts

TEST(SortedClassNames, AscendingIndexAndTiesKeepTheMappingOrder) {
  EXPECT_EQ(sorted_class_names({{"c", 3}, {"a", 1}, {"b", 2}}),
            (std::vector<std::string>{"a", "b", "c"}));
  // Two classes share index 2, and zeta comes first because the mapping lists it first. Breaking
  // the tie by name would put alpha in front.
  EXPECT_EQ(sorted_class_names({{"zeta", 2}, {"beta", 5}, {"alpha", 2}}),
            (std::vector<std::string>{"zeta", "alpha", "beta"}));
  EXPECT_TRUE(sorted_class_names({}).empty());
}

struct counts_case {
  std::string what;
  det_dict dets;
  std::vector<std::string> keys;
  std::string expected;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// counts_case. Without it a failing case would be shown as raw bytes instead of its description.
void PrintTo(const counts_case& c, std::ostream* os) { *os << c.what; }

class ClassCounts : public ::testing::TestWithParam<counts_case> {};

TEST_P(ClassCounts, OneCountPerClassOfTheList) {
  EXPECT_EQ(class_counts(GetParam().dets, GetParam().keys), GetParam().expected);
}

const det r{1, 2, 3, 4, 0.9f};

// In the first case a has two rows and b one, but the list asks for b first, so the text is "1 2";
// the order of the table would give "2 1". An empty list gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassCounts,
    ::testing::Values(
        counts_case{"rows counted in list order", {{"a", {r, r}}, {"b", {r}}}, {"b", "a"}, "1 2"},
        counts_case{"absent class is 0", {{"a", {r}}}, {"a", "b", "c"}, "1 0 0"},
        counts_case{"entry without rows is 0", {{"a", {}}, {"b", {r, r, r}}}, {"a", "b"}, "0 3"},
        counts_case{"classes outside the list are not counted", {{"x", {r}}}, {"a"}, "0"},
        counts_case{"no classes", {{"a", {r}}}, {}, ""}),
    testing_support::case_name{});

// ---- line formats

TEST(ReportLines, TmLineHasTwelveFieldsWithThreeDecimals) {
  // These members land in the columns pred, init, resize, split, detect, filter_conf, merge and
  // scale, after total, read and save from the separate arguments. Rounding shows in 1.23456,
  // which becomes 1.235, and in 0.0104, which becomes 0.010. The name's space is written unquoted,
  // so a reader has to count the eleven numbers from the right.
  pred_timings t{0.25, 0.0104, 1.23456, 0, 12.5, 0.0015, 0.002, 3};
  EXPECT_EQ(tm_csv_line("cam 01.jpg", 0.3, 0.04, 0.01, t),
            "cam 01.jpg 0.300 0.040 0.010 0.250 0.010 1.235 0.000 12.500 0.002 0.002 3.000");
}

TEST(ReportLines, DetailLinesAndHeaderKeepTheirSpaces) {
  EXPECT_EQ(detail_csv_header({"circle", "square"}), "name result circle square");
  EXPECT_EQ(detail_csv_header({}), "name result ");
  EXPECT_EQ(detail_csv_line("a.jpg", "Found", "2 0"), "a.jpg Found 2 0");
  EXPECT_EQ(detail_csv_line("a.jpg", "None", ""), "a.jpg None ");
}

// ---- statistics

struct stats_case {
  std::string what;
  std::vector<double> times;
  double total, min, max;
};
void PrintTo(const stats_case& c, std::ostream* os) { *os << c.what; }

class RunStats : public ::testing::TestWithParam<stats_case> {};

// The minimum and maximum start at 0, and 0 doubles as the mark for unset, so the next time added
// replaces it whatever its size.
TEST_P(RunStats, ZeroMeansNoValueYet) {
  run_stats s;
  for (double t : GetParam().times) s.add(t);
  EXPECT_DOUBLE_EQ(s.tm_pred_total, GetParam().total);
  EXPECT_DOUBLE_EQ(s.tm_pred_min, GetParam().min);
  EXPECT_DOUBLE_EQ(s.tm_pred_max, GetParam().max);
}

// In the last case 0.3 sets both bounds, 0 lowers the minimum to 0, and 0.4 then finds a minimum
// that counts as unset and replaces it. The minimum ends at 0.4 although 0.3 was added, while the
// total keeps the sum of 0.7.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunStats,
    ::testing::Values(stats_case{"none", {}, 0, 0, 0},
                      stats_case{"rising", {0.5, 0.7}, 1.2, 0.5, 0.7},
                      stats_case{"falling", {0.7, 0.2, 0.5}, 1.4, 0.2, 0.7},
                      stats_case{"leading zero is no value", {0, 0.3}, 0.3, 0.3, 0.3},
                      stats_case{"zero after a value becomes the minimum then no value",
                                 {0.3, 0, 0.4}, 0.7, 0.4, 0.4}),
    testing_support::case_name{});

struct summary_case {
  std::string what;
  std::vector<double> times;
  // Images found, including failed ones that added no time; it is the divisor of the average.
  std::size_t num;
  std::string avg, max, min;
};
void PrintTo(const summary_case& c, std::ostream* os) { *os << c.what; }

class SummaryLines : public ::testing::TestWithParam<summary_case> {};

TEST_P(SummaryLines, AverageOverAllImagesFound) {
  const auto& c = GetParam();
  run_stats s;
  for (double t : c.times) s.add(t);
  const std::string tildes(42, '~');
  EXPECT_THAT(summary_lines(s, average(s, c.num), {"extra 1", "extra 2"}),
              ElementsAre("", tildes, c.avg, c.max, c.min, tildes, "", "extra 1", "extra 2"));
}

// With 0.5 and 0.7 over three images the average is 1.2 / 3 = 0.4, and the maximum lies 0.3 above
// it. The minimum line prints a fixed minus and then average less minimum, here -0.1, which makes
// the double minus. With no image the average is 0 instead of a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLines,
    ::testing::Values(
        summary_case{"one of three failed", {0.5, 0.7}, 3, "Time Avg: 0.400s",
                     "Time Max: 0.700s  +0.300s", "Time Min: 0.500s  --0.100s"},
        summary_case{"single image", {0.25}, 1, "Time Avg: 0.250s", "Time Max: 0.250s  +0.000s",
                     "Time Min: 0.250s  -0.000s"},
        summary_case{"every image failed", {}, 4, "Time Avg: 0.000s", "Time Max: 0.000s  +0.000s",
                     "Time Min: 0.000s  -0.000s"},
        summary_case{"no image found", {}, 0, "Time Avg: 0.000s", "Time Max: 0.000s  +0.000s",
                     "Time Min: 0.000s  -0.000s"}),
    testing_support::case_name{});

// ---- the files

TEST(ReportFiles, HeadersAtOpeningLinesAsWrittenAndAllClosed) {
  temp_folder tmp;
  {
    report_files reports(tmp.path().string());
    // tm.csv has fixed columns, so its header is there at opening; detail.csv stays empty until
    // write_detail_header is given the classes.
    EXPECT_EQ(read_all(tmp.path() / "tm.csv"), std::string(tm_csv_header) + "\n");
    EXPECT_EQ(read_all(tmp.path() / "summary.txt"), "");
    EXPECT_EQ(read_all(tmp.path() / "detail.csv"), "");
    reports.write_detail_header({});
    reports.write_detail("a.jpg None ");
    reports.write_tm("a.jpg 1");
    // Every line is on disk as soon as it is written.
    EXPECT_EQ(read_all(tmp.path() / "detail.csv"), "name result \na.jpg None \n");
    reports.write_summary("");
    reports.write_summary("Time Avg: 0.000s");
    EXPECT_EQ(open_files_below(tmp.path()), 3);
    reports.close();
    EXPECT_EQ(open_files_below(tmp.path()), 0);
  }
  EXPECT_EQ(read_all(tmp.path() / "tm.csv"),
            "name total read save pred init resize split detect filter_conf merge scale\na.jpg 1\n");
  EXPECT_EQ(read_all(tmp.path() / "summary.txt"), "\nTime Avg: 0.000s\n");
}

TEST(ReportFiles, ExistingFilesAreReplaced) {
  temp_folder tmp;
  write_text(tmp.path() / "summary.txt", "old summary\n");
  write_text(tmp.path() / "detail.csv", "old detail\n");
  { report_files reports(tmp.path().string()); }
  EXPECT_EQ(read_all(tmp.path() / "summary.txt"), "");
  EXPECT_EQ(read_all(tmp.path() / "detail.csv"), "");
}

TEST(ReportFiles, FileThatCannotBeOpenedIsNamedAndTheOthersAreClosed) {
  temp_folder tmp;
  fs::create_directory(tmp.path() / "tm.csv");  // a folder in the way
  try {
    // The constructor throws, so there is no object left to call close() on; summary.txt, opened
    // before tm.csv failed, has to be released during the unwinding.
    report_files reports(tmp.path().string());
    ADD_FAILURE() << "tm.csv opened over a folder";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((tmp.path() / "tm.csv").string()));
  }
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "summary.txt"));  // opened first
  EXPECT_FALSE(fs::exists(tmp.path() / "detail.csv"));          // never reached
  EXPECT_EQ(open_files_below(tmp.path()), 0);
}

TEST(ReportFiles, MissingFolderNamesTheFirstFile) {
  temp_folder tmp;
  const fs::path missing = tmp.path() / "missing";
  EXPECT_THAT([&] { report_files reports(missing.string()); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr((missing / "summary.txt").string())));
}

TEST(ReportFiles, WriteAfterCloseIsAnErrorNamingTheFile) {
  temp_folder tmp;
  report_files reports(tmp.path().string());
  reports.close();
  // Misuse by the caller is a std::logic_error, unlike the std::runtime_error of a failing disk,
  // so a handler for write errors does not swallow it.
  EXPECT_THAT([&] { reports.write_tm("late"); },
              ::testing::ThrowsMessage<std::logic_error>(HasSubstr("tm.csv")));
}

TEST(ReportFiles, FullDiskIsAWriteErrorNamingTheFile) {
  temp_folder tmp;
  report_files reports(tmp.path().string());
  testing_support::file_size_limit limit(200);  // tm.csv's header fits
  // The header takes 12 + 300 characters and a line end, 313 bytes, and so passes the limit of
  // 200. The limit is set after the constructor has written tm.csv's header, so this write is the
  // one that meets it.
  EXPECT_THAT([&] { reports.write_detail_header({std::string(300, 'a')}); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                  HasSubstr((tmp.path() / "detail.csv").string()),
                  HasSubstr("cannot write report file"), HasSubstr("File too large"))));
}

// What a link or special file planted under a report file's name points to
// is never written: the name gets a new regular file of the run.
struct planted_case {
  const char* what;
  const char* file;
  const char* kind;  // "link to a file outside", "link to /dev/full", "fifo", "dangling link"
};

class ReportFilesPlanted : public ::testing::TestWithParam<planted_case> {};

TEST_P(ReportFilesPlanted, AreReplacedNotWrittenThrough) {
  const planted_case& c = GetParam();
  temp_folder tmp, outside;
  const fs::path victim = outside.path() / "victim.txt";
  write_text(victim, "keep");
  const fs::path planted = tmp.path() / c.file;
  // The kinds are matched as plain strings below; a misspelt one would plant nothing, and the case
  // could pass without checking a thing.
  const std::string kind = c.kind;
  // Both constructors are tried, for a fresh and for a resumed run. fs::remove takes away a link
  // itself, not its target, so the second round clears the regular file of the first and plants
  // the obstacle anew.
  for (bool resumed : {false, true}) {
    fs::remove(planted);
    if (kind == "link to a file outside") fs::create_symlink(victim, planted);
    if (kind == "link to /dev/full") fs::create_symlink("/dev/full", planted);
    if (kind == "dangling link") fs::create_symlink(outside.path() / "new.txt", planted);
    // Opening a fifo for writing blocks until a reader comes, so a constructor that wrote through
    // it would hang here.
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    }
    {
      std::unique_ptr<report_files> reports =
          resumed ? std::make_unique<report_files>(tmp.path().string(),
                                                   std::vector<std::string>{"a"},
                                                   kept_report_lines{{"x.jpg 1"}, {"x.jpg Found 1"}})
                  : std::make_unique<report_files>(tmp.path().string());
      // The resumed object got its classes in the constructor, so the header call is made for the
      // fresh one alone.
      if (!resumed) reports->write_detail_header({"a"});
      reports->write_tm("y.jpg 1");
      reports->write_summary("done");
      reports->close();
    }
    // symlink_status looks at the name itself. The plain is_regular_file(planted) would follow a
    // link to the victim and accept it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted))) << planted;
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
    EXPECT_EQ(lines_of(tmp.path() / "summary.txt"), std::vector<std::string>{"done"});
    EXPECT_EQ(lines_of(tmp.path() / "tm.csv").back(), "y.jpg 1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ReportFilesPlanted,
    ::testing::Values(planted_case{"tm_link_outside", "tm.csv", "link to a file outside"},
                      planted_case{"detail_link_full", "detail.csv", "link to /dev/full"},
                      planted_case{"summary_dangling", "summary.txt", "dangling link"},
                      planted_case{"summary_fifo", "summary.txt", "fifo"},
                      planted_case{"tm_fifo", "tm.csv", "fifo"}),
    testing_support::case_name{});

TEST(ReportFiles, ResultFolderDeletedOrReplacedIsAnErrorNamingIt) {
  // Replacing puts a new folder and a tm.csv at the same path, so asking whether the path exists
  // would not be enough: the check has to tell that this is no longer the folder the files were
  // opened in. On POSIX, writes to the deleted files would still succeed and their lines would be
  // lost.
  for (const bool replace : {false, true}) {
    temp_folder parent;
    const fs::path dir = parent.path() / "cam01";
    fs::create_directories(dir);
    report_files reports(dir.string());
    reports.write_detail_header({"a"});
    reports.check_in_place();
    fs::remove_all(dir);
    if (replace) {
      fs::create_directories(dir);
      write_text(dir / "tm.csv", "other\n");
    }
    EXPECT_THAT([&] { reports.check_in_place(); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                    HasSubstr("the result folder '" + dir.string() + "'"),
                    HasSubstr("deleted or replaced"))));
  }
}

}  // namespace
}  // namespace odp
