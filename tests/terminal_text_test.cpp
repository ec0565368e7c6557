// What the command-line tool prints to a terminal: lines and the progress
// bar fitted to its width.
#include "progress_bar.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <regex>
#include <string>

#include "case_name.h"

namespace odp::host {
namespace {

using testing_support::case_name;

struct fit_case {
  const char* what;
  std::string line;
  std::size_t columns;
  std::string want;
};

class FitToWidth : public ::testing::TestWithParam<fit_case> {};

TEST_P(FitToWidth, ShortensPaddingFirstThenTheMiddle) {
  const std::string got = fit_to_width(GetParam().line, GetParam().columns);
  EXPECT_EQ(got, GetParam().want);
  // A width of 0 means no limit, so there is no bound to hold the result to.
  if (GetParam().columns > 0) {
    EXPECT_LE(display_width(got), GetParam().columns);
  }
}

// The per-image line of the folder run: the name padded to 50.
const std::string image_line =
    fmt::format("{}/{} {:50} {:>10} {:>6.3f}s", 1, 10, "scene_04.jpg", "Found", 0.482);

// Runs of spaces are cut to a common largest length before any text is lost. The image line is 74
// columns wide with runs of 44 and 2 spaces: at 36 columns the first drops to 6 and the second
// stays, at 30 both drop to 1. When that is not enough, three dots replace the middle and the tail
// gets a third of the remaining columns, rounded down: 12 columns leave 9, so 6 in front and 3
// behind. Three columns have no room for dots and text, so the line is simply cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitToWidth,
    ::testing::Values(
        fit_case{"fits as it is", "a    b", 6, "a    b"},
        fit_case{"no limit", image_line, 0, image_line},
        fit_case{"longest run shortened first", "a      b  c", 8, "a   b  c"},
        fit_case{"runs shortened until it fits", image_line, 36,
                 "1/10 scene_04.jpg      Found  0.482s"},
        fit_case{"runs down to one space", image_line, 30, "1/10 scene_04.jpg Found 0.482s"},
        fit_case{"then the middle goes", "abcdefghij klmnopqrst", 12, "abcdef...rst"},
        fit_case{"a very narrow terminal", "abcdefgh", 3, "abc"},
        fit_case{"wide characters count two", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.jpg", 8,
                 "\xe6\x97\xa5\xe6\x9c\xac...g"},  // 日本語.jpg: 10 columns
        fit_case{"a broken UTF-8 byte counts one", "ab\xff" "cdefgh", 6, "ab...h"}),
    case_name{});

TEST(DisplayWidth, CountsCharactersNotBytes) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xc3\xa9t\xc3\xa9"), 3u);          // été
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                  // e and a combining accent
  EXPECT_EQ(display_width("\xe6\x97\xa5"), 2u);               // 日
  EXPECT_EQ(display_width("\xf0\x9f\x98\x80"), 2u);           // an emoji
}

// The fields are local time, with years counted from 1900 and months from 0, and the -1 lets
// mktime work out daylight saving. The expected texts therefore hold in whatever time zone the
// test runs. A time_t has whole seconds only, so the milliseconds are added afterwards.
std::chrono::system_clock::time_point some_time() {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(678);
}

TEST(LogLine, WholeWithoutALimit) {
  EXPECT_EQ(log_line(log::level::info, image_line, 0, some_time()),
            "2024-01-02 03:04:05,678 INFO " + image_line);
  // Without a limit the indentation of a further line is kept, and that line gets no prefix of its
  // own.
  EXPECT_EQ(log_line(log::level::warning, "two\n  lines", 0, some_time()),
            "2024-01-02 03:04:05,678 WARNING two\n  lines");
}

struct log_case {
  const char* what;
  log::level level;
  std::size_t columns;
  std::string want;
};

class LogLineWidth : public ::testing::TestWithParam<log_case> {};

TEST_P(LogLineWidth, FitsTheTerminal) {
  const std::string got = log_line(GetParam().level, image_line, GetParam().columns, some_time());
  EXPECT_EQ(got, GetParam().want);
  EXPECT_LE(display_width(got), GetParam().columns);
}

// The prefix shrinks with the width, then the padding absorbs the rest. At 80 columns the
// 29-column info prefix and the 74-column line exceed the width by 23, so the run of 44 spaces
// becomes 21. At 40 both runs end at one space and the line is 39 wide, because two spaces in each
// would make 41. The error line is still 45 wide with single spaces, so its middle goes too.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineWidth,
    ::testing::Values(
        log_case{"200 columns: as written", log::level::info, 200,
                 "2024-01-02 03:04:05,678 INFO " + image_line},
        log_case{"80 columns: padding shortened", log::level::info, 80,
                 "2024-01-02 03:04:05,678 INFO 1/10 scene_04.jpg" + std::string(15, ' ') +
                     std::string(6, ' ') + "Found  0.482s"},
        log_case{"80 columns: the date too", log::level::error, 80,
                 "2024-01-02 03:04:05,678 ERROR 1/10 scene_04.jpg" + std::string(14, ' ') +
                     std::string(6, ' ') + "Found  0.482s"},
        log_case{"79 columns: the time alone", log::level::error, 79,
                 "03:04:05 ERROR 1/10 scene_04.jpg" + std::string(34, ' ') + "Found  0.482s"},
        log_case{"59 columns: no level name for info", log::level::info, 59,
                 "03:04:05 1/10 scene_04.jpg" + std::string(20, ' ') + "Found  0.482s"},
        log_case{"40 columns: no level name for info", log::level::info, 40,
                 "03:04:05 1/10 scene_04.jpg Found 0.482s"},
        log_case{"40 columns: an error keeps its level", log::level::error, 40,
                 "03:04:05 ERROR 1/10 scene...Found 0.482s"}),
    case_name{});

// The width applies to each line separately, and the prefix uses up columns on the first one only.
// The 30 x's are cut to 20 columns as 12, three dots and 5.
TEST(LogLine, EachLineOfAMessageFits) {
  const std::string got =
      log_line(log::level::debug, "dump\n" + std::string(30, 'x') + "\nend", 20, some_time());
  EXPECT_EQ(got, "03:04:05 DEBUG dump\nxxxxxxxxxxxx...xxxxx\nend");
}

struct bar_case {
  const char* what;
  std::size_t columns;
  std::string want;
};

class ProgressWidth : public ::testing::TestWithParam<bar_case> {};

// 35 images in 2 seconds give 17.5 per second, and the 65 left need about 3.7 seconds, shown as
// 0:04. The byte count can stand for the width because the expected texts are plain ASCII.
TEST_P(ProgressWidth, NarrowsTheBarThenDropsFields) {
  const std::string got = progress_text(35, 100, 2.0, GetParam().columns);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_LE(got.size(), GetParam().columns);
}

// Filled cells are rounded down: 35% of 24 is 8.4, so 8, and of 8 cells 2.8, so 2. The fields
// beside the bar take 40 columns, which leaves exactly an 8-cell bar at 50. At 39 the rate goes
// and the bar can grow again to 12 cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressWidth,
    ::testing::Values(
        bar_case{"199 columns: the whole bar", 199,
                 "[########................]  35/100   35%  17.5 images/s  0:04 left"},
        bar_case{"79 columns: the whole bar", 79,
                 "[########................]  35/100   35%  17.5 images/s  0:04 left"},
        bar_case{"50 columns: a narrower bar", 50,
                 "[##......]  35/100   35%  17.5 images/s  0:04 left"},
        bar_case{"39 columns: no rate", 39, "[####........]  35/100   35%  0:04 left"},
        bar_case{"24 columns: counts only", 24, "[##......]  35/100   35%"},
        bar_case{"12 columns: no bar", 12, "35/100   35%"},
        bar_case{"8 columns: cut", 8, "35/1...%"}),
    case_name{});

}  // namespace
}  // namespace odp::host
