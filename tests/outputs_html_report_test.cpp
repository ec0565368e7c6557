// The HTML report: escaping, paging, the counts of the summary, bad input,
// and the thumbnails' size and drawing.
#include "outputs/html/html_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "case_name.h"
#include "outputs/html/html_plots.h"
#include "outputs/html/html_text.h"
#include "outputs/output_paths.h"
#include "outputs/html/thumbnail.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;

using testing_support::case_name;
using testing_support::read_all;
using testing_support::temp_folder;

// Moves on by one character after a hit, so overlapping matches count: aa occurs twice in aaa. An
// empty search text would give the length plus one.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number in the element that follows `row` and carries `cell_class`.
std::size_t summary_cell(const std::string& page, const std::string& row, const std::string& cell_class) {
  const std::size_t at = page.find(row);
  // ASSERT macros need a function returning void, so the failure is recorded here and the next
  // line returns the largest size_t, which no real count equals.
  if (at == std::string::npos) ADD_FAILURE() << "no row " << row;
  if (at == std::string::npos) return static_cast<std::size_t>(-1);
  std::smatch m;
  // Cuts the text at the end of the row; otherwise a missing cell could be taken from a later row.
  const std::string rest = page.substr(at, page.find("</tr>", at) - at);
  const std::regex cell("class=\"" + cell_class + "\">([0-9]+)<");
  // The match results point into rest, which therefore has to be a named string that outlives
  // them.
  if (!std::regex_search(rest, m, cell)) ADD_FAILURE() << "no cell " << cell_class << " in " << rest;
  // After a failed search m is empty, and reading group 1 would hand stoul an empty string, which
  // throws.
  return m.empty() ? static_cast<std::size_t>(-1) : std::stoul(m[1]);
}

// ---------------------------------------------------------------- escaping

struct escape_case {
  const char* what;
  const char* text;
  const char* html;
  const char* url;
};

class Escaping : public ::testing::TestWithParam<escape_case> {};

// One input goes through both escapes because the report uses a name as shown text and as part of
// a link, and the two forms differ.
TEST_P(Escaping, HtmlAndUrlForms) {
  EXPECT_EQ(html_escape(GetParam().text), GetParam().html);
  EXPECT_EQ(url_path_escape(GetParam().text), GetParam().url);
}

// The URL form works byte by byte with upper-case hex, so the two bytes of one UTF-8 letter give
// %C3%BC. Slashes stay, which lets a whole relative path be passed in.
INSTANTIATE_TEST_SUITE_P(
    Text, Escaping,
    ::testing::Values(
        escape_case{"tag", "<b>.jpg", "&lt;b&gt;.jpg", "%3Cb%3E.jpg"},
        escape_case{"ampersand", "a&b.jpg", "a&amp;b.jpg", "a%26b.jpg"},
        escape_case{"space", "x y.jpg", "x y.jpg", "x%20y.jpg"},
        escape_case{"quotes", "it's \"q\".jpg", "it&#39;s &quot;q&quot;.jpg", "it%27s%20%22q%22.jpg"},
        escape_case{"percent hash question", "50%#1?.jpg", "50%#1?.jpg", "50%25%231%3F.jpg"},
        escape_case{"folders kept", "images_pred/Found_a-b_c~.jpg", "images_pred/Found_a-b_c~.jpg",
                    "images_pred/Found_a-b_c~.jpg"},
        escape_case{"utf8 bytes", "\xc3\xbc.jpg", "\xc3\xbc.jpg", "%C3%BC.jpg"}),
    case_name{});

TEST(CssColor, TurnsBlueGreenRedIntoRgbHex) {
  EXPECT_EQ(css_color({0, 0, 255}), "#ff0000");
  EXPECT_EQ(css_color({255, 0, 0}), "#0000ff");
  // Blue 16, green 128 and red 1 come out reversed as 01, 80 and 10.
  EXPECT_EQ(css_color({16, 128, 1}), "#018010");
  // Channels are clamped to 0 to 255: -5 becomes 00 and 300 becomes ff.
  EXPECT_EQ(css_color({-5, 300, 7}), "#07ff00");
}

// ---------------------------------------------------------------- plots

struct bins_case {
  const char* what;
  std::vector<double> times;
  std::vector<std::size_t> counts;
};

class TimeBins : public ::testing::TestWithParam<bins_case> {};

// Compares the whole list, so both the number of bins and their contents are fixed.
TEST_P(TimeBins, CountEveryTimeOnce) { EXPECT_EQ(bin_times(GetParam().times).counts, GetParam().counts); }

// Four times give two bins and nine give three, the square root in both cases. Equal times have no
// range to divide and share one bin. In the last case the width is 9 / 3 = 3, so 3 and 6 open the
// second and third bin.
INSTANTIATE_TEST_SUITE_P(
    Times, TimeBins,
    ::testing::Values(bins_case{"none", {}, {}},
                      bins_case{"all equal", {0.5, 0.5, 0.5}, {3}},
                      // four times: two bins of width 0.15; the largest lands in the last bin
                      bins_case{"largest in last bin", {0.1, 0.2, 0.3, 0.4}, {2, 2}},
                      bins_case{"nine times three bins", {0, 1, 2, 3, 4, 5, 6, 7, 9}, {3, 3, 3}}),
    case_name{});

TEST(Plots, ShowClassNamesEscapedInTheirColours) {
  const std::string svg = class_bars_svg({{"<tri&>", {0, 0, 255}, 3}, {"circle", {0, 255, 0}, 1}});
  EXPECT_NE(svg.find("&lt;tri&amp;&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("<tri&>"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ff0000\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#00ff00\""), std::string::npos);
  // Four times make two bins of width 0.4; the first three values fall into one and 0.9 into the
  // other.
  const std::string hist = time_histogram_svg({0.1, 0.2, 0.3, 0.9});
  EXPECT_EQ(occurrences(hist, "<rect class=\"bin\""), 2u);
}

// ---------------------------------------------------------------- report

std::vector<html_class> three_classes() {
  // The position in this list is the column used in an entry's counts and in data-class, so circle
  // is column 0 although its index is 1. The third name needs escaping wherever it is shown.
  return {{"circle", 1, {0, 255, 0}}, {"square", 2, {0, 0, 255}}, {"<tri&>", 3, {255, 0, 0}}};
}

// Image k of a fabricated run: every 10th failed, every 7th a hook's word
// "Partial", odd ones found with k % 3 circles and 1 square, even ones none.
html_entry fabricated(std::size_t k) {
  html_entry e;
  e.name = "img_" + std::to_string(k) + ".jpg";
  e.tm_pred = 0.01 * static_cast<double>(k % 17);
  e.thumbnail = "report_files/thumbs/img_" + std::to_string(k) + ".jpg";
  // Tested first, so image 70 is failed and not Partial. A failed entry returns without class
  // counts or a result word.
  if (k % 10 == 0) {
    e.failed = true;
    e.failure_reason = "incorrect image!";
    return e;
  }
  if (k % 2 == 1) {
    e.result_text = k % 7 == 0 ? "Partial" : "Found";
    // The counts follow the order of three_classes. Image 7 gives {1, 1, 0} and the word Partial.
    e.counts = {k % 3, 1, 0};
    e.result_image = "images_pred/Found_img_" + std::to_string(k) + ".jpg";
  } else {
    e.result_text = k % 7 == 0 ? "Partial" : "None";
    // An image without detections still needs one count per class, because add refuses a list of
    // another length.
    e.counts = {0, 0, 0};
  }
  return e;
}

html_summary some_summary() {
  return {{"", "Time Avg: 0.100s"}, "--save_img True\n--conf_thresh 0.1", "models/sample/model.yaml",
          "od_pred 1.0", "2024-01-02 03:04:05", "", ""};
}

TEST(HtmlReport, TwelveHundredImagesGiveThreePagesOfAtMostFiveHundred) {
  temp_folder dir;
  // Tallied beside the writer from the same entries, so the summary is checked against an
  // independent count.
  std::size_t found = 0, none = 0, partial = 0, failed = 0, circles = 0, circle_images = 0,
              squares = 0;
  {
    // The inner block destroys the writer before the files are read, so leftovers of its work
    // would show below.
    html_report_writer report(dir.path(), three_classes());
    for (std::size_t k = 0; k < 1200; ++k) {
      const html_entry e = fabricated(k);
      report.add(e);
      if (e.failed) {
        ++failed;
        // A failed image belongs to none of the three result words and has no counts to read.
        continue;
      }
      (e.result_text == "Found" ? found : e.result_text == "None" ? none : partial)++;
      circles += e.counts[0];
      // The comparison adds 0 or 1, so this counts images with a circle, while the line above
      // counts circles.
      circle_images += e.counts[0] > 0;
      squares += e.counts[1];
    }
    // Already counts the third page before finish, although it holds only 200 images.
    EXPECT_EQ(report.page_count(), 3u);
    report.finish(some_summary());
  }
  // Page 1 is report.html in the run folder; the later pages are in this subfolder, so their links
  // need a different prefix.
  const fs::path files = dir.path() / html_report_dir;
  const std::string page1 = read_all(dir.path() / "report.html");
  const std::string page2 = read_all(files / "page_2.html");
  const std::string page3 = read_all(files / "page_3.html");
  // The closing quote is left out of the search text so that items with further class names count
  // as well.
  EXPECT_EQ(occurrences(page1, "<li class=\"item"), 500u);
  EXPECT_EQ(occurrences(page2, "<li class=\"item"), 500u);
  EXPECT_EQ(occurrences(page3, "<li class=\"item"), 200u);
  EXPECT_FALSE(fs::exists(files / "page_4.html"));
  // Only finished pages may remain. The thumbnails named in the entries were never written, so no
  // thumbs folder is expected here either.
  for (const auto& e : fs::directory_iterator(files))
    EXPECT_EQ(e.path().extension(), ".html") << "left behind: " << e.path();

  // Listing order: page 2 starts with image 500 and page 3 ends with 1199.
  EXPECT_NE(page2.find("<div class=\"name\">img_500.jpg</div>"), std::string::npos);
  EXPECT_EQ(page2.find("<div class=\"name\">img_499.jpg</div>"), std::string::npos);
  EXPECT_NE(page3.find("<div class=\"name\">img_1199.jpg</div>"), std::string::npos);

  // The summary counts every image of every page.
  EXPECT_EQ(summary_cell(page1, "<tr data-result=\"Found\">", "n"), found);
  EXPECT_EQ(summary_cell(page1, "<tr data-result=\"None\">", "n"), none);
  EXPECT_EQ(summary_cell(page1, "<tr data-result=\"Partial\">", "n"), partial);
  EXPECT_EQ(summary_cell(page1, "<tr data-result=\"Failed\">", "n"), failed);
  EXPECT_EQ(summary_cell(page1, "<tr data-class=\"0\">", "detections"), circles);
  EXPECT_EQ(summary_cell(page1, "<tr data-class=\"0\">", "images"), circle_images);
  EXPECT_EQ(summary_cell(page1, "<tr data-class=\"1\">", "detections"), squares);
  EXPECT_EQ(summary_cell(page1, "<tr data-class=\"2\">", "detections"), 0u);
  // The summary belongs to the first page only.
  EXPECT_EQ(occurrences(page2, "id=\"summary\""), 0u);

  // Links between the pages, and links out of a page file reach back up.
  EXPECT_NE(page1.find("href=\"report_files/page_2.html\""), std::string::npos);
  EXPECT_NE(page2.find("href=\"../report.html\""), std::string::npos);
  EXPECT_NE(page2.find("href=\"page_3.html\""), std::string::npos);
  EXPECT_NE(page1.find("src=\"report_files/thumbs/img_1.jpg\""), std::string::npos);
  // The entry's path is relative to the run folder, so a page one level down has to put ../ in
  // front.
  EXPECT_NE(page2.find("src=\"../report_files/thumbs/img_501.jpg\""), std::string::npos);
  EXPECT_NE(page2.find("href=\"../images_pred/Found_img_501.jpg\""), std::string::npos);
  // Nothing is loaded from elsewhere.
  for (const auto* p : {&page1, &page2, &page3}) {
    // Searches the full text, so even an SVG namespace attribute containing a web address would
    // fail this.
    EXPECT_EQ(p->find("http:"), std::string::npos);
    EXPECT_EQ(p->find("https:"), std::string::npos);
    EXPECT_EQ(p->find("<script src"), std::string::npos);
  }
}

TEST(HtmlReport, UnsafeNamesShowLiterallyAndLinkCorrectly) {
  temp_folder dir;
  html_report_writer report(dir.path(), three_classes());
  for (const std::string name : {"<b>.jpg", "a&b.jpg", "x y.jpg"}) {
    html_entry e;
    e.name = name;
    e.result_text = "Found";
    // Two detections of the third class. The 2 looked for in data-classes below is that class's
    // column, not this count.
    e.counts = {0, 0, 2};
    // Paths are handed over raw; escaping them is the writer's task, and doing it here too would
    // escape them twice.
    e.thumbnail = "report_files/thumbs/" + name;
    e.result_image = "images_pred/Found_" + name;
    report.add(e);
  }
  html_entry bad;
  bad.name = "\"q'.jpg";
  bad.failed = true;
  bad.failure_reason = "<none> & broken";
  report.add(bad);
  report.finish(some_summary());
  const std::string page = read_all(dir.path() / "report.html");
  // Forms expected as visible text, with HTML entities.
  for (const char* shown : {"&lt;b&gt;.jpg", "a&amp;b.jpg", "x y.jpg", "&quot;q&#39;.jpg",
                            "&lt;none&gt; &amp; broken", "&lt;tri&amp;&gt;"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  // Forms expected inside links, with percent escapes.
  for (const char* linked :
       {"src=\"report_files/thumbs/%3Cb%3E.jpg\"", "href=\"images_pred/Found_a%26b.jpg\"",
        "src=\"report_files/thumbs/x%20y.jpg\""})
    EXPECT_NE(page.find(linked), std::string::npos) << linked;
  // The raw forms must not occur anywhere in the page, including attributes and scripts.
  for (const char* raw : {"<b>.jpg", "a&b.jpg", "<tri&>", "<none>"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // The filter names a class by its column, never by its name.
  EXPECT_NE(page.find("data-classes=\" 2 \""), std::string::npos);
}

TEST(HtmlReport, NamesOutsideUtf8AndControlBytesAreShownEscaped) {
  temp_folder dir;
  html_report_writer report(dir.path(), three_classes());
  html_entry e;
  // The bytes ff and fe cannot occur in UTF-8, and 1b is the escape control character. Each is
  // expected as a visible backslash sequence.
  e.name = "bad\xff\xfe\x1b[31m.jpg";
  e.failed = true;
  e.failure_reason = "reason \xff\x01";
  report.add(e);
  report.finish(some_summary());
  const std::string page = read_all(dir.path() / "report.html");
  EXPECT_NE(page.find("bad\\xff\\xfe\\x1b[31m.jpg"), std::string::npos);
  EXPECT_NE(page.find("reason \\xff\\x01"), std::string::npos);
  // No raw byte may survive in any part of the page, not just in the name.
  for (const char* raw : {"\xff", "\x1b", "\x01"}) EXPECT_EQ(page.find(raw), std::string::npos);
}

TEST(HtmlReport, AnEmptyRunStillGivesTheSummaryPage) {
  temp_folder dir;
  html_report_writer report(dir.path(), {});
  report.finish(some_summary());
  const std::string page = read_all(dir.path() / "report.html");
  EXPECT_NE(page.find("No images."), std::string::npos);
  // The Failed row is there even with a count of zero.
  EXPECT_EQ(summary_cell(page, "<tr data-result=\"Failed\">", "n"), 0u);
  EXPECT_NE(page.find("no prediction times"), std::string::npos);
}

TEST(HtmlReport, ALaterShorterRunRemovesThePagesItNoLongerHas) {
  temp_folder dir;
  {
    html_report_writer report(dir.path(), three_classes(), 2);
    // Seven images at two per page give four pages: report.html and page_2 to page_4.
    for (std::size_t k = 1; k <= 7; ++k) report.add(fabricated(k));
    report.finish(some_summary());
  }
  EXPECT_TRUE(fs::exists(dir.path() / html_report_dir / "page_4.html"));
  {
    html_report_writer report(dir.path(), three_classes(), 2);
    // Three images need only two pages, so page_3 and page_4 of the earlier run have to go.
    for (std::size_t k = 1; k <= 3; ++k) report.add(fabricated(k));
    report.finish(some_summary());
  }
  EXPECT_TRUE(fs::exists(dir.path() / html_report_dir / "page_2.html"));
  EXPECT_FALSE(fs::exists(dir.path() / html_report_dir / "page_3.html"));
  EXPECT_FALSE(fs::exists(dir.path() / html_report_dir / "page_4.html"));
}

TEST(HtmlReport, AnUnfinishedReportLeavesNoPageAndNoFragment) {
  temp_folder dir;
  {
    html_report_writer report(dir.path(), three_classes(), 2);
    // finish is never called, so leaving the block destroys a writer with entries still pending.
    for (std::size_t k = 1; k <= 5; ++k) report.add(fabricated(k));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "report.html"));
  // The folder itself stays; is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(dir.path() / html_report_dir));
}

TEST(HtmlReport, RefusesBadEntriesNamingTheImage) {
  temp_folder dir;
  html_report_writer report(dir.path(), three_classes());
  html_entry e = fabricated(1);
  // One count short of the three classes. The message has to name both the image and the number it
  // received.
  e.counts = {1, 2};
  try {
    report.add(e);
    FAIL() << "two counts for three classes accepted";
  } catch (const std::invalid_argument& err) {
    EXPECT_NE(std::string(err.what()).find("'img_1.jpg' has 2 class counts"), std::string::npos)
        << err.what();
  }
  e = fabricated(1);
  // Entry paths have to be relative to the run folder, so an absolute one is refused. The same
  // writer is used again here after its first refusal.
  e.thumbnail = "/tmp/x.jpg";
  EXPECT_THROW(report.add(e), std::invalid_argument);
  // A page size of zero is refused by the constructor, before an entry could be added.
  EXPECT_THROW(html_report_writer(dir.path(), three_classes(), 0), std::invalid_argument);
}

TEST(HtmlReport, APageThatCannotBeWrittenIsAnErrorNamingIt) {
  temp_folder dir;
  // The inner folder makes report.html a non-empty folder, which a plain remove cannot delete and
  // a file cannot replace.
  fs::create_directories(dir.path() / "report.html" / "in_the_way");
  html_report_writer report(dir.path(), three_classes());
  report.add(fabricated(1));
  try {
    // Only finish is inside the try block: building the writer and adding an entry have to work,
    // and the error comes when the page is put in place.
    report.finish(some_summary());
    FAIL() << "a folder named report.html was replaced";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("report.html"), std::string::npos) << err.what();
  }
}

// ---------------------------------------------------------------- thumbnails

struct size_case {
  const char* what;
  cv::Size full;
  cv::Size thumb;
};

class ThumbnailSize : public ::testing::TestWithParam<size_case> {};

// Sizes are width first, and the longer side is brought down to 256.
TEST_P(ThumbnailSize, FitsTheLongSideKeepingTheShape) {
  EXPECT_EQ(thumbnail_size(GetParam().full), GetParam().thumb);
}

// 480 by 1000 is scaled by 0.256, and 122.88 rounds to 123. For 3000 by 2 the height would round
// to 0 and is raised to 1. Images within the limit are not enlarged.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ThumbnailSize,
    ::testing::Values(size_case{"landscape", {640, 480}, {256, 192}},
                      size_case{"portrait", {480, 1000}, {123, 256}},
                      size_case{"small kept", {100, 50}, {100, 50}},
                      size_case{"exactly the limit", {256, 256}, {256, 256}},
                      size_case{"thin line keeps one pixel", {3000, 2}, {256, 1}}),
    case_name{});

TEST(Thumbnail, WrittenJpegIsAtMost256PixelsAndNamedAfterTheImage) {
  temp_folder dir;
  image big(1200, 1600, CV_8UC3, cv::Scalar(30, 60, 90));
  // The file keeps the image's name unchanged; percent escapes belong only in the page's links.
  const std::string rel = save_thumbnail(dir.path(), "x y&.jpg", thumbnail_of(big));
  EXPECT_EQ(rel, "report_files/thumbs/x y&.jpg");
  const image back = cv::imread((dir.path() / rel).string());
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.cols, 256);
  EXPECT_EQ(back.rows, 192);
  // Exactly one entry, so no temporary file stays beside the thumbnail.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / thumbnail_dir), fs::directory_iterator()), 1);

  const image bgra(300, 300, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  // The alpha channel is dropped.
  EXPECT_EQ(thumbnail_of(bgra).channels(), 3);
  EXPECT_THROW(thumbnail_of(image()), std::invalid_argument);
  EXPECT_THROW(thumbnail_of(image(10, 10, CV_32FC3)), std::invalid_argument);
  // Only a plain file name is accepted, since a slash or a dot name would lead away from the
  // thumbnail folder.
  for (const char* bad : {"", "a/b.jpg", "..", "."}) EXPECT_THROW(thumbnail_path(bad), std::invalid_argument) << bad;
}

TEST(Thumbnail, LargeImagesLookLikePlainAreaAveraging) {
  // Thin lines and fine stripes, the kind of detail a result image's
  // outlines and labels are made of.
  image big(1500, 2000, CV_8UC3, cv::Scalar(40, 80, 120));
  for (int x = 0; x < big.cols; x += 37) cv::line(big, {x, 0}, {x, big.rows - 1}, cv::Scalar(0, 255, 0), 2);
  for (int y = 0; y < big.rows; y += 53) cv::line(big, {0, y}, {big.cols - 1, y}, cv::Scalar(255, 0, 255), 2);
  cv::putText(big, "0.97 circle", {100, 400}, cv::FONT_HERSHEY_SIMPLEX, 1, cv::Scalar(255, 255, 255), 2);
  image area;
  // The reference result: area averaging straight from full size to the thumbnail size.
  cv::resize(big, area, {256, 192}, 0, 0, cv::INTER_AREA);
  const image thumb = thumbnail_of(big);
  // Fatal, because absdiff throws on matrices of different sizes.
  ASSERT_EQ(thumb.size(), area.size());
  image diff;
  cv::absdiff(thumb, area, diff);
  // On this pattern a plain bilinear reduction differs by about 18 grey
  // levels on average and a bilinear one to twice the size by about 7.
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 4.0);
}

TEST(Thumbnail, DetectionsAreDrawnScaledInTheirClassColours) {
  const image grey(1000, 2000, CV_8UC1, cv::Scalar(0));
  // The second class has a NaN coordinate, which must neither throw nor spoil the drawing of the
  // first.
  const det_dict dets{{"car", {{200, 100, 1000, 600, 0.9f}}},
                      {"odd", {{0, 0, std::nanf(""), 10, 0.5f}}}};
  const class_color_map colors{{"car", {0, 255, 0}}};
  const image t = thumbnail_with_detections(grey, dets, colors, {});
  // 2000 by 1000 is scaled by 0.128 to 256 by 128, and the grey input has to become colour to hold
  // the class colours.
  ASSERT_EQ(t.size(), cv::Size(256, 128));
  ASSERT_EQ(t.channels(), 3);
  // The box (200,100)-(1000,600) at factor 0.128: left edge x 25, rows 12..76.
  EXPECT_EQ(t.at<cv::Vec3b>(40, 25), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(t.at<cv::Vec3b>(40, 60), cv::Vec3b(0, 0, 0));  // inside stays unfilled
  // Each non-zero channel must be exactly 255. A box drawn at full size and shrunk afterwards
  // would leave blended values and fail this.
  EXPECT_EQ(cv::countNonZero(t.reshape(1)), cv::countNonZero(t.reshape(1) == 255));
}

}  // namespace
}  // namespace odp
