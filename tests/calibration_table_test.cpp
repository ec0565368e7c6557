// The calibration table: its text round-trips byte for byte, a table made
// for another network or other options is refused saying what differs, and
// malformed or truncated files are errors naming the file and the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "network/calibration/calibration_table.h"
#include "network/calibration/table_check.h"
#include "network/calibration/table_file.h"
#include "temp_folder.h"

namespace odp::calibration {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// A table that passes all checks and from which the tests derive their faulty ones. The malformed
// cases search its text for pieces such as "conv1: 0.1", "splits_num: 3" and "parameter: 99.99",
// so changed values here need the same change there.
calibration_table sample_table() {
  calibration_table t;
  t.prototxt_digest = "1200 bytes, xxh3_64 0123456789abcdef";
  t.caffemodel_digest = "560000 bytes, xxh3_64 fedcba9876543210";
  // The order matters: the mismatch cases address resize_scale, splits_num and whole_image_pass by
  // the indices 1, 3 and 5.
  t.options = {{"roi_x1", "-1"}, {"resize_scale", "1.0"}, {"gray_image", "False"},
               {"splits_num", "3"}, {"splits_pad", "48"}, {"whole_image_pass", "on"}};
  t.rule = {rule_kind::percentile, 99.99};
  // A colon with a blank and a " #" have a meaning in YAML, so a name holding them survives only
  // when it is quoted; the last name holds a character of two bytes in UTF-8.
  t.images = {"scene_01.jpg", "a name: with # signs.jpg", "caf\xc3\xa9.jpg"};
  // Ranges that are hard to print: 0.1 has no exact binary form, 3.4028e38 lies just under the
  // largest float and 1e-7 needs an exponent or many decimals. One key holds a colon and a blank.
  t.ranges = {{"data", 151.0625f}, {"conv1", 0.1f}, {"relu 2: odd", 3.4028e38f},
              {"fc7", 1e-7f}};
  return t;
}

// What a run fitting t exactly would expect, so a test can change a single field and know the
// cause of the refusal.
table_expectation expectation_of(const calibration_table& t) {
  return {t.prototxt_digest, t.caffemodel_digest, t.options};
}

TEST(CalibrationTable, RoundTripsThroughItsFile) {
  const temp_folder dir;
  const auto file = dir.path() / "int8.yaml";
  const calibration_table t = sample_table();
  write_calibration_table(file, t);
  const std::string first = read_all(file);
  const calibration_table back = read_calibration_table(file);
  EXPECT_EQ(back, t);
  // Compared without tolerance: the text must carry enough digits to give back the same float. The
  // loop also names the blob that differs, which the comparison of whole tables does not do by
  // itself.
  for (const auto& [blob, range] : t.ranges) EXPECT_EQ(back.ranges.at(blob), range) << blob;
  // Writes over the existing file, so replacing a table is covered too.
  write_calibration_table(file, back);
  EXPECT_EQ(read_all(file), first);  // the same bytes twice
  EXPECT_THAT(first, HasSubstr("version: 1"));
  EXPECT_THAT(first, HasSubstr("complete: true"));
  // No temporary left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is int8.yaml itself.
  EXPECT_EQ(entries, 1u);
}

// The byte 0xff occurs in no valid UTF-8 text. It is written as the four characters \xff, so the
// name read back is not the original one and the escape is not undone.
TEST(CalibrationTable, ImageNamesThatAreNotUtf8AreWrittenEscaped) {
  calibration_table t = sample_table();
  t.images = {"bad\xff.jpg"};
  const calibration_table back = parse_calibration_table(calibration_table_text(t), "t");
  EXPECT_EQ(back.images, std::vector<std::string>{"bad\\xff.jpg"});
}

TEST(CalibrationTable, UnwritableBlobsAndRangesAreRefused) {
  calibration_table t = sample_table();
  // A blob name with a line break is refused when the text is made, before a file is touched.
  t.ranges["bad\nname"] = 1.0f;
  EXPECT_THROW(calibration_table_text(t), std::invalid_argument);
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    // A fresh table and not t, which already fails for its blob name and would hide whether the
    // range is checked.
    calibration_table u = sample_table();
    u.ranges["conv1"] = bad;
    EXPECT_THROW(calibration_table_text(u), std::invalid_argument) << bad;
  }
}

TEST(CalibrationTable, AMatchingTableIsAccepted) {
  const calibration_table t = sample_table();
  // The run needs two of the four blobs; ranges for further blobs are no reason to refuse a table.
  EXPECT_NO_THROW(check_calibration_table(t, expectation_of(t), {"data", "conv1"}, "t.yaml"));
}

TEST(CalibrationTable, AMismatchedTableIsRefusedSayingWhatDiffers) {
  struct mismatch {
    const char* name;
    // A plain function pointer, which the lambdas convert to because they capture nothing. It gets
    // both sides, since the version case changes the table while the others change what the run
    // expects.
    void (*change)(calibration_table&, table_expectation&);
    // Only a part of the expected message, looked for with HasSubstr.
    const char* message;
  };
  const mismatch cases[] = {
      {"other weights",
       [](calibration_table&, table_expectation& e) { e.caffemodel_digest = "9 bytes, xxh3_64 00"; },
       "was made for the weights (caffemodel) 560000 bytes, xxh3_64 fedcba9876543210 but this run "
       "has the weights (caffemodel) 9 bytes, xxh3_64 00"},
      {"other definition",
       [](calibration_table&, table_expectation& e) { e.prototxt_digest = "1 bytes, xxh3_64 01"; },
       "but this run has the network definition (prototxt) 1 bytes, xxh3_64 01"},
      {"other tiling",
       [](calibration_table&, table_expectation& e) { e.options[3].value = "2"; },
       "was made for splits_num 3 but this run has splits_num 2"},
      {"other resize",
       [](calibration_table&, table_expectation& e) { e.options[1].value = "0.5"; },
       "was made for resize_scale 1.0 but this run has resize_scale 0.5"},
      {"no whole-image pass now",
       [](calibration_table&, table_expectation& e) { e.options[5].value = "off"; },
       "was made for whole_image_pass on but this run has whole_image_pass off"},
      {"an option the table lacks",
       [](calibration_table&, table_expectation& e) { e.options.push_back({"splits_kernel", "1"}); },
       "was made for splits_kernel (none) but this run has splits_kernel 1"},
      {"other version",
       [](calibration_table& t, table_expectation&) { t.version = 2; },
       "was made for format version 2 but this run has format version 1"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the changes do not add up and a message cannot stem from an
    // earlier one.
    calibration_table t = sample_table();
    table_expectation e = expectation_of(t);
    c.change(t, e);
    try {
      // The last argument only names the table in messages; the table itself is already in memory
      // and no such file is needed.
      check_calibration_table(t, e, {"data"}, "cal/t.yaml");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& err) {
      EXPECT_THAT(err.what(), HasSubstr("calibration table 'cal/t.yaml' ")) << c.name;
      EXPECT_THAT(err.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(CalibrationTable, ABlobWithoutRangeIsRefusedNamingIt) {
  const calibration_table t = sample_table();
  try {
    // Digests and options fit, so the missing range of "conv5_3" is the only possible cause.
    // "data" has one and must not be named.
    check_calibration_table(t, expectation_of(t), {"data", "conv5_3"}, "t.yaml");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("calibration table 't.yaml' has no range for blob 'conv5_3'"));
  }
}

// Replaces the first `from` in `text` by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // replace at npos would throw std::out_of_range, so a text without the piece goes back unchanged
  // after the failure is recorded.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Each text is broken in one way and must be refused with the table's name and the reason. Most
// are the good text with one edit, so the rest of it cannot be at fault.
TEST(CalibrationTable, MalformedFilesAreErrorsNamingFileAndLine) {
  const std::string good = calibration_table_text(sample_table());
  struct bad_text {
    std::string text;
    const char* message;
  };
  // Cutting the text before "complete" removes the closing mark, which is how a file that ends
  // early is recognised. "nan" and "-0.1" are numbers out of bounds, while 1e99 exceeds the
  // largest float, about 3.4e38, and is refused as no number at all. The second conv1 needs its
  // two leading blanks to land inside ranges and count as a duplicate there.
  const bad_text cases[] = {
      {"", "not a calibration table"},
      {"just text\n", "not a calibration table"},
      {"a: [1, 2\n", "line 2: not valid YAML"},
      {good.substr(0, good.size() / 2), ""},
      {good.substr(0, good.find("complete")), "the file is incomplete"},
      {edited(good, "version: 1", "version: 2"), "format version 2; this od_pred reads version 1"},
      {edited(good, "version: 1", "version: one"), "version must be a number, got 'one'"},
      {edited(good, "format: od_pred", "format: other"), "format must be"},
      {edited(good, "conv1: 0.1", "conv1: -0.1"), "the range of blob 'conv1' must be a finite number above 0"},
      {edited(good, "conv1: 0.1", "conv1: nan"), "the range of blob 'conv1' must be a finite number above 0"},
      {edited(good, "conv1: 0.1", "conv1: 1e99"), "the range of blob 'conv1' must be a number"},
      {edited(good, "conv1: 0.1", "conv1: [1]"), "the range of blob 'conv1' must be a text"},
      {edited(good, "conv1: 0.1", "conv1: 0.1\n  conv1: 0.2"), "field 'conv1' of ranges is given twice"},
      {edited(good, "complete: true", "complete: true\nextra: 1"), "unknown field 'extra'"},
      {edited(good, "name: percentile", "name: median"), "unknown range rule 'median'"},
      {edited(good, "parameter: 99.99", "parameter: 120"), "percentile above 0 and at most 100"},
      {edited(good, "images:", "imagez:"), "unknown field 'imagez'"},
      {good.substr(0, good.find("ranges:")) + "ranges: {[a]: 1}\ncomplete: true\n",
       "a key of ranges must be a text"},
      {edited(good, "splits_num: 3", "splits_num: [3]"), "option splits_num must be a text"},
  };
  for (const auto& c : cases) {
    try {
      parse_calibration_table(c.text, "cal/t.yaml");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("calibration table 'cal/t.yaml'")) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
    }
  }
  // A field's fault names its line.
  try {
    parse_calibration_table(edited(good, "conv1: 0.1", "conv1: x"), "t");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const auto line = 1 + std::count(good.begin(), good.begin() + good.find("conv1: 0.1"), '\n');
    EXPECT_THAT(e.what(), HasSubstr(fmt::format("line {}:", line)));
  }
}

// A missing file, a folder in place of a file and a target in a folder that does not exist all
// give a runtime_error; writing does not create the folder "no".
TEST(CalibrationTable, FilesThatAreNoTableAreErrorsNamingThem) {
  const temp_folder dir;
  EXPECT_THROW(read_calibration_table(dir.path() / "missing.yaml"), std::runtime_error);
  EXPECT_THROW(read_calibration_table(dir.path()), std::runtime_error);  // a folder
  EXPECT_THROW(write_calibration_table(dir.path() / "no" / "t.yaml", sample_table()),
               std::runtime_error);
}

}  // namespace
}  // namespace odp::calibration
