// The preview window's size and message; the window itself needs a display
// and a key press, so only the parts before it opens are exercised here.
#include "outputs/images/preview.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "case_name.h"

namespace odp {
namespace {

// Height comes before width here, as in the call under test, while cv::Size takes width first.
struct size_case {
  std::string what;
  int h, w;
  cv::Size expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of its type.
void PrintTo(const size_case& c, std::ostream* os) { *os << c.what; }

class PreviewSize : public ::testing::TestWithParam<size_case> {};

TEST_P(PreviewSize, FourTenthsTruncated) {
  EXPECT_EQ(preview_window_size(GetParam().h, GetParam().w), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PreviewSize,
    ::testing::Values(size_case{"full hd", 1080, 1920, {768, 432}},
                      size_case{"100 wide 50 high", 50, 100, {40, 20}},
                      size_case{"fractions are cut", 7, 3, {1, 2}},
                      size_case{"tiny image", 1, 2, {0, 0}}),
    testing_support::case_name{});

TEST(PreviewMessage, WrittenOnlyWhenGiven) {
  std::ostringstream none, given, empty;
  write_preview_message(none, std::nullopt);
  write_preview_message(given, std::string("input"));
  // An empty string still counts as given and prints the line with nothing after the colon; only
  // nullopt prints nothing.
  write_preview_message(empty, std::string());
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(given.str(), "show image: input\n");
  EXPECT_EQ(empty.str(), "show image: \n");
}

TEST(PreviewImage, WithoutPixelsIsAnErrorAfterTheMessage) {
  std::ostringstream out;
  // The message goes out before the image is checked, so the stream holds it although the call
  // throws.
  EXPECT_THROW(show_preview(cv::Mat(), std::string("x"), out), std::invalid_argument);
  EXPECT_EQ(out.str(), "show image: x\n");
}

// A null pointer stands for an unset variable, as std::getenv reports it, and "" for one that is
// set but empty.
struct display_case {
  std::string what;
  const char* display;
  const char* wayland;
  const char* qt_platform;
  bool usable;
};

void PrintTo(const display_case& c, std::ostream* os) { *os << c.what; }

class PreviewDisplay : public ::testing::TestWithParam<display_case> {};

TEST_P(PreviewDisplay, WindowOnlyWhereADisplayIsNamed) {
  const auto& c = GetParam();
  // The result holds a text when no window can open and is empty when one can, hence the negation
  // below.
  const auto problem = preview_display_problem(c.display, c.wayland, c.qt_platform);
  EXPECT_EQ(!problem.has_value(), c.usable);
  if (problem) {
    EXPECT_NE(problem->find("DISPLAY"), std::string::npos) << *problem;
  }
}

// One non-empty value out of the three is enough, whichever it is. Empty strings count the same as
// unset ones.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PreviewDisplay,
    ::testing::Values(display_case{"nothing set", nullptr, nullptr, nullptr, false},
                      display_case{"empty values", "", "", "", false},
                      display_case{"x display", ":0", nullptr, nullptr, true},
                      display_case{"wayland", nullptr, "wayland-0", nullptr, true},
                      display_case{"chosen platform", nullptr, nullptr, "offscreen", true}),
    testing_support::case_name{});

}  // namespace
}  // namespace odp
