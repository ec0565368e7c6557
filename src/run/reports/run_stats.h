#pragma once
// Timing statistics of a folder run and the lines of "summary.txt".
#include <cstddef>
#include <string>
#include <vector>

namespace odp {

// Prediction times over the successful images. A minimum or maximum of 0
// means no value yet, so a time of exactly 0 never becomes either.
struct run_stats {
  double tm_pred_total = 0;
  double tm_pred_max = 0;
  double tm_pred_min = 0;

  void add(double tm_pred);
};

struct run_average {
  double tm_avg = 0;        // total over every image found, failed ones included
  double tm_max_delta = 0;  // maximum - average
  double tm_min_delta = 0;  // average - minimum
};

// The average over `num` images found and the two deltas. A run that found
// no image has the average 0.
run_average average(const run_stats& stats, std::size_t num);

// The lines of "summary.txt": an empty line, 42 tildes, the average,
// maximum and minimum lines, 42 tildes, an empty line, then `extra`.
std::vector<std::string> summary_lines(const run_stats& stats, const run_average& avg,
                                       const std::vector<std::string>& extra);

// The lines of "summary.txt" of a run that an error ended after `done` of
// the `num` images found (failed images count as done): summary_lines over
// the statistics of the done images, averaged over `done`, and a last line
// "Run ended early after {done} of {num} images: {reason}".
std::vector<std::string> ended_early_summary_lines(const run_stats& stats, std::size_t done,
                                                   std::size_t num, const std::string& reason);

}  // namespace odp
