// The run's exports for the evaluation and the COCO results list: eval.txt,
// failed and unannotated images, and the one journal a resumed run reads
// back, wherever it lies.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "run/reports/run_exports.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

std::string annotation(const std::string& objects) {
  return "<annotation>" + objects + "</annotation>";
}
// The corners are inclusive pixel positions: 0 to 9 is ten pixels wide, as the COCO results below
// show.
std::string object(const std::string& name, int x1, int y1, int x2, int y2) {
  return fmt::format("<object><name>{}</name><bndbox><xmin>{}</xmin><ymin>{}</ymin><xmax>{}</xmax>"
                     "<ymax>{}</ymax></bndbox></object>",
                     name, x1, y1, x2, y2);
}

// Ground truth for two images with one object of class "a" each. The image z.jpg used below has no
// annotation.
class RunExports : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so the folders declared further down can
  // already be used here.
  RunExports() {
    fs::create_directories(gt);
    fs::create_directories(save);
    write_text(gt / "x.xml", annotation(object("a", 0, 0, 9, 9)));
    write_text(gt / "y.xml", annotation(object("a", 20, 20, 29, 29)));
  }
  // With only the evaluation asked for, the journal is kept in the save folder as
  // eval.txt.journal.
  export_options eval_only() const {
    export_options o;
    o.eval_dir = gt.string();
    return o;
  }
  // The first box equals the object of x.xml and the second overlaps nothing, so on x.jpg this
  // gives one true and one false positive.
  const det_dict x_dets{{"a", {{0, 0, 9, 9, 0.9f}, {50, 50, 59, 59, 0.4f}}}};
  temp_folder tmp;
  const fs::path gt = tmp.path() / "gt", save = tmp.path() / "out";
};

// Objects are 2, from x and the failed y. One is found in x, so 2 - 1 = 1 is missed. The two boxes
// of z.jpg add nothing to the false positives, since that image has no annotation to judge them
// by.
TEST_F(RunExports, EvaluationCountsFailedImagesAndNamesUnannotatedOnes) {
  run_exports e(eval_only(), save, {}, {}, false, {"a"});
  e.add_image("x.jpg", 10, 10, x_dets, {});
  e.add_failed_image("y.jpg");  // its object is missed
  e.add_image("z.jpg", 10, 10, x_dets, {});  // no annotation: not evaluated
  EXPECT_TRUE(fs::exists(save / "eval.txt.journal")) << "the journal of an evaluation alone";
  // The result does not exist until finish computes it; before that the pointer is null.
  EXPECT_EQ(e.evaluation(), nullptr);
  e.finish();
  ASSERT_NE(e.evaluation(), nullptr);
  const class_eval& a = e.evaluation()->classes.at(0);
  EXPECT_EQ(a.objects, 2u);
  EXPECT_EQ(a.tp, 1u);
  EXPECT_EQ(a.fp, 1u);
  EXPECT_EQ(a.missed(), 1u);
  const std::string text = read_all(save / "eval.txt");
  EXPECT_EQ(text, eval_text(*e.evaluation(), gt.string()));
  EXPECT_NE(text.find("Images evaluated: 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Images without annotation (1): z.jpg\n"), std::string::npos) << text;
  // A completed export removes its journal, so one that is left over marks an unfinished run.
  EXPECT_FALSE(fs::exists(save / "eval.txt.journal"));
}

TEST_F(RunExports, ResumedEvaluationEqualsAnUninterruptedOne) {
  {
    // Reference run, in its own scope so that it is gone before the same folder is used again.
    run_exports whole(eval_only(), save, {}, {}, false, {"a"});
    whole.add_image("x.jpg", 10, 10, x_dets, {});
    whole.add_image("y.jpg", 10, 10, {{"a", {{20, 20, 29, 29, 0.5f}}}}, {});
    whole.finish();
  }
  const std::string uninterrupted = read_all(save / "eval.txt");
  // Removed so that the file compared at the end can come only from the resumed run.
  fs::remove(save / "eval.txt");
  {
    run_exports killed(eval_only(), save, {}, {}, false, {"a"});
    killed.add_image("x.jpg", 10, 10, x_dets, {});
  }  // never finished: no eval.txt, the journal stays
  EXPECT_FALSE(fs::exists(save / "eval.txt"));
  // The fifth argument asks to resume, so the journal left by the previous object is read and not
  // started afresh.
  run_exports resumed(eval_only(), save, {}, {}, true, {"a"});
  EXPECT_TRUE(resumed.can_restore("x.jpg"));
  EXPECT_FALSE(resumed.can_restore("y.jpg"));
  // Restoring an image the journal does not hold is an error of the caller, hence logic_error. The
  // object stays usable, and y.jpg is then added in the normal way.
  EXPECT_THROW(resumed.add_restored_image("y.jpg", {}), std::logic_error);
  // No detections are passed here: those of x.jpg come out of the journal.
  resumed.add_restored_image("x.jpg", {});
  resumed.add_image("y.jpg", 10, 10, {{"a", {{20, 20, 29, 29, 0.5f}}}}, {});
  resumed.finish();
  EXPECT_EQ(read_all(save / "eval.txt"), uninterrupted);
}

TEST_F(RunExports, ResultsListAloneKeepsItsJournalBesideItAndResumes) {
  export_options o;
  // The results file lies outside the save folder, and its journal must follow it there.
  o.coco_results_file = (tmp.path() / "res.json").string();
  const std::vector<coco_category> cats{{1, "a"}};
  {
    run_exports killed(o, save, cats, {}, false);
    killed.add_image("x.jpg", 10, 10, x_dets, {});
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "res.json.journal"));
  EXPECT_FALSE(fs::exists(tmp.path() / "res.json"));
  run_exports resumed(o, save, cats, {}, true);
  resumed.add_restored_image("x.jpg", {});
  resumed.finish();
  // COCO boxes are x, y, width and height: the inclusive corners 50 and 59 give 59 - 50 + 1 = 10.
  // The scores are floats written with a double's digits, so 0.9f shows as 0.8999999761581421.
  EXPECT_EQ(read_all(tmp.path() / "res.json"),
            "[\n{\"image_id\":1,\"category_id\":1,\"bbox\":[0.0,0.0,10.0,10.0],\"score\":0.8999999761581421},\n"
            "{\"image_id\":1,\"category_id\":1,\"bbox\":[50.0,50.0,10.0,10.0],\"score\":0.4000000059604645}\n]\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "res.json.journal"));
}

// The folder is checked in the constructor, before an image has been added.
TEST_F(RunExports, GroundTruthFolderThatIsNoFolderIsRefusedAtOnce) {
  export_options o;
  o.eval_dir = (tmp.path() / "none").string();
  try {
    run_exports e(o, save, {}, {}, false, {"a"});
    FAIL() << "accepted";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("ground-truth folder '" + o.eval_dir + "'"),
              std::string::npos)
        << err.what();
  }
}

TEST_F(RunExports, MalformedAnnotationIsAnErrorNamingIt) {
  // Replaces the valid annotation written by the fixture. The constructor still succeeds, and the
  // error appears when the image is added.
  write_text(gt / "x.xml", "<annotation><object>");
  run_exports e(eval_only(), save, {}, {}, false, {"a"});
  try {
    e.add_image("x.jpg", 10, 10, x_dets, {});
    FAIL() << "accepted";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find((gt / "x.xml").string()), std::string::npos)
        << err.what();
  }
}

}  // namespace
}  // namespace odp
