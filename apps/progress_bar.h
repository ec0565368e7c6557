#pragma once
// The live progress bar of the command-line tool: one line at the bottom of
// a terminal (done/total, images/s, time left), kept below the log lines,
// which are written above it.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace odp::host {

// The bar's text for `done` of `total` images after `seconds`:
// "[#######.............]  35/100  35%  12.3 images/s  0:05 left".
// Within `columns` (0: no limit) the bar narrows, down to 8 marks; then the
// rate goes, then the time left, then the bar itself, and what stays is
// shortened as fit_to_width does.
std::string progress_text(std::size_t done, std::size_t total, double seconds,
                          std::size_t columns = 0);

class progress_bar {
 public:
  explicit progress_bar(std::FILE* out) : out_(out), start_(clock::now()) {}
  ~progress_bar() { clear(); }
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  // Redraws the bar (at most ten times a second, and always for the last
  // image), one column narrower than the terminal of `out`, so that it never
  // wraps.
  void update(std::size_t done, std::size_t total);
  // Writes one log line (without line end) above the bar.
  void write_line(std::string_view line);
  // Takes the bar off the screen.
  void clear();

 private:
  using clock = std::chrono::steady_clock;
  void draw();  // with the lock held

  std::FILE* out_;
  clock::time_point start_;
  clock::time_point last_draw_{};
  std::mutex mutex_;
  std::size_t done_ = 0;
  std::size_t total_ = 0;
  double seconds_ = 0;
  bool started_ = false;  // an update has come (and the bar is not cleared)
  bool shown_ = false;
};

}  // namespace odp::host
