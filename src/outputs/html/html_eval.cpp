// The evaluation's section of the HTML report.
#include "outputs/html/html_eval.h"

#include <optional>

#include <fmt/format.h>

#include "outputs/html/html_text.h"

namespace odp {

namespace {

// Turns an evaluation result into HTML: a table of average precisions, the evaluation's plain text
// and a small SVG plot per class. evaluation_section_html joins the parts, taking the table from
// ap_table_html and a plot from precision_recall_svg for each class that has objects. The
// functions share no state and return strings, with class names and text escaped as they go in.
constexpr int pr_w = 240, pr_h = 160, pr_left = 36, pr_top = 22, pr_bottom = 24;

}  // namespace

std::string precision_recall_svg(const class_eval& c, std::size_t max_points) {
  const int width = pr_left + pr_w + 10, height = pr_top + pr_h + pr_bottom;
  std::string svg = fmt::format(
      "<svg class=\"plot pr-curve\" data-class=\"{0}\" width=\"{1}\" height=\"{2}\" "
      "viewBox=\"0 0 {1} {2}\" role=\"img\" aria-label=\"precision-recall curve of {0}\">\n"
      "<text x=\"{3}\" y=\"14\" font-size=\"12\">{0}: AP {4}</text>\n",
      html_escape(c.name), width, height, pr_left,
      c.ap ? fmt::format("{:.4f}", *c.ap) : std::string("-"));
  const int base = pr_top + pr_h;
  svg += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#444\"/>\n"
      "<text x=\"{}\" y=\"{}\" font-size=\"11\" text-anchor=\"end\">recall 1</text>\n"
      "<text x=\"{}\" y=\"{}\" font-size=\"11\">precision 1</text>\n",
      pr_left, pr_top, pr_w, pr_h, pr_left + pr_w, base + 16, 2, pr_top - 2 + 12);
  const std::size_t n = c.precision.size();
  if (n == 0) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"12\">no detections</text>\n",
                       pr_left + 8, pr_top + pr_h / 2);
    return svg + "</svg>\n";
  }
  // The step is n / (max_points - 1) rounded up, which leaves room for the last point: 1000
  // detections with a limit of 400 give 1398 / 399 = 3, so 334 points. Testing max_points > 1
  // first keeps the divisor above zero.
  const std::size_t step = max_points > 1 && n > max_points ? (n + max_points - 2) / (max_points - 1) : 1;
  std::string points;
  // SVG y grows downwards, so precision is subtracted from the base line: recall 0.5 with
  // precision 0.75 lands at 156.0,62.0. Both vectors are read at i, so recall must be as long as
  // precision.
  const auto add = [&](std::size_t i) {
    points += fmt::format("{}{:.1f},{:.1f}", points.empty() ? "" : " ",
                          pr_left + c.recall[i] * pr_w, base - c.precision[i] * pr_h);
  };
  for (std::size_t i = 0; i < n; i += step) add(i);
  // Skipped when the loop already ended on the last point, which would otherwise be listed twice.
  if ((n - 1) % step != 0) add(n - 1);
  svg += "<polyline fill=\"none\" stroke=\"#4a7bb7\" stroke-width=\"1.5\" points=\"" + points +
         "\"/>\n";
  return svg + "</svg>\n";
}

std::string ap_table_html(const eval_result& r) {
  // A missing figure becomes a dash, so that it cannot be mistaken for a real AP of 0.0000.
  const auto cell = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.4f}", *v) : std::string("-");
  };
  std::string out =
      "<table id=\"ap-figures\">\n<tr><th>class</th><th>AP@0.5 (VOC)</th><th>AP@0.75</th>"
      "<th>AP@[0.5:0.95]</th></tr>\n";
  for (const class_eval& c : r.classes)
    if (c.objects)
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                         html_escape(c.name), cell(c.ap), cell(c.ap75), cell(c.ap_coco));
  out += fmt::format("<tr><th>mean</th><td>{}</td><td>{}</td><td>{}</td></tr>\n</table>\n",
                     cell(r.map), cell(r.map75), cell(r.map_coco));
  return out;
}

std::string evaluation_section_html(const eval_result& r, const std::string& text) {
  std::string out = "<h3>Evaluation</h3>\n" + ap_table_html(r) + "<pre id=\"evaluation\">" +
                    html_escape(text) + "</pre>\n<div id=\"pr-curves\">\n";
  for (const class_eval& c : r.classes)
    if (c.objects) out += precision_recall_svg(c);
  return out + "</div>\n";
}

}  // namespace odp
