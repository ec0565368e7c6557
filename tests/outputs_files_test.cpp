// Result images, mark images and label files written below a result folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pugixml.hpp>

#include "case_name.h"
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>
#include "fixed_config.h"
#include "outputs/images/label_files.h"
#include "outputs/output_files.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;

using testing_support::fixed_config;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::touch;

// Person has an index and a confidence but no colour, so the colour map covers only part of the
// known classes.
std::shared_ptr<fixed_config> colour_config() {
  return std::make_shared<fixed_config>(class_index_map{{"car", 1}, {"person", 2}},
                                        class_confidence_map{{"car", 0.5}, {"person", 0.5}},
                                        class_color_map{{"car", {0, 255, 0}}});
}

// A detector whose hooks can be changed by the test.
class hooked_detector : public od_pred {
 public:
  using od_pred::od_pred;
  // Counts its calls, so a test can check how often a save asks for the names. The map goes back
  // by value, so a test may change renames between two saves.
  class_rename_map get_rename_classes() override {
    ++rename_calls;
    return renames;
  }
  // Records the box the drawing code passes in, then leaves the placement to the base class.
  // label_boxes therefore shows the integer box in drawing coordinates, after truncation and any
  // shift or scaling.
  cv::Point get_label_text_loc(const image& im, const bbox_i& bbox) override {
    label_boxes.push_back(bbox);
    return od_pred::get_label_text_loc(im, bbox);
  }
  class_rename_map renames;
  int rename_calls = 0;
  std::vector<bbox_i> label_boxes;
};

// A fresh result folder per test, removed afterwards.
class OutputFiles : public ::testing::Test {
 protected:
  // Points the detector at a folder that the fixture does not create; the save calls have to make
  // it. The members below are already built when this body runs.
  OutputFiles() { det._save_dir = (root / "run").string(); }
  // Reads the detector's current setting, so it follows a test that changes _save_dir.
  fs::path run() const { return fs::path(det._save_dir); }
  // Takes height before width as cv::Mat does, while cv::Size is width first: black(40, 60) has
  // the size cv::Size(60, 40).
  cv::Mat black(int h = 480, int w = 640, int type = CV_8UC3) const {
    return cv::Mat(h, w, type, cv::Scalar::all(0));
  }

  // Has to stay above root and det. Members are built in declaration order and root binds to a
  // path owned by tmp. Destruction runs backwards, so the folder goes last.
  temp_folder tmp;
  const fs::path& root = tmp.path();
  hooked_detector det{colour_config(), std::vector<std::string>{}};
  // The fractions tell truncation from rounding: 10.7 and 110.9 become 10 and 110, where rounding
  // would give 11 and 111.
  const det_dict car{{"car", {{10.7f, 20.2f, 110.9f, 220.0f, 0.987f}}}};
};

// Expected annotation for the car row on a 640 by 480 image. The literals join without whitespace,
// and the comparison is byte for byte, so a change of element order or an added line break fails
// the tests that use it.
const std::string car_xml =
    "<annotation verified=\"no\"><folder>JPEGImages</folder><source><database>Unknown</database>"
    "</source><size><width>640</width><height>480</height><depth>3</depth></size><segmented>0"
    "</segmented><object><name>car</name><pose>Unspecified</pose><truncated>0</truncated>"
    "<difficult>0</difficult><bndbox updated=\"yes\"><xmin>10</xmin><ymin>20</ymin><xmax>110"
    "</xmax><ymax>220</ymax></bndbox></object></annotation>";

// ---- result image

TEST_F(OutputFiles, ResultImageAndDataFileOfTheCarRow) {
  cv::Mat im = black();
  det.save_pred_img(car, im, "Found_x.jpg", "", true);
  // A data row holds the class name and the score but no coordinates, and ends with a line feed.
  EXPECT_EQ(read_all(run() / "data_pred" / "Found_x.csv"), "car 0.987\n");
  const cv::Mat written = cv::imread((run() / "images_pred" / "Found_x.jpg").string());
  // Fatal on purpose: if the file could not be read, the pixel access further down would reach
  // into an empty matrix.
  ASSERT_EQ(written.size(), im.size());
  // Drawn in place through the detector's hooks, then written.
  EXPECT_EQ(im.at<cv::Vec3b>(120, 10), cv::Vec3b(0, 255, 0));
  // at() takes the row first, so (120, 10) is x = 10 on the left edge, halfway between the top at
  // 20 and the bottom at 220.
  EXPECT_EQ(det.label_boxes, (std::vector<bbox_i>{{10, 20, 110, 220}}));
  // One save asks for the renamed classes exactly once.
  EXPECT_EQ(det.rename_calls, 1);
  EXPECT_GT(written.at<cv::Vec3b>(120, 10)[1], 150);  // JPEG keeps the green edge roughly
}

TEST_F(OutputFiles, EmptyTableWritesTheImageUnchangedAndAnEmptyDataFile) {
  // A table without classes and a class without rows must act alike. The second round writes over
  // the files of the first.
  for (const det_dict& dets : {det_dict{}, det_dict{{"car", {}}}}) {
    cv::Mat im = black(40, 60);
    det.save_pred_img(dets, im, "None_x.jpg", "", true);
    // countNonZero accepts a single channel only; reshape(1) views the three colour channels as
    // one wider plane without copying.
    EXPECT_EQ(cv::countNonZero(im.reshape(1)), 0);
    EXPECT_EQ(read_all(run() / "data_pred" / "None_x.csv"), "");
    EXPECT_EQ(cv::imread((run() / "images_pred" / "None_x.jpg").string()).size(), cv::Size(60, 40));
  }
}

TEST_F(OutputFiles, WithoutSaveDataNoDataFolder) {
  cv::Mat im = black(40, 60);
  // The last argument is left out here, which shows that the data file is off by default.
  det.save_pred_img(car, im, "x.jpg", "");
  EXPECT_TRUE(fs::exists(run() / "images_pred" / "x.jpg"));
  EXPECT_FALSE(fs::exists(run() / "data_pred"));
  cv::Mat im2 = black(40, 60);
  // The braces give the detections, the optional tiles and the two scale factors; nullopt means
  // there are no tiles to outline.
  det.save_mark_img(im2, "x.jpg", {car, std::nullopt, 1.0, 1.0}, "_all");
  EXPECT_TRUE(fs::exists(run() / "images_mark_all" / "x.jpg"));
  // The data folder of mark images says mask where the image folder says mark. This check needs
  // the exact name, since a misspelt one would pass unnoticed.
  EXPECT_FALSE(fs::exists(run() / "data_mask_all"));
}

TEST_F(OutputFiles, RenamedClassGetsItsSourceColourThroughTheHook) {
  // The table already carries the new name, while the colour map knows only car. The colour is
  // found by going back from vehicle to car through this map.
  det.renames.set("car", "vehicle");
  cv::Mat im = black();
  det.save_pred_img({{"vehicle", {{100, 100, 200, 200, 0.9f}}}}, im, "x.jpg", "", false);
  EXPECT_EQ(im.at<cv::Vec3b>(150, 100), cv::Vec3b(0, 255, 0));
  // Without the renaming nothing leads from vehicle to car, so the edge gets the fallback colour,
  // blue in OpenCV's blue, green, red order.
  det.renames = {};
  cv::Mat im2 = black();
  det.save_pred_img({{"vehicle", {{100, 100, 200, 200, 0.9f}}}}, im2, "x.jpg", "", false);
  EXPECT_EQ(im2.at<cv::Vec3b>(150, 100), cv::Vec3b(255, 0, 0));
}

TEST_F(OutputFiles, SameNameReplacesBothFiles) {
  cv::Mat im = black(40, 60);
  det.save_pred_img(car, im, "x.jpg", "", true);
  // Size, class and score all differ from the first save, so appended data or a leftover image
  // would show.
  cv::Mat im2 = black(30, 20);
  det.save_pred_img({{"person", {{1, 1, 5, 5, 0.5f}}}}, im2, "x.jpg", "", true);
  EXPECT_EQ(read_all(run() / "data_pred" / "x.csv"), "person 0.5\n");
  EXPECT_EQ(cv::imread((run() / "images_pred" / "x.jpg").string()).size(), cv::Size(20, 30));
}

// ---- file and folder names

struct naming_case {
  std::string what;
  std::string op;  // pred, mark or label
  std::string suffix;
  std::string im_name;
  // Must be written in sorted order, because the test sorts what it finds and compares whole
  // lists.
  std::vector<std::string> files;  // below the result folder
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. Without it a failure would print the raw bytes of the struct. The same holds for the other
// PrintTo functions below.
void PrintTo(const naming_case& c, std::ostream* os) { *os << c.what; }

// Adds only the parameter interface, because OutputFiles already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class OutputNames : public OutputFiles, public ::testing::WithParamInterface<naming_case> {};

TEST_P(OutputNames, FilesLandInTheirSuffixedFolders) {
  const naming_case& c = GetParam();
  cv::Mat im = black(40, 60);
  // Picks the save call by name. Anything other than pred or mark, a misspelling included, ends up
  // at the label files.
  if (c.op == "pred")
    det.save_pred_img(car, im, c.im_name, c.suffix, true);
  else if (c.op == "mark")
    det.save_mark_img(im, c.im_name, {car, std::nullopt, 1.0, 1.0}, c.suffix, true);
  else
    det.save_label_files(car, im, c.im_name, c.suffix);
  std::vector<std::string> found;
  // Collects regular files at any depth as paths relative to the result folder. As the full list
  // is compared, an extra file fails the test just like a missing one.
  for (const auto& e : fs::recursive_directory_iterator(run()))
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), run()).string());
  // Directory iteration has no specified order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, c.files);
}

// The suffix goes on the folder and never on the file name. Only the last extension is replaced,
// so a.b.jpg gives a.b.csv, and shot.png becomes shot.jpg in the label dataset.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputNames,
    ::testing::Values(
        naming_case{"result image", "pred", "", "Found_x.jpg",
                    {"data_pred/Found_x.csv", "images_pred/Found_x.jpg"}},
        naming_case{"mark image all", "mark", "_all", "Found_x.jpg",
                    {"data_mask_all/Found_x.csv", "images_mark_all/Found_x.jpg"}},
        naming_case{"mark image merge", "mark", "_merge", "Found_x.jpg",
                    {"data_mask_merge/Found_x.csv", "images_mark_merge/Found_x.jpg"}},
        naming_case{"result image with dotted name", "pred", "", "a.b.jpg",
                    {"data_pred/a.b.csv", "images_pred/a.b.jpg"}},
        naming_case{"label files", "label", "_pred", "x.jpg",
                    {"dataset_pred/Annotations/x.xml", "dataset_pred/JPEGImages/x.jpg"}},
        naming_case{"label files of a dotted name", "label", "_mark_all", "a.b.jpg",
                    {"dataset_mark_all/Annotations/a.b.xml", "dataset_mark_all/JPEGImages/a.b.jpg"}},
        naming_case{"label copy is always jpg", "label", "_mark_merge", "shot.png",
                    {"dataset_mark_merge/Annotations/shot.xml",
                     "dataset_mark_merge/JPEGImages/shot.jpg"}}),
    testing_support::case_name{});

struct stem_case {
  std::string what, name, stem;
};

void PrintTo(const stem_case& c, std::ostream* os) { *os << c.what; }

class NameWithoutExtension : public ::testing::TestWithParam<stem_case> {};

// A dot starts an extension only if something other than dots stands before it in the last path
// part. In ..x only a dot precedes the last dot, so the name stays whole; in .h.jpg the h does, so
// .jpg is cut off.
TEST_P(NameWithoutExtension, SplitsAtTheLastDot) {
  EXPECT_EQ(name_without_extension(GetParam().name), GetParam().stem);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NameWithoutExtension,
    ::testing::Values(stem_case{"plain", "x.jpg", "x"}, stem_case{"several dots", "a.b.jpg", "a.b"},
                      stem_case{"no extension", "x", "x"}, stem_case{"hidden file", ".hidden", ".hidden"},
                      stem_case{"leading dots", "..x", "..x"}, stem_case{"trailing dot", "x.", "x"},
                      stem_case{"dot in a folder only", "d.e/x", "d.e/x"},
                      stem_case{"hidden with extension", ".h.jpg", ".h"}),
    testing_support::case_name{});

// ---- label files

TEST_F(OutputFiles, AnnotationOfTheCarRowIsOneLineByteForByte) {
  cv::Mat im = black();
  det.save_label_files(car, im, "x.jpg", "_pred");
  EXPECT_EQ(read_all(run() / "dataset_pred" / "Annotations" / "x.xml"), car_xml);
  const cv::Mat copy = cv::imread((run() / "dataset_pred" / "JPEGImages" / "x.jpg").string());
  EXPECT_EQ(copy.size(), cv::Size(640, 480));
  EXPECT_EQ(cv::countNonZero(im.reshape(1)), 0);  // not drawn on
}

TEST_F(OutputFiles, AnnotationWithoutRowsHasNoObjectsButTheImageIsCopied) {
  // Classes that are present but have no rows must not leave an object element behind.
  for (const det_dict& dets : {det_dict{}, det_dict{{"car", {}}, {"person", {}}}}) {
    det.save_label_files(dets, black(), "x.jpg", "_pred");
    const std::string xml = read_all(run() / "dataset_pred" / "Annotations" / "x.xml");
    EXPECT_EQ(xml.find("<object>"), std::string::npos) << xml;
    // The closing tag directly after segmented proves that nothing at all was written between
    // them.
    EXPECT_NE(xml.find("<segmented>0</segmented></annotation>"), std::string::npos) << xml;
    EXPECT_TRUE(fs::exists(run() / "dataset_pred" / "JPEGImages" / "x.jpg"));
  }
}

struct voc_filename_case {
  std::string what;
  std::string im_name;
  // Written as it appears in the XML, so with entities where the name needs them.
  std::string filename;  // the <filename> text, the image copy's name
};

void PrintTo(const voc_filename_case& c, std::ostream* os) { *os << c.what; }

class VocCompatLabelFile : public OutputFiles,
                           public ::testing::WithParamInterface<voc_filename_case> {};

TEST_P(VocCompatLabelFile, FilenameFollowsFolderAndNamesTheImageCopy) {
  // The switch has to be set before saving; with it off the annotation carries no filename
  // element.
  det._exports.voc_compat = true;
  det.save_label_files(car, black(), GetParam().im_name, "_pred");
  const std::string stem = name_without_extension(GetParam().im_name);
  std::string want = car_xml;
  // Inserting before source places the element right after folder. The rest must equal the plain
  // annotation, so the option may change nothing else.
  want.insert(want.find("<source>"), "<filename>" + GetParam().filename + "</filename>");
  // The file on disk keeps the plain name: a&b.jpg gives a&b.xml, and only the text inside the XML
  // is escaped.
  EXPECT_EQ(read_all(run() / "dataset_pred" / "Annotations" / (stem + ".xml")), want);
  EXPECT_TRUE(fs::exists(run() / "dataset_pred" / "JPEGImages" / (stem + ".jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, VocCompatLabelFile,
    ::testing::Values(voc_filename_case{"plain name", "x.jpg", "x.jpg"},
                      voc_filename_case{"several dots", "a.b.jpg", "a.b.jpg"},
                      voc_filename_case{"other extension", "x.png", "x.jpg"},
                      voc_filename_case{"escaped text", "a&b.jpg", "a&amp;b.jpg"}),
    testing_support::case_name{});

TEST_F(OutputFiles, WithoutVocCompatTheAnnotationHasNoFilename) {
  det.save_label_files(car, black(), "x.jpg", "_pred");
  EXPECT_EQ(read_all(run() / "dataset_pred" / "Annotations" / "x.xml"), car_xml);
  // With the option off, neither of these dataset entries may appear beside the annotations.
  EXPECT_FALSE(fs::exists(run() / "dataset_pred" / "ImageSets"));
  EXPECT_FALSE(fs::exists(run() / "dataset_pred" / "labelmap.txt"));
}

struct depth_case {
  std::string what;
  int type;
};

void PrintTo(const depth_case& c, std::ostream* os) { *os << c.what; }

class AnnotationDepth : public OutputFiles, public ::testing::WithParamInterface<depth_case> {};

TEST_P(AnnotationDepth, IsThreeWhateverTheChannels) {
  // Height comes first, so this image is 30 wide and 20 high, and swapped values in the size
  // element would be noticed.
  det.save_label_files({}, black(20, 30, GetParam().type), "x.jpg", "_pred");
  const std::string xml = read_all(run() / "dataset_pred" / "Annotations" / "x.xml");
  EXPECT_NE(xml.find("<size><width>30</width><height>20</height><depth>3</depth></size>"),
            std::string::npos)
      << xml;
  // imread converts to three channels by default whatever the file holds, so only the size can be
  // compared here.
  EXPECT_EQ(cv::imread((run() / "dataset_pred" / "JPEGImages" / "x.jpg").string()).size(),
            cv::Size(30, 20));
}

INSTANTIATE_TEST_SUITE_P(Outputs, AnnotationDepth,
                         ::testing::Values(depth_case{"grey", CV_8UC1},
                                           depth_case{"colour", CV_8UC3},
                                           depth_case{"with alpha", CV_8UC4}),
                         testing_support::case_name{});

TEST(LabelDocument, ObjectsInRowOrderWithTruncatedCoordinatesAndNoScore) {
  // The values tell truncation toward zero from rounding down: -0.5 gives 0 and -1.5 gives -1,
  // where flooring would give -1 and -2. They also lie outside the image and have xmin above xmax,
  // so clipping or reordering would show.
  const det_dict dets{{"car", {{110.0f, -0.5f, -1.5f, 3.99f, 0.75f}, {1, 2, 3, 4, 0.5f}}}};
  const std::string xml = label_document(dets, 10, 20);
  const std::string obj = "<object><name>car</name><pose>Unspecified</pose><truncated>0</truncated>"
                          "<difficult>0</difficult><bndbox updated=\"yes\">";
  // Both objects are searched as one joined string, which checks their order and that nothing
  // stands between them or after the last one.
  EXPECT_NE(xml.find(obj + "<xmin>110</xmin><ymin>0</ymin><xmax>-1</xmax><ymax>3</ymax>"
                           "</bndbox></object>" +
                     obj + "<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox>"
                           "</object></annotation>"),
            std::string::npos)
      << xml;
  // No coordinate contains these digits, so a match could only come from the score.
  EXPECT_EQ(xml.find("0.75"), std::string::npos);
  EXPECT_EQ(xml.find('\n'), std::string::npos);
}

TEST(LabelDocument, ClassNamesAreEscaped) {
  // Quotes stay as they are because the name is element text, where XML requires no escape for
  // them.
  const std::string xml = label_document({{"a&b<c>d \"e\"", {{1, 2, 3, 4, 0.5f}}}}, 10, 20);
  EXPECT_NE(xml.find("<name>a&amp;b&lt;c&gt;d \"e\"</name>"), std::string::npos) << xml;
}

// Names the model file accepts, however unusual, give annotations that an
// XML parser reads back to the same names.
TEST(LabelDocument, EveryNameTheModelFileAcceptsParsesBack) {
  // The names pass through C++ and then YAML escaping; the second one arrives as ]]> '"q"'. XML
  // forbids a bare ]]> in text, so the > in it has to be escaped. U+FDD0 is a noncharacter that
  // XML 1.0 still permits.
  const auto cfg = yaml_model_config::from_text(
      "classes:\n"
      "  - {name: \"a&b <c>\", index: 1, confidence: 0.5}\n"
      "  - {name: \"]]> '\\\"q\\\"'\", index: 2, confidence: 0.5}\n"
      "  - {name: \"caf\u00e9 \u8eca \U0001F697\", index: 3, confidence: 0.5}\n"
      "  - {name: \"\uFFFD\uFDD0\", index: 4, confidence: 0.5}\n",
      "model file m.yaml");
  det_dict dets;
  // Each class gets one row, since a class without rows would leave no object to read back.
  for (const auto& [name, index] : cfg.get_model_index()) dets[name] = {{1, 2, 3, 4, 0.5f}};
  // Makes sure that loading neither dropped nor merged a name before the round trip is judged.
  ASSERT_EQ(dets.size(), 4u);
  const std::string xml = label_document(dets, 10, 20);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  ASSERT_TRUE(parsed) << parsed.description() << ": " << xml;
  std::set<std::string> names;
  for (const auto& obj : doc.child("annotation").children("object"))
    names.insert(obj.child_value("name"));
  std::set<std::string> expected;
  for (const auto& [name, rows] : dets) expected.insert(name);
  EXPECT_EQ(names, expected);
}

// A table from elsewhere (a host's configuration, a renaming hook) with a
// name that XML cannot hold is refused instead of written broken.
TEST(LabelDocument, NameThatXmlCannotHoldIsAnErrorNamingTheClass) {
  // Pairs of a name and the expected message text, in which the offending bytes appear as \x
  // escapes. The name with a zero byte needs the explicit length 3, because a plain C string would
  // end after the a.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\x1b[1m"), "'a\\x1b[1m' holds the control character U+001B"},
      {std::string("a\x01"), "'a\\x01' holds the control character U+0001"},
      {std::string("a\0b", 3), "'a\\x00b' holds the control character U+0000"},
      {std::string("a\xef\xbf\xbe"), "'a\\xef\\xbf\\xbe' holds U+FFFE"},
      {std::string("a\xff"), "'a\\xff' is not valid UTF-8"},
  };
  for (const auto& [name, expected] : cases) {
    try {
      label_document({{name, {{1, 2, 3, 4, 0.5f}}}}, 10, 20);
      // Not fatal, so the remaining names are still tried.
      ADD_FAILURE() << expected << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("class name " + expected), std::string::npos)
          << e.what();
    }
  }
}

TEST(LabelDocument, CoordinateThatIsNoPixelValueIsAnErrorNamingTheClass) {
  try {
    // Converting NaN to an integer is undefined in C++, so the value has to be refused before the
    // conversion.
    label_document({{"bus", {{1, 2, std::numeric_limits<float>::quiet_NaN(), 4, 0.5f}}}}, 10, 20);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("class bus"), std::string::npos) << e.what();
  }
}

// ---- mark image

TEST_F(OutputFiles, MarkImageDrawsTilesThenDetectionsAndWritesTheDataFile) {
  cv::Mat im = black(200, 200);
  // Each tile overlaps its neighbours from 90 to 110, so tile edges also run through the inside of
  // the image.
  const tile_locs four{{0, 0, 110, 110}, {90, 0, 199, 110}, {0, 90, 110, 199}, {90, 90, 199, 199}};
  // A car box whose left edge lies on the tile edge at x = 90.
  det.save_mark_img(im, "Found_x.jpg", {{{"car", {{90, 50, 150, 80, 0.5f}}}}, four, 1.0, 1.0},
                    "_all", true);
  // Row 30 is above the box, which covers rows 50 to 80, so only the tile edge is there. Row 65 of
  // the same column lies on both lines and shows which was drawn last.
  EXPECT_EQ(im.at<cv::Vec3b>(30, 90), cv::Vec3b(255, 0, 0));   // tile edge
  EXPECT_EQ(im.at<cv::Vec3b>(65, 90), cv::Vec3b(0, 255, 0));   // box on top of it
  EXPECT_EQ(im.at<cv::Vec3b>(150, 150), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(read_all(run() / "data_mask_all" / "Found_x.csv"), "car 0.5\n");
  EXPECT_TRUE(fs::exists(run() / "images_mark_all" / "Found_x.jpg"));
}

TEST_F(OutputFiles, MarkImageOfASingleTileHasNoOutline) {
  cv::Mat im = black(100, 100);
  // One tile is given but no outline is expected; the data file is still created, empty.
  det.save_mark_img(im, "x.jpg", {{}, tile_locs{{0, 0, 99, 99}}, 1.0, 1.0}, "_merge", true);
  EXPECT_EQ(cv::countNonZero(im.reshape(1)), 0);
  EXPECT_EQ(read_all(run() / "data_mask_merge" / "x.csv"), "");
}

TEST_F(OutputFiles, MarksWithoutRegionAndUnitFactorsStayWhereTheyAre) {
  cv::Mat im = black(200, 200);
  det.save_mark_img(im, "x.jpg",
                    {{{"car", {{20, 60, 50, 90, 0.5f}}}}, tile_locs{{0, 0, 100, 100}, {100, 0, 199, 100}}, 1.0, 1.0},
                    "_all", false);
  // Column 100 is where the two tiles meet. This and the box edge at x = 20 appear at the given
  // coordinates, without shift or scaling.
  EXPECT_EQ(im.at<cv::Vec3b>(50, 100), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(75, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(det.label_boxes, (std::vector<bbox_i>{{20, 60, 50, 90}}));
}

TEST_F(OutputFiles, MarksOfAResizedRegionAreDrawnInInputImageCoordinates) {
  // The corner (100, 50) is added after dividing by the factor: x = 10 at factor 0.5 becomes 10 /
  // 0.5 + 100 = 120.
  det.set_arg("roi_x1", std::int64_t{100});
  det.set_arg("roi_y1", std::int64_t{50});
  det.set_arg("roi_x2", std::int64_t{500});
  det.set_arg("roi_y2", std::int64_t{400});
  cv::Mat im = black(480, 640);
  // Network image: the region at half size. Tile (0,0)-(100,100) and box
  // (10,10)-(50,50) there are (100,50)-(300,250) and (120,70)-(200,150) here.
  det.save_mark_img(im, "x.jpg",
                    {{{"car", {{10, 10, 50, 50, 0.5f}}}},
                     tile_locs{{0, 0, 100, 100}, {100, 0, 200, 100}},
                     0.5,
                     0.5},
                    "_all", true);
  EXPECT_EQ(det.label_boxes, (std::vector<bbox_i>{{120, 70, 200, 150}}));
  EXPECT_EQ(im.at<cv::Vec3b>(220, 100), cv::Vec3b(255, 0, 0));  // tile left edge
  EXPECT_EQ(im.at<cv::Vec3b>(250, 200), cv::Vec3b(255, 0, 0));  // tile bottom edge
  EXPECT_EQ(im.at<cv::Vec3b>(100, 120), cv::Vec3b(0, 255, 0));  // box left edge
  // Row 30 of column 10 would be on the left edge of the box if it were drawn unscaled and
  // unshifted.
  EXPECT_EQ(im.at<cv::Vec3b>(30, 10), cv::Vec3b(0, 0, 0));      // nothing at the raw place
  EXPECT_EQ(read_all(run() / "data_mask_all" / "x.csv"), "car 0.5\n");
}

// ---- errors

struct failing_op {
  std::string what;
  // Takes the base class, so the calls go through the public interface; the image is a mutable
  // reference because some operations draw on it.
  std::function<void(od_pred&, cv::Mat&)> call;
};

void PrintTo(const failing_op& c, std::ostream* os) { *os << c.what; }

const det_dict one_car{{"car", {{1, 2, 3, 4, 0.5f}}}};

// The operations share the name x.jpg, which the error tests look for. save_pred_img appears with
// and without data, so its image errors are checked on both ways through.
const std::vector<failing_op> all_ops{
    {"save_pred_img", [](od_pred& d, cv::Mat& im) { d.save_pred_img(one_car, im, "x.jpg", "", true); }},
    {"save_pred_img without data",
     [](od_pred& d, cv::Mat& im) { d.save_pred_img(one_car, im, "x.jpg", "", false); }},
    {"save_mark_img",
     [](od_pred& d, cv::Mat& im) {
       d.save_mark_img(im, "x.jpg", {one_car, std::nullopt, 1.0, 1.0}, "_all", true);
     }},
    {"save_label_files",
     [](od_pred& d, cv::Mat& im) { d.save_label_files(one_car, im, "x.jpg", "_pred"); }}};

class OutputErrors : public OutputFiles, public ::testing::WithParamInterface<failing_op> {
 protected:
  // Returns the message of the exception, or an empty string if none came. Callers search for
  // non-empty text, so a call that wrongly succeeds fails their check. Passing the matrix by value
  // copies only its header.
  std::string error_of(cv::Mat im) {
    try {
      GetParam().call(det, im);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_P(OutputErrors, ResultFolderUnderARegularFileNamesThePath) {
  // A folder cannot be created beneath a regular file, so making the result folder has to fail.
  touch(root / "plain");
  det._save_dir = (root / "plain" / "run").string();
  const std::string msg = error_of(black(20, 20));
  EXPECT_NE(msg.find((root / "plain" / "run").string()), std::string::npos) << msg;
}

TEST_P(OutputErrors, ResultFolderNotSetIsNamed) {
  det._save_dir.clear();
  const std::string msg = error_of(black(20, 20));
  EXPECT_NE(msg.find("the result folder is not set"), std::string::npos) << msg;
  // Looks in the working directory, where the images would land if an empty setting were taken as
  // a relative path.
  EXPECT_FALSE(fs::exists("images_pred"));
}

TEST_P(OutputErrors, ImageWithoutPixelsIsNamed) {
  const std::string msg = error_of(cv::Mat());
  EXPECT_NE(msg.find("image 'x.jpg' has no pixels"), std::string::npos) << msg;
}

TEST_P(OutputErrors, ImageTheWriterCannotEncodeBecomesAnErrorNamingTheFile) {
  // JPEG has no two-channel form, so the encoder refuses this image. The folder between the result
  // folder and the file differs by operation, hence the separate checks for the start and the end
  // of the path.
  const std::string msg = error_of(black(20, 20, CV_8UC2));
  EXPECT_NE(msg.find("cannot write image '" + run().string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("x.jpg'"), std::string::npos) << msg;
}

// Runs the four error tests for each of the four operations, so 16 tests.
INSTANTIATE_TEST_SUITE_P(Outputs, OutputErrors, ::testing::ValuesIn(all_ops),
                         testing_support::case_name{});

TEST_F(OutputFiles, DataFileThatCannotBeOpenedIsNamed) {
  // Opening a folder for writing fails, and this also holds when the tests run with full file
  // permissions.
  fs::create_directories(run() / "data_pred" / "x.csv");  // a folder in the way
  cv::Mat im = black(20, 20);
  try {
    det.save_pred_img(one_car, im, "x.jpg", "", true);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("data file '" + (run() / "data_pred" / "x.csv").string() + "'"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(OutputFiles, AnnotationFileThatCannotBeOpenedIsNamed) {
  fs::create_directories(run() / "dataset_pred" / "Annotations" / "x.xml");
  try {
    det.save_label_files(one_car, black(20, 20), "x.jpg", "_pred");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("annotation file '"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("x.xml"), std::string::npos) << e.what();
  }
}

TEST_F(OutputFiles, ImageNameWithoutAWriterBecomesAnErrorNamingTheFile) {
  cv::Mat im = black(20, 20);
  try {
    det.save_pred_img(one_car, im, "x.unknown", "", false);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // OpenCV reports an unknown extension with cv::Exception, which is not a std::runtime_error.
    // Reaching this handler shows that it was translated.
    EXPECT_NE(std::string(e.what()).find("x.unknown"), std::string::npos) << e.what();
  }
  // An empty name is a caller's mistake and gives invalid_argument, unlike the runtime_error for a
  // failed write.
  EXPECT_THROW(det.save_pred_img(one_car, im, "", "", false), std::invalid_argument);
}

TEST_F(OutputFiles, MarkFactorThatIsNotPositiveIsAnError) {
  cv::Mat im = black(20, 20);
  // Mark coordinates are divided by the factors, so zero has no usable result.
  EXPECT_THROW(det.save_mark_img(im, "x.jpg", {one_car, std::nullopt, 0.0, 1.0}, "_all", true),
               std::invalid_argument);
}

}  // namespace
}  // namespace odp
