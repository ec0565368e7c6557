// The run record's fingerprints of the network files: XXH3, prefetched
// while the network starts, and records of earlier versions in FNV-1a.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "run/resume/file_digest.h"
#include "run/resume/run_record.h"
#include "temp_folder.h"

namespace odp {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

constexpr std::uint64_t no_limit = ~std::uint64_t{0};

TEST(FileDigest, IsXxh3OfTheBytesWithTheirCount) {
  const temp_folder dir;
  write_text(dir.path() / "empty", "");
  write_text(dir.path() / "a", "weights");
  write_text(dir.path() / "b", "weightz");
  // XXH3-64 of no bytes, the reference implementation's published value.
  EXPECT_EQ(file_digest(dir.path() / "empty", no_limit, nullptr), "0 bytes, xxh3_64 2d06800538d394c2");
  EXPECT_THAT(file_digest(dir.path() / "a", no_limit, nullptr), HasSubstr("7 bytes, xxh3_64 "));
  EXPECT_NE(file_digest(dir.path() / "a", no_limit, nullptr), file_digest(dir.path() / "b", no_limit, nullptr));
  EXPECT_THROW(file_digest(dir.path() / "none", no_limit, nullptr), std::runtime_error);
  EXPECT_THROW(file_digest(dir.path() / "a", 3, nullptr), std::runtime_error);
}

TEST(FileDigest, EarlierFormIsFnv1a64) {
  const temp_folder dir;
  write_text(dir.path() / "a", "a");
  EXPECT_EQ(fnv1a64_file_digest(dir.path() / "a", no_limit, nullptr), "1 bytes, fnv1a64 af63dc4c8601ec8c");
  EXPECT_TRUE(is_fnv1a64_digest("1 bytes, fnv1a64 af63dc4c8601ec8c"));
  EXPECT_FALSE(is_fnv1a64_digest("1 bytes, xxh3_64 af63dc4c8601ec8c"));
  EXPECT_FALSE(is_fnv1a64_digest("network file 'x' cannot be read: fnv1a64"));
}

TEST(FileDigest, APrefetchIsTakenOnlyForTheFileAsItWas) {
  const temp_folder dir;
  const auto f = dir.path() / "w";
  write_text(f, std::string(3 << 20, 'x'));
  const std::string first = file_digest(f, no_limit, nullptr);
  prefetch_file_digest(f, no_limit, nullptr);
  EXPECT_EQ(file_digest(f, no_limit, nullptr), first);
  // Changed after the prefetch began: made again from the file as it is.
  prefetch_file_digest(f, no_limit, nullptr);
  write_text(f, "other");
  write_text(dir.path() / "same", "other");
  EXPECT_EQ(file_digest(f, no_limit, nullptr), file_digest(dir.path() / "same", no_limit, nullptr));
  // A prefetch with another limit is not the same digest: the limit holds.
  prefetch_file_digest(f, no_limit, nullptr);
  EXPECT_THROW(file_digest(f, 2, nullptr), std::runtime_error);
  EXPECT_THAT(file_digest(f, no_limit, nullptr), HasSubstr("5 bytes, "));
}

TEST(RunRecord, AnEarlierRecordInTheFnvFormResumesTheSameFilesOnly) {
  const temp_folder dir;
  const auto weights = dir.path() / "w.caffemodel";
  write_text(weights, "some weights");
  const network_file_paths paths = [&](const std::string& key) -> std::optional<std::filesystem::path> {
    if (key == "network file caffemodel") return weights;
    return std::nullopt;
  };
  const std::vector<run_record_item> now{{"option conf_thresh", "0.1"},
                                         {"network file caffemodel", file_digest(weights, no_limit, nullptr)}};
  write_run_record(dir.path(), {{"option conf_thresh", "0.1"},
                                {"network file caffemodel", fnv1a64_file_digest(weights, no_limit, nullptr)}});
  EXPECT_NO_THROW(check_run_record(dir.path(), now, paths));
  // Without the files to look at the forms differ.
  EXPECT_THROW(check_run_record(dir.path(), now), std::runtime_error);
  // Other weights now: refused, naming the file's item.
  write_text(weights, "other weights");
  const std::vector<run_record_item> changed{{"option conf_thresh", "0.1"},
                                             {"network file caffemodel", file_digest(weights, no_limit, nullptr)}};
  try {
    check_run_record(dir.path(), changed, paths);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("network file caffemodel: '12 bytes, fnv1a64 "));
    EXPECT_THAT(e.what(), HasSubstr("now"));
  }
  // A record in the present form compares as it is.
  write_run_record(dir.path(), changed);
  EXPECT_NO_THROW(check_run_record(dir.path(), changed, paths));
}

}  // namespace
}  // namespace odp
