/*
 * Drives the command-line layer of od_pred from argument lists to typed values. A list goes
 * through parse_options(), which starts from the defaults and yields an options_record, or throws
 * usage_error for bad input and help_requested for a help flag. The record is then read back by
 * destination name with get(), text() or switch_on(), and option_table() supplies the flags that
 * the usage and help texts are checked against. Accepted and refused inputs sit in two parameter
 * tables, so a new parsing rule is mostly a new row there.
 */
#include <od_pred/options.h>

#include <gtest/gtest.h>

#include "case_name.h"

#include <sstream>
#include <string>
#include <vector>

#include <od_pred/od_pred.h>

namespace odp {
namespace {

using args_t = std::vector<std::string>;

TEST(OptionTable, DeclaresEveryOptionInOrderWithDefaults) {
  const std::vector<std::string> dests = {
      "force_cpu", "gpu_id", "prototxt", "caffemodel", "cfg_file", "img_dir", "pred_dir",
      "save_img", "save_mark", "save_label", "roi_x1", "roi_y1", "roi_x2", "roi_y2",
      "resize_w", "resize_h", "resize_scale", "gray_image", "splits_num", "splits_kernel",
      "splits_pad", "conf_thresh", "nms_thresh", "bbox_pred_margin", "bbox_out_margin"};
  // Names are gathered in the order fields() yields them, so adding, dropping or moving an option
  // breaks this comparison.
  options_record d = default_options();
  std::vector<std::string> got;
  for (const auto& [name, value] : d.fields()) got.push_back(name);
  EXPECT_EQ(got, dests);

  // The type inside option_value counts as well as the number: whole-number options hold
  // std::int64_t, real ones double, switches text, and an option with no default holds
  // std::monostate.
  EXPECT_EQ(d.get("force_cpu"), option_value(std::int64_t{0}));
  EXPECT_EQ(d.get("prototxt"), option_value(std::monostate{}));
  EXPECT_EQ(d.get("save_img"), option_value(std::string("False")));
  EXPECT_EQ(d.get("roi_x2"), option_value(std::int64_t{-1}));
  EXPECT_EQ(d.get("resize_scale"), option_value(1.0));
  EXPECT_EQ(d.get("splits_num"), option_value(std::int64_t{1}));
  EXPECT_EQ(d.get("conf_thresh"), option_value(0.1));
  EXPECT_EQ(d.get("nms_thresh"), option_value(0.01));
}

struct parse_case {
  const char* what;
  args_t args;
  std::string field;
  option_value expected;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.what; }

class ParseAccepts : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseAccepts, StoresTheValue) {
  const auto& c = GetParam();
  // The record is read by destination name, which can differ from the flag: --gpu 2 is found under
  // gpu_id and --def under prototxt.
  options_record r = parse_options(c.args);
  EXPECT_EQ(r.get(c.field), c.expected) << c.what;
}

// A token such as -5 or -.5 after an option is its value, not another option. With --img_dir=a=b
// the split is at the first equals sign, leaving a=b. Limits differ by option: roi_x2 takes
// 99999999999, far beyond a 32-bit int, while splits_pad ends at 2147483647 and resize_w at
// 1048576.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseAccepts,
    ::testing::Values(
        parse_case{"space form", {"--conf_thresh", "0.5"}, "conf_thresh", 0.5},
        parse_case{"equals form", {"--conf_thresh=0.5"}, "conf_thresh", 0.5},
        parse_case{"later occurrence wins", {"--splits_num", "2", "--splits_num", "3"}, "splits_num",
                   std::int64_t{3}},
        parse_case{"negative whole number as value", {"--roi_x1", "-5"}, "roi_x1", std::int64_t{-5}},
        parse_case{"negative real as value", {"--resize_scale", "-.5"}, "resize_scale", -0.5},
        parse_case{"whole number for a real option", {"--nms_thresh", "1"}, "nms_thresh", 1.0},
        parse_case{"exponent", {"--conf_thresh", "1e-3"}, "conf_thresh", 1e-3},
        parse_case{"short form --gpu", {"--gpu", "2"}, "gpu_id", std::int64_t{2}},
        parse_case{"short form --def", {"--def", "a.prototxt"}, "prototxt", std::string("a.prototxt")},
        parse_case{"short form --net", {"--net=w.caffemodel"}, "caffemodel", std::string("w.caffemodel")},
        parse_case{"--cfg is stored", {"--cfg", "x.yml"}, "cfg_file", std::string("x.yml")},
        parse_case{"switch kept as written", {"--save_img", "true"}, "save_img", std::string("true")},
        parse_case{"value with an equals sign", {"--img_dir=a=b"}, "img_dir", std::string("a=b")},
        parse_case{"empty text after equals", {"--pred_dir="}, "pred_dir", std::string("")},
        parse_case{"other options keep defaults", {"--splits_num", "4"}, "splits_kernel",
                   std::int64_t{1}},
        parse_case{"largest pad", {"--splits_pad", "2147483647"}, "splits_pad",
                   std::int64_t{2147483647}},
        parse_case{"largest resize side", {"--resize_w", "1048576"}, "resize_w",
                   std::int64_t{1048576}},
        parse_case{"region edge past any image", {"--roi_x2", "99999999999"}, "roi_x2",
                   std::int64_t{99999999999}}),
    testing_support::case_name());

TEST(Parse, EmptyListAndRepeatedDefaultsGiveTheDefaults) {
  EXPECT_EQ(parse_options({}), default_options());
  // Whole records are compared, so an option given explicitly with its default value must leave no
  // trace that it was given.
  EXPECT_EQ(parse_options({"--save_img", "False", "--resize_scale", "1.0", "--force_cpu", "0"}),
            default_options());
}

TEST(Parse, SwitchIsOnOnlyForTheExactTextTrue) {
  // A switch is stored as text and judged when it is asked for, which is why "true" parses without
  // error and still counts as off.
  EXPECT_TRUE(parse_options({"--save_img", "True"}).switch_on("save_img"));
  for (const char* off : {"true", "1", "yes", "TRUE", "False"})
    EXPECT_FALSE(parse_options({"--save_img", off}).switch_on("save_img")) << off;
}

struct reject_case {
  const char* what;
  args_t args;
  std::string names;  // expected in the message
};
void PrintTo(const reject_case& c, std::ostream* os) { *os << c.what; }

class ParseRejects : public ::testing::TestWithParam<reject_case> {};

TEST_P(ParseRejects, WithAUsageError) {
  const auto& c = GetParam();
  try {
    parse_options(c.args);
    // Reached only if parse_options() returned normally. An exception of another type passes the
    // catch below and fails the test as well.
    FAIL() << c.what << ": no error";
  } catch (const usage_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.what << ": " << e.what();
    // Status 2 marks a usage error, whereas help_requested carries 0, so a caller can tell the two
    // endings apart.
    EXPECT_EQ(e.status(), 2);
    EXPECT_NE(e.usage().find("usage: od_pred"), std::string::npos);
  }
}

// Limits are probed one step outside: 1048577 for a resized side and 2147483648 for the pad. The
// grid value 4294967297 is 2^32 + 1 and would turn into a harmless 1 if it were cut to 32 bits
// before the range check. --conf is refused although conf_thresh is the one option starting that
// way, so names are not completed.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseRejects,
    ::testing::Values(
        reject_case{"decimal point for a whole number", {"--splits_num", "1.5"}, "--splits_num"},
        reject_case{"letters for a real number", {"--conf_thresh", "abc"}, "--conf_thresh"},
        reject_case{"unknown option", {"--bogus", "1"}, "--bogus"},
        reject_case{"positional argument", {"image.jpg"}, "image.jpg"},
        reject_case{"missing value at the end", {"--img_dir"}, "--img_dir"},
        reject_case{"option where the value should be", {"--img_dir", "--save_img", "True"},
                    "--img_dir"},
        reject_case{"empty whole number", {"--gpu="}, "--gpu"},
        reject_case{"hexadecimal real", {"--conf_thresh", "0x1p3"}, "--conf_thresh"},
        reject_case{"abbreviated name", {"--conf", "0.5"}, "--conf"},
        reject_case{"resize width no image can have", {"--resize_w", "2147483647"},
                    "argument --resize_w: 2147483647 is larger than the largest resized side "
                    "1048576"},
        reject_case{"resize height no image can have", {"--resize_h=1048577"},
                    "argument --resize_h: 1048577 is larger"},
        reject_case{"pad beyond int", {"--splits_pad", "2147483648"},
                    "argument --splits_pad: 2147483648 is out of range (-2147483648 to "
                    "2147483647)"},
        reject_case{"margin beyond int", {"--bbox_pred_margin", "-9999999999"},
                    "argument --bbox_pred_margin: -9999999999 is out of range"},
        reject_case{"grid beyond int", {"--splits_num", "4294967297"}, "--splits_num"}),
    testing_support::case_name());

TEST(Parse, HelpCarriesUsageDescriptionAndHelpTexts) {
  try {
    // Help ends parsing even after a valid option, and it arrives as an exception rather than as a
    // record.
    parse_options({"--splits_num", "2", "--help"});
    FAIL() << "no help";
  } catch (const help_requested& h) {
    EXPECT_EQ(h.status(), 0);
    const std::string& t = h.text();
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(t.rfind("usage: od_pred", 0), 0u);
    EXPECT_NE(t.find("Test a Fast R-CNN network"), std::string::npos);
    std::size_t last = 0;
    for (const auto& o : option_table()) {
      // Each search begins at the previous hit, so a flag placed before its predecessor is not
      // found. The added blank keeps a flag from matching a longer one with the same beginning.
      auto at = t.find(o.flag + " ", last);
      // Stopping here matters: going on would store npos in last and make the later searches fail
      // too.
      ASSERT_NE(at, std::string::npos) << o.flag << " missing or out of order";
      last = at;
      if (!o.help.empty()) {
        EXPECT_NE(t.find(o.help), std::string::npos) << o.help;
      }
    }
  }
  EXPECT_THROW(parse_options({"-h"}), help_requested);
}

TEST(Help, ShowsEveryDefaultWrappedAtTheLineWidthAndTheSwitchRule) {
  const std::string t = help_text();
  // The words as read, whatever the wrapping.
  std::string flowing;
  std::istringstream words(t);
  // Rejoining the words with single blanks lets a phrase such as "(default: None)" be found even
  // when a line break splits it.
  for (std::string w; words >> w;) flowing += w + " ";
  for (const char* shown :
       {"(default: 0)", "(default: None)", "(default: False)", "(default: 1.0)",
        "(default: 0.01)", "(default: -1)", "on only with the exact text True",
        "when its value is exactly True"})
    EXPECT_NE(flowing.find(shown), std::string::npos) << shown;
  std::istringstream lines(t);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
}

TEST(OptionText, ShowsEachKindAsAPersonReadsIt) {
  EXPECT_EQ(option_text(std::monostate{}), "None");
  EXPECT_EQ(option_text(std::int64_t{-1}), "-1");
  // A real number keeps a decimal point even when it is whole, so 1.0 stays distinct from the
  // whole number 1.
  EXPECT_EQ(option_text(1.0), "1.0");
  EXPECT_EQ(option_text(0.01), "0.01");
  EXPECT_EQ(option_text(1e300), "1e+300");
  EXPECT_EQ(option_text(std::string("True")), "True") << "texts without quotes";
}

TEST(SwitchValues, WarnOnlyForValuesThatReadLikeYes) {
  options_record r = parse_options({"--save_img", "true", "--save_mark", " YES ", "--save_label",
                                    "True", "--gray_image", "no"});
  // Of the four switches two warn. " YES " is recognised despite its blanks and capitals, "True"
  // really is on, and "no" is off as its user would expect.
  const auto warnings = switch_value_warnings(r);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "--save_img true: only the exact text True turns a switch on; "
                         "--save_img stays off");
  EXPECT_NE(warnings[1].find("--save_mark"), std::string::npos);
  EXPECT_EQ(r.text("save_img"), std::optional<std::string>("true")) << "the value is left alone";
  for (const char* yes : {"1", "On", "TRUE"})
    EXPECT_EQ(switch_value_warnings(parse_options({"--gray_image", yes})).size(), 1u) << yes;
  EXPECT_TRUE(switch_value_warnings(parse_options({})).empty());
}

TEST(Parse, UsageListsEveryOption) {
  std::string u = usage_text();
  // The opening bracket and the blank tie the match to a complete flag inside the usage line.
  for (const auto& o : option_table()) EXPECT_NE(u.find("[" + o.flag + " "), std::string::npos);
}

}  // namespace
}  // namespace odp
