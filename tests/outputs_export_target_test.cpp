// Export targets checked before a run: what an export option may name.
#include "outputs/exports/export_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <od_pred/usage_error.h>

#include "case_name.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::temp_folder;
using testing_support::write_text;

// One row of the table below; what labels the case.
struct target_case {
  const char* what;
  const char* file;     // below the scratch folder, or absolute when it starts with '/'
  const char* problem;  // expected part of the problem; "" when allowed
};

// Each row gets a fixture of its own and with it a fresh scratch folder, so no row sees files left
// by another.
class ExportTarget : public ::testing::TestWithParam<target_case> {
 protected:
  // Lays out one example of each kind of target the table names: files, folders, links to a file,
  // to a device and to nothing, and a FIFO. The reports of the run are not created, so a clash
  // with them has to be found from the path alone.
  void SetUp() override {
    fs::create_directories(root() / "pred" / "cam01" / "images_pred");
    write_text(root() / "old.json", "{}");
    write_text(root() / "plain", "x");
    fs::create_directories(root() / "folder");
    fs::create_symlink(root() / "old.json", root() / "link_to_file.json");
    fs::create_symlink("/dev/null", root() / "link_to_null.json");
    fs::create_symlink(root() / "gone.json", root() / "dangling.json");
    ::mkfifo((root() / "fifo.json").c_str(), 0600);
  }
  const fs::path& root() const { return tmp.path(); }
  temp_folder tmp;
};

TEST_P(ExportTarget, IsAllowedOrRefusedNamingTheProblem) {
  const target_case& c = GetParam();
  // Rows are relative to the scratch folder, whose place is known only at run time; /dev/null is
  // the one that has to be given in full.
  const fs::path file = c.file[0] == '/' ? fs::path(c.file) : root() / c.file;
  const fs::path result = root() / "pred" / "cam01";
  // The second target is the one under test, the first is there for the clash between two exports.
  // The list holds the tested target as well, so the allowed rows also show that it is not taken
  // for a clash with itself.
  const std::vector<export_target> targets{{"--other", root() / "taken.json"},
                                           {"--coco", file}};
  const std::string problem =
      export_target_problem(targets[1], result, {result / "tm.csv", result / "summary.txt"},
                            targets);
  // Allowed rows need an exact comparison: each text contains the empty string, so a substring
  // match would pass whatever the problem said.
  if (*c.problem == '\0')
    EXPECT_EQ(problem, "");
  else
    EXPECT_THAT(problem, ::testing::HasSubstr(c.problem));
}

// The allowed rows mark the limits of the refusals: a missing folder or a dangling link is no
// obstacle, and neither is the result folder itself, while its images_pred folder is closed. The
// path through ".." shows that files are compared by where they lead, not by how they are spelled.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportTarget,
    ::testing::Values(
        target_case{"new name", "new.json", ""},
        target_case{"existing file", "old.json", ""},
        target_case{"new name in missing folder", "sub/dir/new.json", ""},
        target_case{"link to a file", "link_to_file.json", ""},
        target_case{"dangling link", "dangling.json", ""},
        target_case{"in the result folder beside its reports", "pred/cam01/coco.json", ""},
        target_case{"folder", "folder", "is a folder"},
        target_case{"trailing dot", "folder/.", "names a folder"},
        target_case{"fifo", "fifo.json", "is a FIFO"},
        target_case{"device", "/dev/null", "is a character device"},
        target_case{"link to a device", "link_to_null.json", "is a character device"},
        target_case{"below a plain file", "plain/new.json", "is not a folder"},
        target_case{"a report file", "pred/cam01/tm.csv", "one of the run's own files"},
        target_case{"a report file by another path", "pred/cam01/images_pred/../summary.txt",
                    "one of the run's own files"},
        target_case{"inside an output folder", "pred/cam01/images_pred/x.json",
                    "inside an output folder"},
        target_case{"named by another export", "taken.json", "the file that --other names"}),
    testing_support::case_name{});

// The run has no files of its own here, so only the folder can be the reason. ThrowsMessage with a
// plain string compares the whole message, which pins its wording.
TEST(ExportTargets, RefusedTargetIsAUsageErrorNamingOptionAndFile) {
  temp_folder tmp;
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder);
  EXPECT_THAT([&] { check_export_targets({{"--coco", folder}}, tmp.path() / "r", {}); },
              ::testing::ThrowsMessage<usage_error>(
                  "argument --coco: '" + folder.string() + "' is a folder"));
  // A file inside the same folder passes, so it is the folder as a target that is refused, not its
  // place.
  EXPECT_NO_THROW(check_export_targets({{"--coco", folder / "a.json"}}, tmp.path() / "r", {}));
}

// Inputs of a run: the model file, a network file, an image folder and a
// ground-truth folder, each reached directly, through a link and a hard
// link, or through ".." (the image folder's own name is a link).
TEST(ExportTargets, NoTargetReplacesAnInputOfTheRun) {
  temp_folder tmp;
  const fs::path r = tmp.path();
  fs::create_directories(r / "m");
  fs::create_directories(r / "cam");
  fs::create_directories(r / "gt");
  write_text(r / "m" / "model.yaml", "x");
  write_text(r / "m" / "net.caffemodel", "x");
  write_text(r / "cam" / "a.jpg", "x");
  write_text(r / "gt" / "a.xml", "x");
  // The links end in .json, so neither their names nor their extensions give the input away; it
  // has to be recognised by the file behind them.
  fs::create_symlink(r / "m" / "model.yaml", r / "link.json");
  // A hard link has no target to follow: resolving its path yields hard.json itself, and only
  // comparing the identity of the files shows that both names share one content.
  fs::create_hard_link(r / "m" / "net.caffemodel", r / "hard.json");
  fs::create_symlink(r / "cam", r / "cam_link");
  fs::create_symlink(r / "cam" / "a.jpg", r / "image_link.json");
  run_inputs inputs;
  inputs.files = {{r / "m" / "model.yaml", "the model file"},
                  {r / "m" / "net.caffemodel", "the network file (caffemodel)"}};
  // The image folder is given by its link, while some cases below use its real name, so both sides
  // have to be resolved before they are compared.
  inputs.folders = {{r / "cam_link", ".jpg", "an image of the image folder"},
                    {r / "gt", ".xml", "a ground-truth file"}};
  // new.jpg does not exist yet and is still refused, as its folder and extension make it an image
  // of the run. The last three cases lie in the same folders as inputs but have another extension,
  // and are allowed.
  const std::pair<fs::path, const char*> cases[] = {
      {r / "m" / "model.yaml", "is the model file of the run"},
      {r / "link.json", "is the model file of the run"},
      {r / "m" / ".." / "m" / "model.yaml", "is the model file of the run"},
      {r / "hard.json", "is the network file (caffemodel) of the run"},
      {r / "cam" / "a.jpg", "is an image of the image folder of the run"},
      {r / "cam_link" / "new.jpg", "is an image of the image folder of the run"},
      {r / "image_link.json", "is an image of the image folder of the run"},
      {r / "gt" / "a.xml", "is a ground-truth file of the run"},
      {r / "cam" / "coco.json", ""},
      {r / "gt" / "coco.json", ""},
      {r / "m" / "coco.json", ""}};
  for (const auto& [file, problem] : cases) {
    // An empty text means allowed. For the others only the beginning is compared; the full
    // sentence is checked once, through check_export_targets below.
    const std::string got = input_target_problem({"--coco", file}, inputs);
    if (*problem)
      EXPECT_THAT(got, ::testing::StartsWith(problem)) << file;
    else
      EXPECT_EQ(got, "") << file;
  }
  EXPECT_THAT(
      [&] { check_export_targets({{"--coco_results", r / "link.json"}}, r / "r", {}, inputs); },
      ::testing::ThrowsMessage<usage_error>(
          "argument --coco_results: '" + (r / "link.json").string() +
          "' is the model file of the run, which an export must not replace"));
}

}  // namespace
}  // namespace odp
