// The timing summary table of the HTML report.
#include "outputs/html/html_timing.h"

#include <regex>

#include <fmt/format.h>

#include "outputs/html/html_text.h"

namespace odp {
namespace {

// Turns the lines of a run's summary into table rows. timing_table_html matches each line against
// a pattern and asks row_label for a heading; a null answer sends the line to the plain note row.
const char* row_label(const std::string& what) {
  if (what == "Avg") return "average";
  if (what == "Max") return "longest";
  if (what == "Min") return "shortest";
  return nullptr;
}

}  // namespace

std::string timing_table_html(const std::vector<std::string>& summary_lines) {
  // "Time Max: 0.700s  +0.300s": the summary's own time lines.
  static const std::regex time_line(R"(Time (\w+): (\S+)s(?:  ([+-]\S+)s)?)");
  std::string rows;
  for (const std::string& line : summary_lines) {
    // An empty line also gives npos here and is skipped, while a line of spaces becomes a note
    // row.
    if (line.find_first_not_of('~') == std::string::npos) continue;  // blank or tildes
    std::smatch m;
    const char* label = nullptr;
    // The whole line must match. "Time Avg: 0.400s" leaves the third group unmatched, which reads
    // as an empty string and gives an empty last cell.
    if (std::regex_match(line, m, time_line)) label = row_label(m[1].str());
    if (label)
      rows += fmt::format(
          "<tr data-time=\"{}\"><th>{}</th><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
          html_escape(m[1].str()), label, html_escape(m[2].str()), html_escape(m[3].str()));
    else
      rows += fmt::format("<tr class=\"note\"><td colspan=\"3\">{}</td></tr>\n", html_escape(line));
  }
  if (rows.empty()) return "";
  return "<table id=\"timing-summary\">\n<tr><th>prediction time</th><th>seconds</th>"
         "<th>from the average</th></tr>\n" +
         rows + "</table>\n";
}

}  // namespace odp
