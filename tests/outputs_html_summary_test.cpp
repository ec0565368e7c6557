// The HTML report's summary: axis ticks of the plots, the timing table and
// the options of the host and of the detector.
#include "outputs/html/html_plots.h"
#include "outputs/html/html_report.h"
#include "outputs/html/html_timing.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "run/reports/run_stats.h"
#include "temp_folder.h"

namespace odp {
namespace {

using testing_support::case_name;
using testing_support::read_all;
using testing_support::temp_folder;

// The texts of the tick labels of one axis group ("x" or "y") of an SVG.
std::vector<std::string> tick_labels(const std::string& svg, const std::string& axis) {
  // The class attribute is matched literally, so a group written with another class order or an
  // extra class is not found.
  const std::string open = "<g class=\"ticks " + axis + "\">";
  const auto from = svg.find(open);
  // A missing group gives an empty list, so the caller's comparison reports the absent labels
  // instead of substr throwing on npos.
  if (from == std::string::npos) return {};
  // The group ends at the first closing tag after its start, so a group nested inside it would cut
  // the labels short.
  const std::string group = svg.substr(from, svg.find("</g>", from) - from);
  std::vector<std::string> out;
  // Compiled once and kept for later calls. Group 1 is the text between the tags, and a label
  // holding a nested element does not match.
  static const std::regex label(R"(<text[^>]*>([^<]*)</text>)");
  for (std::sregex_iterator it(group.begin(), group.end(), label), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// One range and the ticks wanted for it. `target` is a wish and not an exact count: with 5 the
// cases below get six, seven, five and one tick. `whole` asks for ticks on whole numbers, as
// counts of images need.
struct ticks_case {
  const char* what;
  double lo, hi;
  std::size_t target;
  bool whole;
  std::vector<double> want;
};

// The plain test AxisTicks.DecimalsFollowTheStep below cannot use this fixture, since GoogleTest
// gives a parameterized fixture's values to TEST_P bodies alone.
class AxisTicks : public ::testing::TestWithParam<ticks_case> {};

TEST_P(AxisTicks, FallOnRoundStepsInsideTheRange) {
  const auto& c = GetParam();
  const std::vector<double> got = axis_ticks(c.lo, c.hi, c.target, c.whole);
  // Fatal on purpose: the loop indexes `want` by the size of `got`, so unequal sizes must end the
  // test first.
  ASSERT_EQ(got.size(), c.want.size());
  // Multiples of a step such as 0.2 have no exact binary form, so the ticks are compared within a
  // small tolerance.
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-12) << k;
}

// Ticks are multiples of a round step that lie within the range. From 0.0312 to 0.0331 the step is
// 0.0005: 0.0315 is the first multiple inside and 0.0335 would be past the end. From 0 to 23 by
// fives, 25 is dropped. A range of one value gives that value itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, AxisTicks,
    ::testing::Values(
        ticks_case{"zero to one in fifths", 0, 1, 5, false, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        ticks_case{"ends off the steps", 0.013, 0.087, 5, false,
                   {0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08}},
        ticks_case{"milliseconds", 0.0312, 0.0331, 4, false, {0.0315, 0.032, 0.0325, 0.033}},
        ticks_case{"counts of one image step by one", 0, 3, 4, true, {0, 1, 2, 3}},
        ticks_case{"larger counts by fives", 0, 23, 5, true, {0, 5, 10, 15, 20}},
        ticks_case{"one value alone", 0.5, 0.5, 5, false, {0.5}}),
    case_name{});

// The decimals are those the distance between ticks needs: a step of 0.02 takes 2, 0.0005 takes 4
// and 5 takes none. One tick alone has no step and gets 3, which is why the histogram of equal
// times below is labelled 0.250.
TEST(AxisTicks, DecimalsFollowTheStep) {
  EXPECT_EQ(tick_decimals({0.02, 0.04}), 2);
  EXPECT_EQ(tick_decimals({0.0315, 0.032}), 4);
  EXPECT_EQ(tick_decimals({0, 5, 10}), 0);
  EXPECT_EQ(tick_decimals({0.5}), 3);
}

TEST(Plots, TheHistogramHasTicksOnBothAxes) {
  // The times span 0.1 to 0.9. Neither end is a multiple of the step 0.2, so the labels run from
  // 0.2 to 0.8.
  const std::string svg = time_histogram_svg({0.1, 0.2, 0.3, 0.9});
  EXPECT_EQ(tick_labels(svg, "x"), (std::vector<std::string>{"0.2", "0.4", "0.6", "0.8"}));
  // Two bins, of 3 and 1 images.
  EXPECT_EQ(tick_labels(svg, "y"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_NE(svg.find(">prediction time (s)</text>"), std::string::npos);
  // Equal times: one bin, one tick under it.
  EXPECT_EQ(tick_labels(time_histogram_svg({0.25, 0.25}), "x"), (std::vector<std::string>{"0.250"}));
}

// The axis counts detections, so it steps by whole numbers up to the largest class count, here 3.
// With a count of 0 the range shrinks to one value and the single tick 0 is left, with no division
// by an empty range showing up in the label.
TEST(Plots, TheClassBarsHaveADetectionsAxis) {
  const std::string svg = class_bars_svg({{"circle", {0, 255, 0}, 3}, {"square", {0, 0, 255}, 1}});
  EXPECT_EQ(tick_labels(svg, "x"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(tick_labels(class_bars_svg({{"circle", {0, 255, 0}, 0}}), "x"),
            (std::vector<std::string>{"0"}));
}

// The average is taken over 3 although two times were added: (0.5 + 0.7) / 3 = 0.400. The third
// column holds the distance from that average, so the longest time shows 0.7 - 0.4 = +0.300.
TEST(TimingTable, HasARowPerTimeAndKeepsOtherLines) {
  run_stats stats;
  stats.add(0.5);
  stats.add(0.7);
  const std::string html =
      timing_table_html(summary_lines(stats, average(stats, 3), {"checked by <me>"}));
  // The average is what the other rows are measured against, so its own difference cell stays
  // empty.
  EXPECT_NE(html.find("<tr data-time=\"Avg\"><th>average</th><td class=\"n\">0.400</td>"
                      "<td class=\"n\"></td></tr>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<tr data-time=\"Max\"><th>longest</th><td class=\"n\">0.700</td>"
                      "<td class=\"n\">+0.300</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr data-time=\"Min\"><th>shortest</th><td class=\"n\">0.500</td>"
                      "<td class=\"n\">--0.100</td></tr>"),
            std::string::npos);
  // A line that is not one of the times spans the three columns, with its angle brackets escaped
  // so that it cannot become markup.
  EXPECT_NE(html.find("<td colspan=\"3\">checked by &lt;me&gt;</td>"), std::string::npos);
  EXPECT_EQ(html.find('~'), std::string::npos);
  // Without lines there is no table at all, not one without rows.
  EXPECT_EQ(timing_table_html({}), "");
}

// The detector's options and the summary lines stay fixed, so the two tests below differ in the
// host options alone.
html_summary summary_with(const std::string& host_options) {
  html_summary s;
  s.summary_lines = {"", "Time Avg: 0.100s"};
  s.options_text = "save_img=True\nconf_thresh=0.1\n";
  s.host_options_text = host_options;
  return s;
}

TEST(HtmlReport, TheOptionsBlockListsTheHostOptionsBeforeTheDetectors) {
  temp_folder dir;
  html_report_writer report(dir.path(), {});
  // The page is read back only after finish, which is handed the summary.
  report.finish(summary_with("--merge_tiles 0.5\n--eval gt<1>\n--voc_compat\n"));
  const std::string page = read_all(dir.path() / "report.html");
  // The block is searched as one string, which pins its line breaks, the order of its options and
  // the escaping of `gt<1>` together.
  const auto host = page.find("<pre id=\"host-options\">--merge_tiles 0.5\n--eval gt&lt;1&gt;\n--voc_compat\n</pre>");
  const auto detector = page.find("<pre id=\"options\">save_img=True\nconf_thresh=0.1\n</pre>");
  ASSERT_NE(host, std::string::npos) << page;
  // Must be fatal: npos is the largest size_t, so with a missing detector block the order check
  // below would pass.
  ASSERT_NE(detector, std::string::npos);
  EXPECT_LT(host, detector);
  EXPECT_NE(page.find("<table id=\"timing-summary\">"), std::string::npos);
  // The timing lines must appear as a table and not also as preformatted text under the same id.
  EXPECT_EQ(page.find("<pre id=\"timing-summary\">"), std::string::npos);
}

TEST(HtmlReport, WithoutHostOptionsOnlyTheDetectorsAreListed) {
  temp_folder dir;
  html_report_writer report(dir.path(), {});
  report.finish(summary_with(""));
  const std::string page = read_all(dir.path() / "report.html");
  // The bare id is searched, so even an empty block for the host options would be noticed.
  EXPECT_EQ(page.find("host-options"), std::string::npos);
  EXPECT_NE(page.find("<pre id=\"options\">save_img=True"), std::string::npos);
}

}  // namespace
}  // namespace odp
