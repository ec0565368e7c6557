// The command-line tool's own options and its progress line.
#include "host_options.h"
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <od_pred/host/host_option_texts.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace odp::host {
namespace {

using args = std::vector<std::string>;

// Each value may come as the next argument or after an equals sign, and the list mixes both forms.
// Defaults are read from separate calls with an empty list, since this one sets nearly everything.
TEST(HostOptions, TakesItsOwnOptionsAndLeavesTheRestInOrder) {
  const host_options h = split_host_options(
      {"--conf_thresh", "0.3", "--model=m.yaml", "--html", "--coco", "c.json", "--save_img",
       "True", "--workers", "auto", "--progress=off", "--resume", "--merge_tiles", "0.5",
       "--eval", "gt", "--coco_results=r.json", "--backend", "opencv", "--precision", "bf16", "-h"});
  EXPECT_EQ(h.model, std::optional<std::string>("m.yaml"));
  EXPECT_TRUE(h.exports.html);
  EXPECT_EQ(h.exports.coco_file, "c.json");
  EXPECT_FALSE(h.exports.voc_compat);
  EXPECT_EQ(h.merge_tiles, std::optional<double>(0.5));
  EXPECT_EQ(h.exports.eval_dir, "gt");
  EXPECT_EQ(h.exports.coco_results_file, "r.json");
  // An option that was not given leaves the optional empty, so no tile merging can be told apart
  // from any threshold.
  EXPECT_FALSE(split_host_options({}).merge_tiles) << "off by default";
  EXPECT_EQ(h.workers, "auto");
  EXPECT_FALSE(h.progress);
  EXPECT_TRUE(h.resume);
  EXPECT_EQ(h.backend, network_backend::opencv);
  EXPECT_EQ(split_host_options({}).backend, network_backend::automatic) << "auto by default";
  EXPECT_EQ(split_host_options({"--backend=onednn"}).backend, network_backend::onednn);
  EXPECT_EQ(h.precision, network_precision::bf16);
  EXPECT_EQ(split_host_options({}).precision, network_precision::fp32) << "fp32 by default";
  EXPECT_EQ(split_host_options({"--precision=fp32"}).precision, network_precision::fp32);
  EXPECT_TRUE(split_host_options({}).progress) << "on by default";
  EXPECT_TRUE(h.help);
  // What is not the tool's own passes through with its values and order untouched. `-h` is the
  // exception that does both: it sets `help` and still stays in `rest`.
  EXPECT_EQ(h.rest, (args{"--conf_thresh", "0.3", "--save_img", "True", "-h"}));
}

TEST(HostOptions, MergeMetricAndWholeImagePass) {
  // `--merge_tiles` has to be present even to look at the other two, because they are refused
  // without it, as the table of malformed values shows.
  const host_options plain = split_host_options({"--merge_tiles", "0.5"});
  EXPECT_EQ(plain.merge_metric, tile_overlap::iou) << "iou by default";
  EXPECT_FALSE(plain.whole_image_pass) << "off by default";
  // The two dependent options come before `--merge_tiles` here, so their need for it can only be
  // judged once the whole list has been read.
  const host_options h = split_host_options(
      {"--merge_metric=ios", "--whole_image_pass", "--merge_tiles", "0.3", "--splits_num", "3"});
  EXPECT_EQ(h.merge_metric, tile_overlap::ios);
  EXPECT_TRUE(h.whole_image_pass);
  EXPECT_EQ(h.merge_tiles, std::optional<double>(0.3));
  EXPECT_EQ(h.rest, (args{"--splits_num", "3"}));
  EXPECT_EQ(split_host_options({"--merge_tiles", "0.5", "--merge_metric", "iou"}).merge_metric,
            tile_overlap::iou);
}

TEST(HostOptions, MalformedValuesAreUsageErrorsNamingTheOption) {
  // Each message is the required start of the error text. An argument that begins with dashes is
  // not taken as a value, so `--model --html` lacks one. Choices are case-sensitive (`BF16` and
  // `IOS` fail), and a number must be used up whole, which rules out `0.5x`. For `--merge_tiles`,
  // 0, 1.5 and nan are all refused.
  const std::vector<std::pair<args, std::string>> cases = {
      {{"--model"}, "argument --model: expected one argument"},
      {{"--model", "--html"}, "argument --model: expected one argument"},
      {{"--html=yes"}, "argument --html: ignored explicit argument 'yes'"},
      {{"--coco="}, "argument --coco: expected a file name"},
      {{"--progress", "sometimes"}, "argument --progress: invalid choice 'sometimes'"},
      {{"--backend", "cuda"}, "argument --backend: invalid choice 'cuda' (auto, onednn or opencv)"},
      {{"--precision", "fp16"}, "argument --precision: invalid choice 'fp16' (fp32, bf16 or int8)"},
      {{"--precision=BF16"}, "argument --precision: invalid choice 'BF16' (fp32, bf16 or int8)"},
      {{"--precision"}, "argument --precision: expected one argument"},
      {{"--coco_results="}, "argument --coco_results: expected a file name"},
      {{"--eval="}, "argument --eval: expected a folder"},
      {{"--merge_tiles", "0"}, "argument --merge_tiles: invalid value '0'"},
      {{"--merge_tiles", "1.5"}, "argument --merge_tiles: invalid value '1.5'"},
      {{"--merge_tiles", "half"}, "argument --merge_tiles: invalid value 'half'"},
      {{"--merge_tiles=0.5x"}, "argument --merge_tiles: invalid value '0.5x'"},
      {{"--merge_tiles=nan"}, "argument --merge_tiles: invalid value 'nan'"},
      {{"--merge_tiles", "0.5", "--merge_metric", "IOS"},
       "argument --merge_metric: invalid choice 'IOS' (iou or ios)"},
      {{"--merge_tiles", "0.5", "--merge_metric"}, "argument --merge_metric: expected one argument"},
      {{"--merge_metric", "ios"}, "argument --merge_metric: only with --merge_tiles"},
      {{"--whole_image_pass"}, "argument --whole_image_pass: only with --merge_tiles"},
      {{"--merge_tiles", "0.5", "--whole_image_pass=1"},
       "argument --whole_image_pass: ignored explicit argument '1'"},
      {{"--coco_gt="}, "argument --coco_gt: expected a file name"},
  };
  for (const auto& [given, message] : cases) {
    try {
      // The failure below is reached only if the call returns. An exception of another type is not
      // caught here, and GoogleTest reports it as a failure of the test.
      split_host_options(given);
      ADD_FAILURE() << given[0] << " accepted";
    } catch (const host_usage_error& e) {
      // Searching backwards from position 0 can match only at the very start, so this checks a
      // prefix and leaves the rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(HostOptions, UsageAndHelpNameEveryOptionWithinEightyColumns) {
  const std::string text = host_usage() + host_help();
  for (const char* name : {"--model", "--log_level", "--coco", "--coco_results", "--voc_compat",
                           "--html", "--eval", "--merge_tiles", "--merge_metric",
                           "--whole_image_pass", "--coco_gt", "--workers", "--resume",
                           "--progress", "--backend", "--precision", "--version"})
    EXPECT_NE(host_usage().find(name), std::string::npos) << name;
  // The detector's own help texts stay as they are; the host's part says
  // where --def and --net come from.
  EXPECT_NE(host_help().find("but the model file's prototxt"), std::string::npos);
  // This looks in the help as it is laid out, not in a collapsed copy, so a line break between
  // these three names would fail the test.
  EXPECT_NE(host_help().find("--splits_num, --splits_kernel, --splits_pad"), std::string::npos);
  std::size_t start = 0;
  // `end - start` leaves out the line break itself, so a line of exactly 80 characters still
  // passes.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
}

// `text` with every run of spaces and line breaks as one space.
std::string collapsed(const std::string& text) {
  // Leading blanks vanish because `out` is still empty, while trailing ones leave a single space:
  // two spaces, `a`, a space, a line break and `b` with a final line break become `a b ` with one
  // space at the end. Tabs are kept as they are.
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

TEST(HostOptions, EverySharedOptionIsTheToolsWithTheLibrarysText) {
  const std::string help = collapsed(host_help());
  // With an empty table the loop below would check nothing and pass.
  ASSERT_FALSE(host_option_texts().empty());
  for (const auto& t : host_option_texts()) {
    // A null `metavar` marks an option shown without a value name, so the entry is then just name
    // and help. The help text is not collapsed itself and must already use single spaces to be
    // found.
    const std::string entry = std::string(t.name) + (t.metavar ? std::string(" ") + t.metavar : "") +
                              " " + t.help;
    // The spaces around the entry keep it from matching inside a longer word, such as an option
    // whose name merely ends the same way.
    EXPECT_NE(help.find(" " + entry + " "), std::string::npos) << t.name;
  }
  // Wrapping the expected value in `std::string` compares the characters rather than two pointers.
  EXPECT_EQ(host_option_text_of("--eval").metavar, std::string("GT_DIR"));
  EXPECT_THROW(host_option_text_of("--workers"), std::out_of_range) << "the tool's own";
}

TEST(HostOptions, KeepsTheOptionsAsGivenForTheReport) {
  const host_options h = split_host_options({"--model", "m.yaml", "--merge_tiles=0.5", "--html",
                                             "--conf_thresh", "0.3", "--merge_tiles", "0.6"});
  using given = std::vector<std::pair<std::string, std::string>>;
  // A repeated option keeps its first place but takes its last value: `--merge_tiles` stays second
  // and ends as 0.6. A flag is recorded with an empty value, and `--conf_thresh` is absent because
  // it belongs to `rest`.
  EXPECT_EQ(h.exports.host_options,
            (given{{"--model", "m.yaml"}, {"--merge_tiles", "0.6"}, {"--html", ""}}));
  EXPECT_TRUE(split_host_options({"--conf_thresh", "0.3"}).exports.host_options.empty());
}

TEST(ProgressText, ShowsDoneRateAndTimeLeft) {
  // With nothing done there is no rate to work from, so dashes stand in for it and the time left
  // is omitted.
  EXPECT_EQ(progress_text(0, 10, 0.0), "[........................]  0/10    0%  -- images/s");
  // 3 of 12 fills 6 of the 24 cells. 3 images in 1.5 s give 2.0 images/s, and the 9 remaining need
  // 4.5 s, shown as 0:05.
  EXPECT_EQ(progress_text(3, 12, 1.5),
            "[######..................]  3/12   25%  2.0 images/s  0:05 left");
  EXPECT_EQ(progress_text(10, 10, 4.0), "[########################]  10/10  100%  2.5 images/s");
  // Dropping 26 characters skips the 24 cells and their two brackets. At 0.5 images/s the
  // remaining 999 images take 1998 s, which is 33:18.
  EXPECT_EQ(progress_text(1, 1000, 2.0).substr(26), "  1/1000    0%  0.5 images/s  33:18 left");
  // An empty run counts as complete, so a total of zero must not lead to a division.
  EXPECT_EQ(progress_text(0, 0, 1.0), "[########################]  0/0  100%  -- images/s");
}

}  // namespace
}  // namespace odp::host
