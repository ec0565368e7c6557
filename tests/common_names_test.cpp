// Image names the reports and exports cannot hold, and names in log lines.
#include "common/writable_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace odp {
namespace {

// One row of the table below: `what` becomes the test's name, and utf8_needed is passed on as the
// second argument of the check.
struct name_case {
  std::string what, name;
  bool utf8_needed;
  std::string problem;  // expected part of the problem; empty when usable
};

class UnusableName : public ::testing::TestWithParam<name_case> {};

TEST_P(UnusableName, NamesTheByteAndWhyOrAcceptsTheName) {
  const name_case& c = GetParam();
  const auto problem = unusable_name_problem(c.name, c.utf8_needed);
  // The message after << is evaluated only when the expectation fails, and then problem holds a
  // value, so an empty optional is not dereferenced. In the other branch "(usable)" stands in for
  // a missing problem, so the matcher has text to report.
  if (c.problem.empty())
    EXPECT_FALSE(problem) << *problem;
  else
    EXPECT_THAT(problem.value_or("(usable)"), ::testing::HasSubstr(c.problem));
}

// Byte positions count from 0: in "a.jpg\nb.jpg" the newline is byte 5. The same "bad\xff.jpg"
// appears twice to show that UTF-8 matters only when utf8_needed is set.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableName,
    ::testing::Values(
        name_case{"plain", "cam01_0001.jpg", true, ""},
        name_case{"spaces", "a b  c.jpg", true, ""},
        name_case{"utf8", "caf\xc3\xa9.jpg", true, ""},
        name_case{"long", std::string(245, 'x') + ".jpg", true, ""},
        name_case{"newline", "a.jpg\nb.jpg", false, "control character \\x0a (byte 5)"},
        name_case{"carriage return", "a\r.jpg", false, "control character \\x0d (byte 1)"},
        name_case{"soh", "a\x01.jpg", false, "\\x01"},
        name_case{"escape", "\x1b[31m.jpg", false, "\\x1b (byte 0)"},
        name_case{"delete", "a\x7f.jpg", false, "\\x7f"},
        name_case{"tab", "a\t.jpg", false, "\\x09"},
        name_case{"invalid utf8 with exports", "bad\xff.jpg", true, "not valid UTF-8 (byte 3)"},
        name_case{"invalid utf8 without exports", "bad\xff.jpg", false, ""},
        name_case{"overlong utf8 with exports", "a\xc0\xaf.jpg", true, "not valid UTF-8"},
        name_case{"truncated utf8 with exports", "a.jp\xe2\x82", true, "not valid UTF-8"}),
    testing_support::case_name{});

TEST(EscapedForLog, ControlBytesBecomeHexAndOtherTextStays) {
  EXPECT_EQ(escaped_for_log("cam01_0001.jpg"), "cam01_0001.jpg");
  // A backslash already in the name is not doubled.
  EXPECT_EQ(escaped_for_log("caf\xc3\xa9 \\ x.jpg"), "caf\xc3\xa9 \\ x.jpg");
  EXPECT_EQ(escaped_for_log("a\nb\r\x1b[2J\x7f"), "a\\x0ab\\x0d\\x1b[2J\\x7f");
}

TEST(EscapedForLog, BytesOutsideWellFormedUtf8AndC1ControlsBecomeHex) {
  EXPECT_EQ(escaped_for_log("bad\xff\xfe.jpg"), "bad\\xff\\xfe.jpg");
  EXPECT_EQ(escaped_for_log("a\xc0\xaf.jpg"), "a\\xc0\\xaf.jpg") << "overlong";
  EXPECT_EQ(escaped_for_log("a.jp\xe2\x82"), "a.jp\\xe2\\x82") << "cut short";
  // The literal is split because a hex escape takes as many hex digits as follow, and the '2'
  // would become part of \x9b. The two bytes are well-formed UTF-8, yet both are escaped because
  // they encode a control character.
  EXPECT_EQ(escaped_for_log("c1\xc2\x9b" "2J"), "c1\\xc2\\x9b2J") << "CSI, U+009B";
  EXPECT_EQ(escaped_for_log("\xe2\x82\xac \xf0\x9f\x98\x80"), "\xe2\x82\xac \xf0\x9f\x98\x80");
  // Escaped text must itself pass the check for unwritable text.
  EXPECT_FALSE(unwritable_text_problem(escaped_for_log("x\xff\n\xc2\x85\x01")));
}

}  // namespace
}  // namespace odp
