#pragma once
// The timing summary of the HTML report as a table.
#include <string>
#include <vector>

namespace odp {

// A <table id="timing-summary"> from the lines of "summary.txt": one row
// per time line ("Time Avg: 0.400s", "Time Max: 0.700s  +0.300s") with the
// time and its distance from the average in columns of their own; the
// blank and tilde lines are left out, and every other line (a hook's
// summary line, the note of a run that ended early) is a row of its own
// spanning the table. No lines give an empty string.
std::string timing_table_html(const std::vector<std::string>& summary_lines);

}  // namespace odp
