/*
 * Checks the journal kept beside a COCO file so that a run can be resumed: images recorded through
 * one coco_journal are looked up through another one opened on the same path. The second
 * constructor argument chooses between reading the earlier lines and starting empty. Inner scopes
 * end the first object before its file is read or reopened.
 */
#include "outputs/exports/coco_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <string>

#include "temp_folder.h"

namespace odp {
namespace {

using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

// Scores that a short decimal form would change: the float just below 1 would round to 1.
const det_dict table{{"circle", {{10, 20, 30.5f, 40, 0.123456789f}}},
                     {"cross", {{1, 2, 3, 4, 0.5f}, {5, 6, 7, 8, std::nextafter(1.0f, 0.0f)}}}};

TEST(CocoJournal, ResumedJournalGivesBackEveryImageExactly) {
  temp_folder dir;
  const auto coco = dir.path() / "run.json";
  {
    coco_journal j(coco, false);
    j.record("a.jpg", 640, 480, table);
    j.record("b b.jpg", 10, 20, {});
  }
  coco_journal resumed(coco, true);
  ASSERT_NE(resumed.find("a.jpg"), nullptr);
  EXPECT_EQ(resumed.find("a.jpg")->dets, table) << "scores come back bit for bit";
  EXPECT_EQ(resumed.find("a.jpg")->width, 640);
  // An image recorded without detections has to be found with an empty table, distinct from the
  // null for c.jpg, which was not recorded.
  ASSERT_NE(resumed.find("b b.jpg"), nullptr);
  EXPECT_TRUE(resumed.find("b b.jpg")->dets.empty());
  EXPECT_EQ(resumed.find("c.jpg"), nullptr);
  resumed.remove();
  EXPECT_FALSE(std::filesystem::exists(resumed.path()));
}

TEST(CocoJournal, TornLastLineIsCutAndNewLinesFollowTheCompleteOnes) {
  temp_folder dir;
  const auto coco = dir.path() / "run.json";
  {
    coco_journal j(coco, false);
    j.record("a.jpg", 1, 1, table);
  }
  const std::string complete = read_all(dir.path() / "run.json.journal");
  // Imitates a run that stopped in the middle of a line: the JSON is incomplete and no newline
  // follows.
  write_text(dir.path() / "run.json.journal", complete + R"({"file_name":"b.jpg","wid)");
  {
    coco_journal resumed(coco, true);
    EXPECT_NE(resumed.find("a.jpg"), nullptr);
    EXPECT_EQ(resumed.find("b.jpg"), nullptr);
    resumed.record("c.jpg", 2, 2, {});
  }
  const std::string now = read_all(dir.path() / "run.json.journal");
  // rfind from position 0 is a prefix test: the complete lines are still there, byte for byte.
  EXPECT_EQ(now.rfind(complete, 0), 0u);
  EXPECT_EQ(now.find("wid)"), std::string::npos);
  coco_journal again(coco, true);
  EXPECT_NE(again.find("c.jpg"), nullptr);
}

TEST(CocoJournal, AFreshRunStartsEmptyWhateverIsThere) {
  temp_folder dir;
  const auto coco = dir.path() / "run.json";
  {
    coco_journal j(coco, false);
    j.record("a.jpg", 1, 1, table);
  }
  coco_journal fresh(coco, false);
  EXPECT_EQ(fresh.find("a.jpg"), nullptr);
  EXPECT_TRUE(read_all(fresh.path()).empty());
}

}  // namespace
}  // namespace odp
