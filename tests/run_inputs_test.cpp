// What the folder run reads: only regular files, within a byte limit, and
// only images whose header stays within a pixel limit; the limits come from
// the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "run/input/image_header.h"
#include <od_pred/image_limits.h>
#include "run/input/read_image.h"
#include "case_name.h"
#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_support::fixed_config;
using testing_support::log_capture;
using testing_support::temp_folder;
using testing_support::write_text;

// Sets an environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Unset and empty are different states, so a variable that was absent is removed again and not
  // set to "".
  ~scoped_env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A picture of one colour, with rows before columns: encoded(".jpg", 12, 34) is 34 wide and 12
// high.
std::vector<std::uint8_t> encoded(const std::string& ext, int rows, int cols) {
  std::vector<std::uint8_t> bytes;
  cv::imencode(ext, cv::Mat(rows, cols, CV_8UC3, cv::Scalar(10, 20, 30)), bytes);
  return bytes;
}

// The JPEG `bytes` with the size in its first start-of-frame segment
// replaced: a tiny file whose header claims a huge picture.
std::vector<std::uint8_t> with_jpeg_size(std::vector<std::uint8_t> bytes, int width, int height) {
  // Skips the two bytes of the start-of-image marker, after which the segments follow one another.
  std::size_t i = 2;
  // The size fields reach up to i + 8, so this bound keeps every access below inside the buffer.
  while (i + 9 < bytes.size()) {
    const std::uint8_t marker = bytes[i + 1];
    // The length is stored high byte first and counts its own two bytes but not the two of the
    // marker.
    const std::size_t length = (std::size_t{bytes[i + 2]} << 8) | bytes[i + 3];
    // The start-of-frame markers of baseline and of progressive JPEG.
    if (marker == 0xC0 || marker == 0xC2) {
      // After the marker, the length and one byte of sample precision come height and then width,
      // high byte first: 30000 is 0x7530, stored as 0x75 and 0x30.
      bytes[i + 5] = std::uint8_t(height >> 8);
      bytes[i + 6] = std::uint8_t(height);
      bytes[i + 7] = std::uint8_t(width >> 8);
      bytes[i + 8] = std::uint8_t(width);
      return bytes;
    }
    // Two marker bytes plus the length lead to the next marker. The walk relies on intact lengths,
    // so this function has to run before the helpers that add stray bytes or change a length.
    i += 2 + length;
  }
  // ADD_FAILURE and not FAIL, which returns without a value and so does not compile in a function
  // that returns one.
  ADD_FAILURE() << "no start-of-frame segment";
  return bytes;
}

// The string is built from a range and not from a C string, so zero bytes within the data are
// kept.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  write_text(p, std::string(bytes.begin(), bytes.end()));
}

// ---- header sizes

struct header_case {
  std::string what;
  std::vector<std::uint8_t> bytes;
  // Width first, the reverse of the arguments of encoded(). Absent means that no size can be read
  // from the bytes.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;  // width, height
};
void PrintTo(const header_case& c, std::ostream* os) { *os << c.what; }

class HeaderSize : public ::testing::TestWithParam<header_case> {};

TEST_P(HeaderSize, IsReadWithoutDecoding) {
  const auto& c = GetParam();
  const auto got = image_header_size(c.bytes.data(), c.bytes.size());
  // Fatal, because the comparison below reads both optionals and relies on their being filled
  // alike.
  ASSERT_EQ(got.has_value(), c.size.has_value());
  if (got) {
    EXPECT_EQ(got->width, c.size->first);
    EXPECT_EQ(got->height, c.size->second);
  }
}

// Keeps the first n bytes. n must not exceed the size, as resize would otherwise append zeros.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, std::size_t n) {
  b.resize(n);
  return b;
}

// Stray bytes after the first segment that follows the start of image, as
// the decoder skips them (found by fuzzing: they hid the frame's size).
std::vector<std::uint8_t> with_stray_bytes(std::vector<std::uint8_t> b) {
  // The first segment's marker is at 2 and its length at 4. The length counts from its own field,
  // so the segment ends at 4 + length: for a length of 16 the stray bytes go in at 20.
  const std::size_t after = 4 + ((std::size_t{b[4]} << 8) | b[5]);
  // The last two bytes look like the start of a marker, but 0xFF 0x00 is not one, so a search that
  // stops at the first 0xFF would go wrong here.
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(after), {'c', 'c', 0xFF, 0x00});
  return b;
}

// The length field of the first segment after the start of image (the
// encoder's APP0) set to `length`; a length below 2 makes the decoder read
// on right after the field.
std::vector<std::uint8_t> with_first_segment_length(std::vector<std::uint8_t> b, int length) {
  // Only the length changes. The segment's data stays where it was and now lies in the way of a
  // reader that trusts the field.
  b[4] = std::uint8_t(length >> 8);
  b[5] = std::uint8_t(length);
  return b;
}

// The cuts fall before the size is complete. A PNG has 8 signature bytes, 8 of chunk length and
// type and 4 of width, so 20 bytes end just before the height. A BMP stores its width in bytes 18
// to 21, so 20 bytes split it. In the JPEG, 30 bytes end inside the tables ahead of the frame.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HeaderSize,
    ::testing::Values(
        header_case{"jpeg", encoded(".jpg", 12, 34), {{34, 12}}},
        header_case{"jpeg claiming 30000 x 30000",
                    with_jpeg_size(encoded(".jpg", 16, 16), 30000, 30000), {{30000, 30000}}},
        header_case{"jpeg with stray bytes between segments claiming 30000 x 30000",
                    with_stray_bytes(with_jpeg_size(encoded(".jpg", 16, 16), 30000, 30000)),
                    {{30000, 30000}}},
        header_case{"jpeg with an app0 length of 0 claiming 30000 x 30000",
                    with_first_segment_length(
                        with_jpeg_size(encoded(".jpg", 16, 16), 30000, 30000), 0),
                    {{30000, 30000}}},
        header_case{"jpeg with an app0 length of 1",
                    with_first_segment_length(encoded(".jpg", 12, 34), 1), {{34, 12}}},
        header_case{"jpeg cut before its frame", cut(encoded(".jpg", 12, 34), 30), std::nullopt},
        header_case{"png", encoded(".png", 7, 9), {{9, 7}}},
        header_case{"png cut in its header", cut(encoded(".png", 7, 9), 20), std::nullopt},
        header_case{"bmp", encoded(".bmp", 5, 6), {{6, 5}}},
        header_case{"bmp cut in its header", cut(encoded(".bmp", 5, 6), 20), std::nullopt},
        header_case{"not an image", {'h', 'e', 'l', 'l', 'o'}, std::nullopt},
        header_case{"jpeg start only", {0xFF, 0xD8}, std::nullopt},
        header_case{"empty", {}, std::nullopt}),
    testing_support::case_name{});

TEST(PixelLimit, RefusesAboveTheLimitOnly) {
  const auto bytes = encoded(".png", 16, 16);  // 256 pixels
  // The limit itself is still allowed: 16 x 16 = 256 passes at 256 and is refused at 255. An empty
  // string means no refusal.
  EXPECT_EQ(pixel_limit_refusal(bytes, 256), "");
  EXPECT_EQ(pixel_limit_refusal(bytes, 255),
            "is not decoded: its header gives 16 x 16 pixels, above the limit of 255 pixels "
            "(OD_PRED_MAX_IMAGE_PIXELS)");
  EXPECT_EQ(pixel_limit_refusal({}, 1), "") << "empty: nothing to decode";
  EXPECT_EQ(pixel_limit_refusal(cut(encoded(".jpg", 12, 34), 30), 1), "")
      << "a jpeg header without size is not decoded, without a message";
  // Bytes of an unrecognised format are refused even though one byte could hardly exceed 7 pixels:
  // without a size in the header the limit cannot be checked.
  EXPECT_EQ(pixel_limit_refusal({'x'}, 7),
            "is not decoded: it is not a JPEG, PNG or BMP image, the formats whose header gives "
            "the picture size to check against the limit of 7 pixels (OD_PRED_MAX_IMAGE_PIXELS)");
}

// ---- limits from the environment

struct limit_case {
  // One value of the variable, with nullopt for unset. The default handed in by the test is 77, so
  // an expected 77 means that the value was ignored.
  std::string what;
  std::optional<std::string> value;
  std::optional<std::uint64_t> expected;  // absent: an error
};
void PrintTo(const limit_case& c, std::ostream* os) { *os << c.what; }

class LimitValue : public ::testing::TestWithParam<limit_case> {};

TEST_P(LimitValue, IsAPositiveWholeNumberOrTheDefault) {
  const auto& c = GetParam();
  if (c.expected) {
    EXPECT_EQ(limit_value("OD_PRED_X", c.value, 77), *c.expected);
  } else {
    // Reads c.value without a check, so a case that expects an error must give a value. With a
    // plain string ThrowsMessage compares the whole message, not a part of it.
    EXPECT_THAT([&] { limit_value("OD_PRED_X", c.value, 77); },
                ::testing::ThrowsMessage<std::invalid_argument>(
                    "environment variable OD_PRED_X='" + *c.value +
                    "' is not a whole number above 0"));
  }
}

// The largest value accepted is 2^64 - 1, and one more no longer fits. A leading space and a minus
// sign are refused, although strtoull would take both. An empty value falls back to the default
// like an unset one.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LimitValue,
    ::testing::Values(limit_case{"unset", std::nullopt, 77}, limit_case{"empty", "", 77},
                      limit_case{"one", "1", 1},
                      limit_case{"largest", "18446744073709551615", 18446744073709551615ull},
                      limit_case{"zero", "0", std::nullopt},
                      limit_case{"negative", "-5", std::nullopt},
                      limit_case{"with unit", "10M", std::nullopt},
                      limit_case{"with space", " 10", std::nullopt},
                      limit_case{"too large", "18446744073709551616", std::nullopt}),
    testing_support::case_name{});

TEST(ImageLimits, DefaultsAreOneGibibyteAndOneHundredMegapixels) {
  ::unsetenv("OD_PRED_MAX_IMAGE_BYTES");
  ::unsetenv("OD_PRED_MAX_IMAGE_PIXELS");
  // Read while both variables are unset. 1073741824 is 1024 * 1024 * 1024.
  const image_limits l = image_limits_from_environment();
  EXPECT_EQ(l.max_bytes, 1073741824u);
  EXPECT_EQ(l.max_pixels, 100000000u);
  // From here until the end of the test both variables are set; the destructors then unset them
  // again.
  const scoped_env bytes("OD_PRED_MAX_IMAGE_BYTES", "123");
  const scoped_env pixels("OD_PRED_MAX_IMAGE_PIXELS", "456");
  // The environment is read at each call, so the new values apply although the defaults were
  // returned before.
  EXPECT_EQ(image_limits_from_environment().max_bytes, 123u);
  EXPECT_EQ(image_limits_from_environment().max_pixels, 456u);
}

// ---- reading files

TEST(ReadImageBytes, ByteLimitIsInclusiveAndRefusalsNameTheSize) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "x.jpg";
  write_text(f, std::string(200, 'a'));
  EXPECT_EQ(read_image_bytes(f.string(), 200).bytes.size(), 200u);
  // One byte over the limit. A refusal is not an exception: the bytes come back empty and
  // `refused` holds the reason. The text begins with "is not read", and the folder run puts the
  // file's name before it.
  const file_bytes refused = read_image_bytes(f.string(), 199);
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_EQ(refused.refused,
            "is not read: its size, 200 bytes, is above the limit of 199 bytes "
            "(OD_PRED_MAX_IMAGE_BYTES)");
}

// ---- in a folder run

// Predicts every decoded image with one detection; an empty image fails,
// as in the real prediction.
class reading_detector : public od_pred {
 public:
  using od_pred::od_pred;
  // Does nothing, so the folder run can be tested without setting up a network.
  void init_caffe() override {}
  // Records what the run hands over. A default result carries no table, which the run reports as a
  // failed image.
  pred_result pred_img(const image& im) override {
    seen.push_back(im.empty() ? "empty" : fmt::format("{}x{}", im.cols, im.rows));
    if (im.empty()) return {};
    pred_result r;
    // The table is present but empty, which counts as a prediction that found nothing and not as a
    // failure.
    r.dets = det_dict{};
    r.tm.total = 0.1;
    return r;
  }
  // One entry per call, width before height. "empty" stands for an image that was refused or could
  // not be decoded.
  std::vector<std::string> seen;
};

class BatchInputs : public ::testing::Test {
 protected:
  // Limits set in the surrounding shell would change the outcome, so both are cleared. pred_dir is
  // not created here, because one test checks that a bad limit leaves it absent.
  BatchInputs() {
    fs::create_directories(img_dir);
    ::unsetenv("OD_PRED_MAX_IMAGE_BYTES");
    ::unsetenv("OD_PRED_MAX_IMAGE_PIXELS");
  }
  std::unique_ptr<reading_detector> make() {
    return std::make_unique<reading_detector>(
        std::make_shared<fixed_config>(class_index_map{{"circle", 1}}),
        std::vector<std::string>{"--img_dir", img_dir.string(), "--pred_dir", pred_dir.string()});
  }
  // Runs the folder holding `name` (made by the test) and good.jpg; returns
  // the error lines logged for `name`.
  std::vector<std::string> run_with(const std::string& name) {
    // A readable companion of 8 rows and 10 columns, seen as 10x8. It shows that the bad entry
    // does not keep the other from being predicted.
    write_bytes(img_dir / "good.jpg", encoded(".jpg", 8, 10));
    auto d = make();
    d->pred_file();
    // The order of the two is left open. The refused entry still reaches pred_img, as an empty
    // image, so it takes the normal path of a failed one.
    EXPECT_THAT(d->seen, ::testing::UnorderedElementsAre("empty", "10x8"));
    // MatchesRegex has to match the whole line. The number may be 1 or 2, since the position in
    // the run is not fixed, and the spaces before "Failed!" may be several.
    EXPECT_THAT(log_.errors, Contains(::testing::MatchesRegex("[12]/2 " + name + " +Failed!")));
    EXPECT_THAT(log_.lines, ::testing::Not(Contains(::testing::StartsWith("Run ended early"))));
    std::vector<std::string> named;
    // Keeps the lines that quote the full path, which leaves out the "Failed!" line with its bare
    // name.
    for (const auto& e : log_.errors)
      if (e.find("'" + (img_dir / name).string() + "'") != std::string::npos) named.push_back(e);
    return named;
  }

  // Must stay declared first: the root and the folders below are derived from it as they are
  // initialised.
  temp_folder tmp;
  const fs::path& root = tmp.path();
  const fs::path img_dir = root / "cam01", pred_dir = root / "out";
  log_capture log_;
};

// `make` gets the full path of the entry to create, and `kind` is the wording expected for it in
// the log line.
struct special_case {
  std::string what;
  std::function<void(const fs::path&)> make;  // creates the entry x.jpg
  std::string kind;
};
void PrintTo(const special_case& c, std::ostream* os) { *os << c.what; }

// Takes the folder run from BatchInputs and adds the parameter through WithParamInterface, as
// TestWithParam would bring in a second ::testing::Test base.
class SpecialFiles : public BatchInputs, public ::testing::WithParamInterface<special_case> {};

TEST_P(SpecialFiles, AreNotReadButLoggedByNameAndFailed) {
  const auto& c = GetParam();
  // The entry has to exist before run_with starts the run over the folder.
  c.make(img_dir / "x.jpg");
  EXPECT_THAT(run_with("x.jpg"),
              ElementsAre("image file '" + (img_dir / "x.jpg").string() + "' is not read: it is " +
                          c.kind + ", not a regular file"));
}

// The kind must be known before the file is opened for reading: opening a named pipe waits for a
// writer, and /dev/zero has no end. Links are judged by what they point to. The last one points to
// the image folder itself, so following it would lead back into the same folder.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SpecialFiles,
    ::testing::Values(
        special_case{"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     "a named pipe"},
        special_case{"link to dev zero",
                     [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                     "a character device"},
        special_case{"folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder"},
        special_case{"link to a folder",
                     [](const fs::path& p) { fs::create_directory_symlink(p.parent_path(), p); },
                     "a folder"}),
    testing_support::case_name{});

TEST_F(BatchInputs, LinkToARegularFileIsRead) {
  // The target lies outside the image folder, so the link is the one entry the run finds and "4x3"
  // must have come through it.
  write_bytes(root / "elsewhere.jpg", encoded(".jpg", 3, 4));
  fs::create_symlink(root / "elsewhere.jpg", img_dir / "link.jpg");
  auto d = make();
  d->pred_file();
  EXPECT_THAT(d->seen, ElementsAre("4x3"));
  EXPECT_TRUE(log_.errors.empty());
}

TEST_F(BatchInputs, FileAboveTheByteLimitIsRefusedBeforeItIsRead) {
  // Set before the run, which reads the limits when pred_file is called.
  const scoped_env limit("OD_PRED_MAX_IMAGE_BYTES", "1000");
  write_text(img_dir / "big.jpg", std::string(1001, 'x'));
  const std::size_t good_size = encoded(".jpg", 8, 10).size();
  // The companion image must fit the lowered limit, or both files would be refused and the check
  // for 10x8 would fail for the wrong reason.
  ASSERT_LE(good_size, 1000u);
  EXPECT_THAT(run_with("big.jpg"),
              ElementsAre("image file '" + (img_dir / "big.jpg").string() +
                          "' is not read: its size, 1001 bytes, is above the limit of 1000 bytes "
                          "(OD_PRED_MAX_IMAGE_BYTES)"));
}

TEST_F(BatchInputs, HeaderClaimingTooManyPixelsIsRefusedBeforeDecoding) {
  // 30000 x 30000 would take 2.7 GB decoded; the file is a few hundred bytes.
  write_bytes(img_dir / "bomb.jpg", with_jpeg_size(encoded(".jpg", 16, 16), 30000, 30000));
  // 30000 x 30000 is 900000000 pixels, nine times the default limit, which applies because the
  // fixture cleared the variable.
  EXPECT_THAT(run_with("bomb.jpg"),
              ElementsAre("image file '" + (img_dir / "bomb.jpg").string() +
                          "' is not decoded: its header gives 30000 x 30000 pixels, above the "
                          "limit of 100000000 pixels (OD_PRED_MAX_IMAGE_PIXELS)"));
}

TEST_F(BatchInputs, HeaderWithAShortSegmentLengthStillGivesTheSizeThatIsRefused) {
  // An APP0 length of 0 once hid the frame from the header check, and the
  // 700-byte file was decoded to 2.7 GB.
  write_bytes(img_dir / "bomb.jpg",
              with_first_segment_length(with_jpeg_size(encoded(".jpg", 16, 16), 30000, 30000), 0));
  // The message is the same as for an intact header, so the size was found in spite of the zero
  // length.
  EXPECT_THAT(run_with("bomb.jpg"),
              ElementsAre("image file '" + (img_dir / "bomb.jpg").string() +
                          "' is not decoded: its header gives 30000 x 30000 pixels, above the "
                          "limit of 100000000 pixels (OD_PRED_MAX_IMAGE_PIXELS)"));
}

TEST_F(BatchInputs, ImageOfAFormatWithoutSizeCheckIsNotDecoded) {
  // A PGM file decodes, but its size is not read before decoding.
  std::vector<std::uint8_t> pgm;
  cv::imencode(".pgm", cv::Mat(3, 4, CV_8UC1, cv::Scalar(7)), pgm);
  // The .jpg name gets the file into the run, but the format is judged by its content, so the
  // extension does not help it past the check.
  write_bytes(img_dir / "gray.jpg", pgm);
  auto d = make();
  d->pred_file();
  EXPECT_THAT(d->seen, ElementsAre("empty"));
  EXPECT_THAT(log_.errors, Contains(HasSubstr("gray.jpg' is not decoded: it is not a JPEG, PNG "
                                              "or BMP image")));
}

TEST_F(BatchInputs, PixelLimitIsSettable) {
  // One below the 10 x 8 = 80 pixels of the picture, so a limit that was not picked up would let
  // it through.
  const scoped_env limit("OD_PRED_MAX_IMAGE_PIXELS", "79");
  write_bytes(img_dir / "small.jpg", encoded(".jpg", 8, 10));  // 80 pixels
  auto d = make();
  d->pred_file();
  EXPECT_THAT(d->seen, ElementsAre("empty"));
  EXPECT_THAT(log_.errors, Contains(HasSubstr("10 x 8 pixels, above the limit of 79 pixels")));
}

TEST_F(BatchInputs, BadLimitValueEndsTheRunBeforeAnythingIsCreated) {
  const scoped_env limit("OD_PRED_MAX_IMAGE_BYTES", "lots");
  // Building the detector does not look at the limits; the bad value is noticed by pred_file.
  auto d = make();
  EXPECT_THAT([&] { d->pred_file(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("OD_PRED_MAX_IMAGE_BYTES='lots'")));
  // The limits are parsed before the output folder is made, so a mistyped value leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(pred_dir));
}

}  // namespace
}  // namespace odp
