// Evaluation against Pascal VOC ground truth: the annotation reader, the
// matching, AP and the text of eval.txt, on small tables computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "case_name.h"
#include "common/writable_text.h"
#include "outputs/exports/evaluation.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::temp_folder;
using testing_support::write_text;

// The corners are inclusive pixel positions, so obj("a", 0, 0, 9, 9) is a box of 10 x 10 pixels.
// An object is plain unless the last argument marks it difficult.
gt_object obj(std::string name, double x1, double y1, double x2, double y2,
              bool difficult = false) {
  return {std::move(name), x1, y1, x2, y2, difficult};
}

// The reference points into r, so the caller has to keep the result in a variable of its own; a
// call on a temporary result would leave it dangling. An unknown name throws, which fails the test
// with that name instead of returning some other class.
const class_eval& find_class(const eval_result& r, const std::string& name) {
  for (const auto& c : r.classes)
    if (c.name == name) return c;
  throw std::logic_error("no class " + name);
}

// Two images, classes by hand:
//  a: objects A1 (0,0,9,9), A2 (20,20,29,29) in image 1, A3 (0,0,9,9) in
//     image 2. Detections in score order: 0.9 on A1 (TP), 0.85 on A2 (TP),
//     0.8 on A1 again, 81% overlap (FP: taken), 0.7 on nothing in image 2
//     (FP). Precision 1, 1, 2/3, 1/2; recall 1/3, 2/3, 2/3, 2/3.
//     All-point AP = 1/3 * 1 + 1/3 * 1 = 2/3; 11-point: recall >= 0 .. 0.6
//     reach precision 1 (7 points), 0.7 .. 1 none: 7/11.
//  b: a difficult object and a plain one in image 2; the detection on the
//     difficult one (0.95) counts neither way, the one on the plain one is a
//     TP. AP 1, 11-point 1.
//  c: a detection without any object of its class: FP, no AP.
//  d: a model class seen nowhere: no AP.
//  e: an object of a class the model does not know, never detected: AP 0.
//  f: overlap exactly 0.5 (a 10 x 10 box on a 10 x 20 object) is a TP.
//  mAP over a, b, e, f: (2/3 + 1 + 0 + 1) / 4.
eval_result hand_table() {
  // "e" is left out of the model's classes on purpose: it enters the result only through the
  // annotation of the second image.
  evaluation e({"a", "b", "c", "d", "f"});
  // The scores of "a" come as 0.9, 0.8, 0.85, not in descending order. The expected curve holds
  // only if they are sorted before matching: taken as given, 0.8 would be judged second and the
  // precision would run 1, 1/2, 2/3, 1/2.
  e.add_image({obj("a", 0, 0, 9, 9), obj("a", 20, 20, 29, 29), obj("f", 0, 0, 9, 19)},
              {{"a", {{0, 0, 9, 9, 0.9f}, {1, 1, 9, 9, 0.8f}, {20, 20, 29, 29, 0.85f}}},
               {"c", {{0, 0, 5, 5, 0.3f}}},
               {"f", {{0, 0, 9, 9, 0.4f}}}});
  // The two names are added between and after the evaluated images, so the test also sees that
  // they keep their order and do not raise the image count.
  e.add_unannotated("lost.jpg");
  // This image adds the third "a" object, which the 0.7 detection misses, so the ranking of "a"
  // spans both images while matching stays within one image.
  e.add_image({obj("a", 0, 0, 9, 9), obj("b", 100, 100, 119, 119, true),
               obj("b", 200, 200, 219, 219), obj("e", 5, 5, 50, 50)},
              {{"a", {{50, 50, 59, 59, 0.7f}}},
               {"b", {{100, 100, 119, 119, 0.95f}, {200, 200, 219, 219, 0.5f}}}});
  e.add_unannotated("gone.jpg");
  return e.result();
}

TEST(Evaluation, HandComputedTableGivesItsCountsAndAps) {
  const eval_result r = hand_table();
  // Four calls were made, but only the two add_image calls count as evaluated images.
  EXPECT_EQ(r.images, 2u);
  EXPECT_EQ(r.unannotated, (std::vector<std::string>{"lost.jpg", "gone.jpg"}));
  std::vector<std::string> names;
  for (const auto& c : r.classes) names.push_back(c.name);
  // The model's classes come first in the order given to the constructor, and "e", known from the
  // annotations alone, follows them. The later use of classes.at(0) for "a" relies on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "f", "e"}));

  const class_eval& a = find_class(r, "a");
  EXPECT_EQ(a.objects, 3u);
  EXPECT_EQ(a.detections, 4u);
  EXPECT_EQ(a.tp, 2u);
  EXPECT_EQ(a.fp, 2u);
  EXPECT_EQ(a.missed(), 1u);
  // One entry per detection in descending score: 1/1, 2/2, 2/3, 2/4. The comparison is exact, so
  // it relies on each value being a single division of whole counts; a curve built up by repeated
  // additions could differ in the last bit.
  EXPECT_EQ(a.precision, (std::vector<double>{1.0, 1.0, 2.0 / 3.0, 0.5}));
  EXPECT_EQ(a.recall, (std::vector<double>{1.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3}));
  EXPECT_NEAR(*a.ap, 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(*a.ap11, 7.0 / 11.0, 1e-12);

  const class_eval& b = find_class(r, "b");
  // The difficult object is not among the objects to be found, yet the detection on it stays in
  // the detection count. So TP plus FP, here 1, may be less than the detections, here 2.
  EXPECT_EQ(b.objects, 1u);
  EXPECT_EQ(b.detections, 2u);
  EXPECT_EQ(b.tp, 1u);
  EXPECT_EQ(b.fp, 0u);
  EXPECT_DOUBLE_EQ(*b.ap, 1.0);
  EXPECT_DOUBLE_EQ(*b.ap11, 1.0);

  const class_eval& c = find_class(r, "c");
  EXPECT_EQ(c.fp, 1u);
  // A missing AP differs from an AP of 0: "c" and "d" have no object to find and get none, while
  // "e" has one that was never detected and gets 0.
  EXPECT_FALSE(c.ap);
  EXPECT_FALSE(find_class(r, "d").ap);
  EXPECT_EQ(find_class(r, "d").detections, 0u);

  const class_eval& e = find_class(r, "e");
  EXPECT_EQ(e.missed(), 1u);
  EXPECT_DOUBLE_EQ(*e.ap, 0.0);
  EXPECT_DOUBLE_EQ(*find_class(r, "f").ap, 1.0);

  // The divisor is the four classes with an object to find: (0.6667 + 1 + 0 + 1) / 4 = 0.6667.
  // Counting "c" and "d" as 0 would divide by 6 and give 0.4444.
  EXPECT_NEAR(*r.map, (2.0 / 3.0 + 1 + 0 + 1) / 4, 1e-12);
  EXPECT_NEAR(*r.map11, (7.0 / 11.0 + 1 + 0 + 1) / 4, 1e-12);
}

TEST(Evaluation, EqualScoresKeepTheOrderTheyCameIn) {
  // Two detections of 0.5 on one object: the first added is the TP, so the
  // curve is precision 1 then 1/2.
  evaluation e({"a"});
  // This detection matches the only object. The next one lies in an image without objects and can
  // only be an FP, so the order of the tie decides the result: the other way round precision would
  // be 0 then 1/2, and AP 0.5.
  e.add_image({obj("a", 0, 0, 9, 9)}, {{"a", {{0, 0, 9, 9, 0.5f}}}});
  e.add_image({}, {{"a", {{0, 0, 9, 9, 0.5f}}}});
  const eval_result r = e.result();
  const class_eval& a = r.classes.at(0);
  EXPECT_EQ(a.precision, (std::vector<double>{1.0, 0.5}));
  EXPECT_DOUBLE_EQ(*a.ap, 1.0);
}

TEST(Evaluation, NoObjectsAnywhereGivesNoMap) {
  evaluation e({"a"});
  // The image is annotated but holds no object, which is not the same as an unannotated image: the
  // list of those stays empty and the text says "none".
  e.add_image({}, {{"a", {{0, 0, 9, 9, 0.5f}}}});
  const eval_result r = e.result();
  EXPECT_FALSE(r.map);
  const std::string text = eval_text(r, "gt");
  // The line break belongs to the searched text, so a figure printed after the dash would fail the
  // test.
  EXPECT_NE(text.find("mAP@0.5: -\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Images without annotation: none\n"), std::string::npos) << text;
}

// A side is x2 - x1 + 1 pixels long, so 0 to 9 is 10 pixels. The second case is 100 shared pixels
// over a union of 200. In the third the shared width is 9 - 10 + 1 = 0, and in the last the union
// is 100 + 100 - 1 = 199. Without the + 1 the second case would be 81 / 171, below the 0.5 that
// the "f" class of the hand table needs.
TEST(Evaluation, VocIouCountsBothEndPixels) {
  EXPECT_DOUBLE_EQ(voc_iou(0, 0, 9, 9, 0, 0, 9, 9), 1.0);
  EXPECT_DOUBLE_EQ(voc_iou(0, 0, 9, 9, 0, 0, 9, 19), 0.5);
  EXPECT_DOUBLE_EQ(voc_iou(0, 0, 9, 9, 10, 0, 19, 9), 0.0);       // touching, no shared pixel
  EXPECT_DOUBLE_EQ(voc_iou(0, 0, 9, 9, 9, 9, 18, 18), 1.0 / 199);  // one shared pixel
}

TEST(Evaluation, TextHoldsTheTableTheMapAndTheUnannotatedImages) {
  const std::string text = eval_text(hand_table(), "samples/annotations");
  // The "all" row sums the six classes: objects 3 + 1 + 0 + 0 + 1 + 1 = 6 and detections 4 + 2 + 1
  // + 0 + 1 + 0 = 8. TP 4 and FP 3 make only 7, because the detection on the difficult "b" counts
  // neither way. The 11-point mean is (0.6364 + 2) / 4 = 0.6591.
  const std::vector<std::string> expected = {
      "Evaluation at IoU >= 0.5 against the annotations in samples/annotations\n",
      "Images evaluated: 2\n",
      "class  objects detections       TP       FP   missed       AP  AP 11-point\n",
      "a            3          4        2        2        1   0.6667       0.6364\n",
      "c            0          1        0        1        0        -            -\n",
      "e            1          0        0        0        1   0.0000       0.0000\n",
      "all          6          8        4        3        2\n",
      "mAP@0.5: 0.6667\n",
      "mAP@0.5 (11-point): 0.6591\n",
      "Images without annotation (2): lost.jpg, gone.jpg\n"};
  // Each line is searched for by itself, so the columns and the line ends are fixed to the
  // character, but not the order of the lines.
  for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(Evaluation, UnannotatedNamesAreEscapedSoTheyForgeNoLine) {
  evaluation e({"a"});
  // Printed raw, this name would put a line of its own into the report that reads like the real
  // mAP line.
  e.add_unannotated("x\nmAP@0.5: 0.999\ny.jpg");
  e.add_unannotated("bad\xff\xfe.jpg");
  const std::string text = eval_text(e.result(), "gt");
  EXPECT_EQ(text.find("\nmAP@0.5: 0.999"), std::string::npos) << text;
  EXPECT_NE(text.find("Images without annotation (2): x\\x0amAP@0.5: 0.999\\x0ay.jpg, "
                      "bad\\xff\\xfe.jpg\n"),
            std::string::npos)
      << text;
  // Goes through the text line by line and hands over each line without its line break, since the
  // break is the one control character the report itself needs. Text after the last break would
  // not be looked at.
  for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1)
    EXPECT_FALSE(unwritable_text_problem(text.substr(from, to - from))) << "line at " << from;
}

// The class name and the folder each carry a line break followed by a false result, so both ways
// into the text are tried at once.
TEST(Evaluation, ClassNamesAndTheFolderAreEscapedInBothTables) {
  evaluation e({"x\nmAP@0.5: 0.999"});
  const std::string text = eval_text(e.result(), "gt\nmAP@0.75: 1.0");
  EXPECT_EQ(text.find("\nmAP@0.5: 0.999"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nmAP@0.75: 1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("annotations in gt\\x0amAP@0.75: 1.0\n"), std::string::npos) << text;
  // As many lines as with a plain class name and folder.
  const std::string plain = eval_text(evaluation({"a"}).result(), "gt");
  // Comparing the number of lines catches a raw break wherever the name or folder is printed, even
  // in places where the two searches above would not match the text around it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'))
      << text;
}

// The first object has blanks around its name and one coordinate, which must be trimmed: an
// untrimmed " car " would not equal the class "car". The second leaves out <difficult>, which
// reads as false, and its box from 0 to 0 is accepted, being one pixel with inclusive corners.
TEST(VocAnnotation, ReadsObjectsWithDecimalsAndDifficult) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "x.xml";
  write_text(f,
             "<?xml version=\"1.0\"?><annotation><filename>x.jpg</filename>"
             "<object><name> car </name><difficult>1</difficult>"
             "<bndbox><xmin>10.5</xmin><ymin>20</ymin><xmax>30</xmax><ymax> 40 </ymax></bndbox>"
             "</object><object><name>dog</name><bndbox><xmin>0</xmin><ymin>0</ymin>"
             "<xmax>0</xmax><ymax>0</ymax></bndbox></object></annotation>");
  const auto objects = read_voc_annotation(f);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].name, "car");
  EXPECT_TRUE(objects[0].difficult);
  EXPECT_DOUBLE_EQ(objects[0].x1, 10.5);
  EXPECT_DOUBLE_EQ(objects[0].y2, 40);
  EXPECT_EQ(objects[1].name, "dog");
  EXPECT_FALSE(objects[1].difficult);
  // Only the last extension is replaced, so "a.b.jpg" leads to "a.b.xml" and not to "a.xml".
  EXPECT_EQ(annotation_path("gt", "a.b.jpg"), fs::path("gt") / "a.b.xml");
}

// One faulty annotation: what labels the case and text is the whole content of the file.
struct bad_annotation {
  std::string what;
  std::string text;
  std::string fault;  // part of the message
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// bad_annotation. Without it a failing case would be shown as raw bytes.
void PrintTo(const bad_annotation& c, std::ostream* os) { *os << c.what; }

class MalformedAnnotation : public ::testing::TestWithParam<bad_annotation> {};

// Supplies a well-formed frame with a single object, so the inner part is the only thing a case
// can fail on.
std::string object_with(const std::string& inner) {
  return "<annotation><object>" + inner + "</object></annotation>";
}

// A valid box for cases whose fault lies elsewhere. It is defined above the table that uses it,
// because objects of one source file are initialised from top to bottom.
const std::string box = "<bndbox><xmin>1</xmin><ymin>1</ymin><xmax>5</xmax><ymax>5</ymax></bndbox>";

// The message must name both the file and the fault, so that one bad annotation can be found among
// many. An exception of another type is not caught here and fails the test as well.
TEST_P(MalformedAnnotation, IsAnErrorNamingTheFile) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "bad.xml";
  write_text(f, GetParam().text);
  try {
    (void)read_voc_annotation(f);
    // Reached only when the reader accepts the text. FAIL records the failure and returns from the
    // test, so the handler below does not run for it.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(f.string()), std::string::npos) << m;
    EXPECT_NE(m.find(GetParam().fault), std::string::npos) << m;
  }
}

// Each case has one fault, apart from the missing coordinate, where <ymin> is expected to be
// reported as the first one absent. "inf" has its own case because common number parsers accept
// it, though no pixel lies there. "inside out" has xmin 9 beyond xmax 5; equal corners are
// allowed, as the reading test shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedAnnotation,
    ::testing::Values(
        bad_annotation{"not xml", "<annotation><object>", "no well-formed XML"},
        bad_annotation{"empty file", "", "no well-formed XML"},
        bad_annotation{"wrong root", "<labels/>", "no <annotation> root"},
        bad_annotation{"no name", object_with(box), "object 1 has no <name>"},
        bad_annotation{"no box", object_with("<name>a</name>"), "has no <bndbox>"},
        bad_annotation{"missing coordinate",
                       object_with("<name>a</name><bndbox><xmin>1</xmin></bndbox>"),
                       "has no <ymin>"},
        bad_annotation{"letters as coordinate",
                       object_with("<name>a</name><bndbox><xmin>1</xmin><ymin>x</ymin>"
                                   "<xmax>5</xmax><ymax>5</ymax></bndbox>"),
                       "<ymin> 'x' is no number"},
        bad_annotation{"infinite coordinate",
                       object_with("<name>a</name><bndbox><xmin>inf</xmin><ymin>1</ymin>"
                                   "<xmax>5</xmax><ymax>5</ymax></bndbox>"),
                       "<xmin> 'inf' is no number"},
        bad_annotation{"inside out",
                       object_with("<name>a</name><bndbox><xmin>9</xmin><ymin>1</ymin>"
                                   "<xmax>5</xmax><ymax>5</ymax></bndbox>"),
                       "ends before it begins"},
        bad_annotation{"difficult not 0 or 1",
                       object_with("<name>a</name><difficult>yes</difficult>" + box),
                       "<difficult> 'yes'"}),
    testing_support::case_name{});

TEST(VocAnnotation, MissingFileCannotBeRead) {
  temp_folder tmp;
  EXPECT_THROW(
      {
        try {
          (void)read_voc_annotation(tmp.path() / "none.xml");
        } catch (const std::runtime_error& e) {
          // The text is checked inside the handler because EXPECT_THROW compares only the type.
          // The exception is then thrown on, or EXPECT_THROW would see none and fail.
          EXPECT_NE(std::string(e.what()).find("none.xml' cannot be read"), std::string::npos);
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace odp

#include "outputs/html/html_eval.h"

namespace odp {
namespace {

// Cuts the first points attribute of the SVG at its blanks, so "1,2 3,4" gives "1,2" and "3,4". A
// plot without the attribute gives an empty list. When no blank is left, the search is capped at
// the length of the text, so the last point is taken too and p moves past the end, which stops the
// loop.
std::vector<std::string> polyline_points(const std::string& svg) {
  const std::string key = "points=\"";
  const auto from = svg.find(key);
  if (from == std::string::npos) return {};
  const auto to = svg.find('"', from + key.size());
  std::vector<std::string> out;
  std::string all = svg.substr(from + key.size(), to - from - key.size());
  for (std::size_t p = 0; p <= all.size();) {
    const auto q = std::min(all.find(' ', p), all.size());
    out.push_back(all.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

// The curve jumps between precision 1 and 0.5 at each of its 1000 points, so the two ends can be
// told apart: the first has precision 1, the last 0.5. The name holds "<" to show that it is
// escaped in the SVG.
TEST(PrecisionRecallPlot, DrawsAtMostTheGivenPointsEndingAtTheLast) {
  class_eval c;
  c.name = "a<b";
  c.objects = 1000;
  c.ap = 0.5;
  for (int i = 1; i <= 1000; ++i) {
    c.recall.push_back(i / 1000.0);
    c.precision.push_back(i % 2 ? 1.0 : 0.5);
  }
  const std::string svg = precision_recall_svg(c, 10);
  const auto points = polyline_points(svg);
  EXPECT_LE(points.size(), 10u);
  EXPECT_GE(points.size(), 2u);
  // Recall 1 is the right edge (36 + 240), precision 0.5 half way down.
  EXPECT_EQ(points.back(), "276.0,102.0") << svg;
  // The first point has recall 0.001, so x is 36 + 0.24, printed as 36.2. Precision 1 lies at y 22
  // and precision 0.5 at y 102.
  EXPECT_EQ(points.front(), "36.2,22.0") << svg;
  EXPECT_NE(svg.find("a&lt;b: AP 0.5000"), std::string::npos) << svg;

  // Both lists are cut alike, as a point needs a recall and a precision of the same index. Three
  // points are below the limit of 10 and must not be thinned out.
  c.precision.resize(3);
  c.recall.resize(3);
  EXPECT_EQ(polyline_points(precision_recall_svg(c, 10)).size(), 3u) << "few points: all drawn";
  c.precision.clear();
  c.recall.clear();
  EXPECT_NE(precision_recall_svg(c).find("no detections"), std::string::npos);
}

TEST(PrecisionRecallPlot, SectionHoldsTheTextAndAPlotPerClassWithObjects) {
  const eval_result r = hand_table();
  const std::string html = evaluation_section_html(r, "x < y");
  EXPECT_NE(html.find("<pre id=\"evaluation\">x &lt; y</pre>"), std::string::npos) << html;
  std::size_t plots = 0;
  // Moving p on by one after each match keeps the search from finding the same plot again without
  // end.
  for (std::size_t p = 0; (p = html.find("<svg class=\"plot pr-curve\"", p)) != std::string::npos; ++p)
    ++plots;
  EXPECT_EQ(plots, 4u) << "a, b, e, f have objects; c and d none";
  // The table of figures: a row per class with objects, then the means.
  const std::size_t table = html.find("<table id=\"ap-figures\">");
  ASSERT_NE(table, std::string::npos) << html;
  EXPECT_LT(table, html.find("<pre id=\"evaluation\">"));
  const class_eval& a = r.classes.at(0);
  // The figures for these two columns are taken from the result, not worked out by hand, so this
  // checks that they exist, their format and their place in the row, not their values.
  EXPECT_NE(html.find(fmt::format("<tr><td>a</td><td>0.6667</td><td>{:.4f}</td><td>{:.4f}</td></tr>",
                                  *a.ap75, *a.ap_coco)),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<tr><td>c</td>"), std::string::npos) << "c has no objects";
  // The mean equals the AP of "a" when rounded, 0.6667 in both, so only the row's label tells the
  // two apart.
  EXPECT_NE(html.find(fmt::format("<tr><th>mean</th><td>0.6667</td><td>{:.4f}</td><td>{:.4f}</td>",
                                  *r.map75, *r.map_coco)),
            std::string::npos)
      << html;
}

}  // namespace
}  // namespace odp
