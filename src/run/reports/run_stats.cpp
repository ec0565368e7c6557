// Run statistics and the time summary.
#include "run/reports/run_stats.h"

#include <fmt/format.h>

namespace odp {

// Gathers prediction times and turns them into the text of the time summary. add() is called per
// time, average() derives the mean and its distances to the extremes, and summary_lines() formats
// both together. A run cut short goes the same way, with the images done as the divisor and the
// reason as the extra line.
void run_stats::add(double tm_pred) {
  tm_pred_total += tm_pred;
  if (tm_pred_min == 0 || tm_pred < tm_pred_min) tm_pred_min = tm_pred;
  if (tm_pred_max == 0 || tm_pred > tm_pred_max) tm_pred_max = tm_pred;
}

// Times 0.2, 0.5 and 0.1 with `num` 4, one image having failed, give an average of 0.2, a maximum
// delta of 0.3 and a minimum delta of 0.1.
run_average average(const run_stats& stats, std::size_t num) {
  run_average a;
  // Without any image there is nothing to average over.
  a.tm_avg = num == 0 ? 0.0 : stats.tm_pred_total / static_cast<double>(num);
  a.tm_max_delta = stats.tm_pred_max - a.tm_avg;
  a.tm_min_delta = a.tm_avg - stats.tm_pred_min;
  return a;
}

std::vector<std::string> summary_lines(const run_stats& stats, const run_average& avg,
                                       const std::vector<std::string>& extra) {
  const std::string tildes(42, '~');
  std::vector<std::string> lines{
      "",
      tildes,
      fmt::format("Time Avg: {:.3f}s", avg.tm_avg),
      fmt::format("Time Max: {:.3f}s  +{:.3f}s", stats.tm_pred_max, avg.tm_max_delta),
      fmt::format("Time Min: {:.3f}s  -{:.3f}s", stats.tm_pred_min, avg.tm_min_delta),
      tildes,
      "",
  };
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

std::vector<std::string> ended_early_summary_lines(const run_stats& stats, std::size_t done,
                                                   std::size_t num, const std::string& reason) {
  return summary_lines(
      stats, average(stats, done),
      {fmt::format("Run ended early after {} of {} images: {}", done, num, reason)});
}

}  // namespace odp
