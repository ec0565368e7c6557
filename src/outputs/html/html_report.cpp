// The HTML report writer: gallery fragments as the run goes, pages at the end.
#include "outputs/html/html_report.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "outputs/html/html_plots.h"
#include "outputs/html/html_text.h"
#include "outputs/html/html_timing.h"
#include "outputs/output_files.h"

#include "outputs/output_paths.h"
#include "common/writable_text.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// Writes a run's image gallery and summary as a set of linked HTML pages. add() turns an entry
// into a list item, appends it to the temporary fragment of its page and updates the totals.
// finish() must follow the last add() and is the step that produces pages: write_page wraps each
// fragment in a head, page links and a filter form, and page 1 also carries summary_html with the
// totals of the whole run. The number of images added so far decides which page an item belongs
// to. Fragments are removed by finish(), or by the destructor if the report was not finished.
constexpr const char* page_style = R"(<style>
body{font-family:sans-serif;margin:1em 2em;color:#222;background:#fafafa}
h1{font-size:1.5em}h2{font-size:1.25em;margin-top:1.5em}h3{font-size:1.05em}
table{border-collapse:collapse}th,td{padding:2px 10px;text-align:left;vertical-align:top}
td.n,td.detections,td.images{text-align:right}h4{font-size:.95em;margin:.6em 0 .2em}
pre{background:#eee;padding:6px;overflow:auto}
.swatch{display:inline-block;width:12px;height:12px;border:1px solid #333;margin-right:4px;vertical-align:middle}
nav.pages{margin:1em 0}nav.pages a,nav.pages b{margin-right:6px}
#filters{margin:1em 0;padding:6px;background:#eef}
ul#gallery{list-style:none;padding:0;display:grid;grid-template-columns:repeat(auto-fill,minmax(270px,1fr));gap:10px}
li.item{background:#fff;border:1px solid #ccc;padding:6px;overflow-wrap:anywhere}
li.item.failed{border-color:#c33;background:#fff4f4}
.thumb{display:flex;align-items:center;justify-content:center;width:256px;height:256px;background:#ddd}
.thumb img{max-width:256px;max-height:256px}
.name{font-weight:bold;margin-top:4px;white-space:pre-wrap}
.result{color:#555}.reason{color:#a00}
ul.counts{list-style:none;padding:0;margin:2px 0}
[hidden]{display:none !important}
</style>
)";

// Hides the gallery items that do not match the two selections, presets the
// selections from the address fragment (#class=NAME&result=WORD) and carries
// the fragment along the page links. Without scripting the filter bar stays
// hidden and every item is listed.
constexpr const char* page_script = R"(<script>
(function () {
  var bar = document.getElementById('filters');
  if (!bar) return;
  var cs = document.getElementById('f-class'), rs = document.getElementById('f-result');
  var items = document.querySelectorAll('#gallery > li.item');
  var shown = document.getElementById('shown');
  function pick(sel, attr, want) {
    sel.selectedIndex = 0;
    if (want === null) return;
    for (var i = 1; i < sel.options.length; i++)
      if (sel.options[i].getAttribute(attr) === want) { sel.selectedIndex = i; return; }
  }
  function apply(keepHash) {
    var c = cs.value, co = cs.options[cs.selectedIndex], ro = rs.options[rs.selectedIndex];
    var word = ro.getAttribute('data-word'), n = 0;
    for (var i = 0; i < items.length; i++) {
      var it = items[i];
      var ok = (c === '' || it.getAttribute('data-classes').indexOf(' ' + c + ' ') >= 0) &&
               (word === null || it.getAttribute('data-result') === word);
      it.hidden = !ok;
      if (ok) n++;
    }
    shown.textContent = n + ' of ' + items.length + ' shown';
    var p = new URLSearchParams();
    if (c !== '') p.set('class', co.getAttribute('data-name'));
    if (word !== null) p.set('result', word);
    var h = p.toString() ? '#' + p.toString() : '';
    var links = document.querySelectorAll('a.page');
    for (var j = 0; j < links.length; j++)
      links[j].setAttribute('href', links[j].getAttribute('href').split('#')[0] + h);
    if (!keepHash) { try { history.replaceState(null, '', h || location.pathname); } catch (e) {} }
  }
  function fromHash() {
    var p = new URLSearchParams(location.hash.slice(1));
    pick(cs, 'data-name', p.get('class'));
    pick(rs, 'data-word', p.get('result'));
    apply(true);
  }
  cs.addEventListener('change', function () { apply(false); });
  rs.addEventListener('change', function () { apply(false); });
  window.addEventListener('hashchange', fromHash);
  bar.hidden = false;
  fromHash();
})();
</script>
)";

// A relative path from the result folder, as a link from a page `up` folders
// below it.
std::string link(const std::string& relative, bool from_subfolder) {
  // Pages after the first lie one folder below the result folder, so their links must first step
  // back up: "thumbs/x.jpg" becomes "../thumbs/x.jpg".
  return (from_subfolder ? "../" : "") + url_path_escape(relative);
}

// An empty path means that there is no file, and passes. The leading slash is tested separately
// because on Windows a path such as "/x" has no drive and does not count as absolute.
void check_relative(const std::string& path, const std::string& what, const std::string& name) {
  if (!path.empty() && (path.front() == '/' || fs::path(path).is_absolute()))
    throw std::invalid_argument(fmt::format(
        "html report: image '{}': the {} path '{}' must be relative to the result folder", name,
        what, path));
}

}  // namespace

// Members are initialised in the order the header declares them. files_dir_ reads result_dir_, and
// the two per-class vectors take their size from classes_, after the parameters were moved from,
// so these declarations must keep their order.
html_report_writer::html_report_writer(fs::path result_dir, std::vector<html_class> classes,
                                       std::size_t page_size)
    : result_dir_(std::move(result_dir)),
      files_dir_(result_dir_ / html_report_dir),
      classes_(std::move(classes)),
      page_size_(page_size),
      class_detections_(classes_.size(), 0),
      class_images_(classes_.size(), 0) {
  // The page size is a divisor in add() and page_count(). It is checked before the folder is
  // created, so a rejected call leaves nothing on disk.
  if (page_size_ == 0)
    throw std::invalid_argument("html report: the page size must be at least 1 image");
  ensure_folder_in(result_dir_, files_dir_);
}

// After a successful finish() the fragments are already gone. If finish() threw, finished_ is
// still false and they are removed here.
html_report_writer::~html_report_writer() {
  if (!finished_) remove_fragments();
}

std::size_t html_report_writer::page_count() const {
  // Rounds up: 1001 images at 500 a page give 1500 / 500 = 3 pages. A run without images still
  // gets its one page, which holds the summary.
  return images_ == 0 ? 1 : (images_ + page_size_ - 1) / page_size_;
}

fs::path html_report_writer::page_path(std::size_t page) const {
  if (page == 1) return result_dir_ / html_report_file;
  return files_dir_ / html_page_name(page);
}

// Pages count from 1 but the vector from 0. A page without a fragment gives an empty path.
fs::path html_report_writer::fragment_path(std::size_t page) const {
  return page >= 1 && page <= fragments_.size() ? fragments_[page - 1] : fs::path();
}

// Does nothing when no fragment is open. The page number is cleared before close(), so if close()
// throws, a later call does not try it again.
void html_report_writer::close_fragment() {
  if (fragment_page_ == 0) return;
  fragment_page_ = 0;
  fragment_.close();
}

// The checks come before any change, so a rejected entry touches neither the totals nor the
// fragment. Entries must come in gallery order, as items are only ever appended.
void html_report_writer::add(const html_entry& entry) {
  if (finished_) throw std::logic_error("html report: add() after finish()");
  // A failed image may come without counts, but counts that are given must match the classes one
  // to one, because the loop below uses the same index for both.
  if (!(entry.failed && entry.counts.empty()) && entry.counts.size() != classes_.size())
    throw std::invalid_argument(fmt::format(
        "html report: image '{}' has {} class counts, the report has {} classes", entry.name,
        entry.counts.size(), classes_.size()));
  check_relative(entry.thumbnail, "thumbnail", entry.name);
  check_relative(entry.result_image, "result image", entry.name);

  // Pages count from 1: with 500 a page, the image added when images_ is 499 goes to page 1 and
  // the next one to page 2.
  const std::size_t page = images_ / page_size_ + 1;
  if (page != fragment_page_) {
    close_fragment();
    fragment_ = written_file::temporary(files_dir_, "html report fragment");
    // Closed page fragments stay until the pages are written, then are removed.
    fragments_.resize(page);
    // The path is kept because fragment_ is reused for the next page, while write_page still has
    // to read this file and remove_fragments has to delete it.
    fragments_[page - 1] = fragment_.path();
    fragment_page_ = page;
  }

  const std::string word = entry.failed ? std::string(html_failed_result) : entry.result_text;
  // A word seen for the first time is created with count 0, so the test is true once per word. The
  // map sorts its keys, so the order of appearance needs its own list.
  if (result_counts_[word]++ == 0) result_order_.push_back(word);
  if (!entry.failed) times_.push_back(entry.tm_pred);

  // Every index has a space on both sides, as in " 1 12 ". The page script searches for the index
  // with its spaces, so class 1 does not match an image that has only class 12.
  std::string present = " ";
  std::string counts_html;
  for (std::size_t k = 0; k < entry.counts.size(); ++k) {
    const std::size_t n = entry.counts[k];
    if (n == 0) continue;
    // One total adds up detections, the other counts images: an image with 3 detections of a class
    // adds 3 here and 1 below.
    class_detections_[k] += n;
    ++class_images_[k];
    present += fmt::format("{} ", k);
    counts_html += fmt::format(
        "<li data-class=\"{}\" data-count=\"{}\"><span class=\"swatch\" style=\"background:{}\">"
        "</span><span class=\"cname\">{}</span> <span class=\"n\">{}</span></li>",
        k, n, css_color(classes_[k].color), html_escape(classes_[k].name), n);
  }

  const bool sub = page > 1;
  // HTML escaping comes last, because the name goes into both an attribute and element text.
  const std::string name = html_escape(escaped_for_log(entry.name));
  // data-result must hold the same word that write_page puts into data-word, since the script
  // compares the two for equality.
  std::string item = fmt::format("<li class=\"item{}\" data-result=\"{}\" data-classes=\"{}\">\n",
                                 entry.failed ? " failed" : "", html_escape(word), present);
  const std::string img =
      entry.thumbnail.empty()
          ? std::string("<span>no thumbnail</span>")
          : fmt::format("<img src=\"{}\" alt=\"thumbnail of {}\" loading=\"lazy\">",
                        link(entry.thumbnail, sub), name);
  if (entry.result_image.empty())
    item += fmt::format("<div class=\"thumb\">{}</div>\n", img);
  else
    item += fmt::format("<a class=\"thumb full\" href=\"{}\">{}</a>\n",
                        link(entry.result_image, sub), img);
  item += fmt::format("<div class=\"name\">{}</div>\n<div class=\"result\">{}</div>\n", name,
                      html_escape(word));
  // A failed image shows its reason in place of the class counts, even if it came with counts.
  if (entry.failed)
    item += fmt::format("<div class=\"reason\">{}</div>\n", html_escape(escaped_for_log(entry.failure_reason)));
  else if (counts_html.empty())
    item += "<div class=\"counts none\">no detections</div>\n";
  else
    item += fmt::format("<ul class=\"counts\">{}</ul>\n", counts_html);
  item += "</li>\n";

  // images_ grows only once the item has been written, as both the page of the next image and
  // page_count() are worked out from it.
  fragment_.write(item);
  ++images_;
}

// Found and None lead, Failed closes the list, and these three are skipped in the middle so that
// none appears twice. An order of None, Blurry, Failed gives Found, None, Blurry, Failed.
std::vector<std::string> html_report_writer::result_words() const {
  std::vector<std::string> words{"Found", "None"};
  for (const auto& w : result_order_)
    if (w != "Found" && w != "None" && w != html_failed_result) words.push_back(w);
  words.emplace_back(html_failed_result);
  return words;
}

// Reads totals that add() collected over the whole run, so it gives final figures only after the
// last image.
std::string html_report_writer::summary_html(const html_summary& summary) const {
  std::string out = "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"meta\">\n";
  out += fmt::format("<tr><th>Date</th><td>{}</td></tr>\n", html_escape(summary.date));
  out += fmt::format("<tr><th>Tool version</th><td>{}</td></tr>\n",
                     html_escape(summary.tool_version));
  out += fmt::format("<tr><th>Model file</th><td>{}</td></tr>\n", html_escape(summary.model_file));
  out += fmt::format("<tr><th>Images</th><td id=\"total-images\">{}</td></tr>\n</table>\n", images_);

  out += "<h3>Results</h3>\n<table id=\"result-counts\">\n";
  for (const auto& w : result_words()) {
    // The fixed words are listed even if no image had them, so a missing entry counts as 0. find()
    // is used because operator[] would insert and is not available in a const method.
    const auto it = result_counts_.find(w);
    out += fmt::format("<tr data-result=\"{0}\"><th>{0}</th><td class=\"n\">{1}</td></tr>\n",
                       html_escape(w), it == result_counts_.end() ? 0 : it->second);
  }
  out += "</table>\n";

  out += "<h3>Detections per class</h3>\n<table id=\"class-counts\">\n"
         "<tr><th>class</th><th>index</th><th>detections</th><th>images</th></tr>\n";
  std::vector<class_bar> bars;
  for (std::size_t k = 0; k < classes_.size(); ++k) {
    const auto& c = classes_[k];
    out += fmt::format(
        "<tr data-class=\"{}\"><td><span class=\"swatch\" style=\"background:{}\"></span>"
        "<span class=\"cname\">{}</span></td><td>{}</td><td class=\"detections\">{}</td>"
        "<td class=\"images\">{}</td></tr>\n",
        k, css_color(c.color), html_escape(c.name), c.index, class_detections_[k], class_images_[k]);
    // Bars are added in table order, so the plot's rows match the table's.
    bars.push_back({c.name, c.color, class_detections_[k]});
  }
  out += "</table>\n" + class_bars_svg(bars);
  out += fmt::format("<h3>Prediction times ({} successful images)</h3>\n", times_.size());
  out += time_histogram_svg(times_);
  out += "<h3>Timing summary</h3>\n" + timing_table_html(summary.summary_lines);
  out += "<h3>Options</h3>\n";
  if (!summary.host_options_text.empty())
    out += "<h4>Host options</h4>\n<pre id=\"host-options\">" +
           html_escape(summary.host_options_text) + "</pre>\n<h4>Detector options</h4>\n";
  // The options are plain text and get escaped, whereas evaluation_html is inserted as it is and
  // must already be finished markup.
  out += "<pre id=\"options\">" + html_escape(summary.options_text) + "</pre>\n" +
         summary.evaluation_html + "</section>\n";
  return out;
}

// Builds a page in memory and writes it in one go, so memory use depends on the page size rather
// than on the length of the run. The fragment must be closed before it is read here.
void html_report_writer::write_page(std::size_t page, std::size_t pages,
                                    const html_summary& summary) {
  const bool sub = page > 1;
  // Links depend on where both pages lie. From page 1, page 3 is "report_files/page_3.html"; from
  // page 2 it is just the file name, and page 1 is "../report.html".
  const auto page_link = [&](std::size_t k) -> std::string {
    if (k == 1) return sub ? fmt::format("../{}", html_report_file) : html_report_file;
    return sub ? html_page_name(k) : fmt::format("{}/{}", html_report_dir, html_page_name(k));
  };
  std::string nav = "<nav class=\"pages\">Pages: ";
  if (page > 1) nav += fmt::format("<a class=\"page prev\" href=\"{}\">previous</a>", page_link(page - 1));
  // The current page is bold text and not a link. The others carry the class "page", by which the
  // script finds the links that take the filter along.
  for (std::size_t k = 1; k <= pages; ++k)
    nav += k == page ? fmt::format("<b>{}</b>", k)
                     : fmt::format("<a class=\"page\" href=\"{}\">{}</a>", page_link(k), k);
  if (page < pages) nav += fmt::format("<a class=\"page next\" href=\"{}\">next</a>", page_link(page + 1));
  nav += "</nav>\n";

  // first counts from 0 and last is one past the end, so 1 is added to first for display: page 3
  // of 1001 images at 500 a page has 1000 and 1001, shown as "Images 1001-1001 of 1001".
  const std::size_t first = (page - 1) * page_size_;
  const std::size_t last = std::min(images_, first + page_size_);
  std::string head = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>od_pred run report{}</title>\n{}</head>\n<body>\n<h1>od_pred run report{}</h1>\n",
      sub ? fmt::format(" - page {}", page) : "", page_style,
      pages > 1 ? fmt::format(" <small>page {} of {}</small>", page, pages) : "");
  if (page == 1) head += summary_html(summary);
  head += "<h2>Images</h2>\n" + nav;
  head += images_ == 0 ? std::string("<p>No images.</p>\n")
                       : fmt::format("<p id=\"range\">Images {}-{} of {}</p>\n", first + 1, last, images_);

  // The form starts hidden and the script reveals it. The "all" choice must stay the first option
  // of both lists, as the script falls back to index 0 and searches the names from index 1.
  head += "<form id=\"filters\" hidden>\n<label>Class <select id=\"f-class\">"
          "<option value=\"\">all classes</option>";
  // The value is the class index that items list in data-classes, while data-name is what the
  // script puts into the address.
  for (std::size_t k = 0; k < classes_.size(); ++k)
    head += fmt::format("<option value=\"{0}\" data-name=\"{1}\">{1}</option>", k,
                        html_escape(classes_[k].name));
  // This option has no data-word, so the script reads null from it and takes that as no
  // restriction.
  head += "</select></label>\n<label>Result <select id=\"f-result\"><option value=\"all\">all results</option>";
  const std::vector<std::string> words = result_words();
  for (std::size_t k = 0; k < words.size(); ++k)
    head += fmt::format("<option value=\"w{0}\" data-word=\"{1}\">{1}</option>", k, html_escape(words[k]));
  head += "</select></label>\n<span id=\"shown\"></span>\n</form>\n<ul id=\"gallery\">\n";

  std::string text = std::move(head);
  // Without images no fragment was ever created, so there is nothing to read.
  if (images_ > 0) {
    const fs::path part = fragment_path(page);
    std::ifstream in(part, std::ios::binary);
    std::ostringstream items;
    // Streaming a buffer that yields no characters also sets the fail bit. That does not hit a
    // valid page, since each page counted by page_count() has at least one item.
    if (!(in && items << in.rdbuf()))
      throw std::runtime_error(
          fmt::format("cannot read html report fragment '{}'", part.string()));
    text += items.str();
  }
  // The script looks up the form and the gallery items as soon as it runs, so it has to come after
  // them.
  text += "</ul>\n" + nav + page_script + "</body>\n</html>\n";
  write_file_replacing(page_path(page), text, "html report page");
}

// Closing the last fragment first makes sure its items are complete on disk before write_page
// reads them.
void html_report_writer::finish(const html_summary& summary) {
  if (finished_) throw std::logic_error("html report: finish() called twice");
  close_fragment();
  const std::size_t pages = page_count();
  for (std::size_t p = 1; p <= pages; ++p) write_page(p, pages, summary);
  // Set only after every page was written, so if one fails the destructor still cleans up the
  // fragments.
  finished_ = true;
  remove_fragments();
  // Pages beyond this run's last one belong to an earlier, longer run.
  std::error_code ec;
  // Removes pages upwards until one is not there or cannot be removed: after 5 earlier pages and 3
  // now, pages 4 and 5 go and page 6 ends the loop. It starts at page 2 or later, so the first
  // page is never touched.
  for (std::size_t p = pages + 1;; ++p) {
    if (!fs::remove(page_path(p), ec)) break;
  }
}

// Runs from the destructor too, so nothing may escape: removal reports errors through a code that
// is ignored, and the catch takes the rest. The open fragment is discarded before the loop,
// because its path is in the list as well.
void html_report_writer::remove_fragments() noexcept {
  try {
    fragment_.discard();
    fragment_page_ = 0;
    std::error_code ec;
    for (const fs::path& part : fragments_)
      if (!part.empty()) fs::remove(part, ec);
  } catch (...) {
  }
}

}  // namespace odp
