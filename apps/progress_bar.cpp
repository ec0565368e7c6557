/*
 * Formats and draws a one-line progress bar that shares its terminal with log lines. update()
 * stores the counts and draws; write_line() wipes the bar, prints the log line and draws the bar
 * again from the stored counts. Those public calls and clear() take the same mutex, so workers and
 * the log may call them from different threads.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "terminal_text.h"

namespace odp::host {

namespace {

std::string bar_marks(double share, std::size_t width) {
  const auto filled = std::min(width, static_cast<std::size_t>(std::floor(share * width)));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, double seconds,
                          std::size_t columns) {
  constexpr std::size_t full_width = 24;
  constexpr std::size_t least_width = 8;
  // An empty run counts as complete, which also avoids dividing by zero.
  const double share = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  // Rounded down, so 199 of 200 shows 99%, not 100%.
  const std::string counts =
      fmt::format("  {}/{}  {:3d}%", done, total, static_cast<int>(std::floor(share * 100)));
  std::string rate_text = "  -- images/s";
  std::string left_text;
  if (done > 0 && seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;
    rate_text = fmt::format("  {:.1f} images/s", rate);
    if (done < total) {
      // Rounded up: 10 of 101 done in 4 s is 2.5 images/s, and 36.4 s left shows as 0:37.
      const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - done) / rate));
      left_text = fmt::format("  {}:{:02d} left", left / 60, static_cast<int>(left % 60));
    }
  }
  if (columns == 0) return bar_marks(share, full_width) + counts + rate_text + left_text;
  // The widest bar that fits with the most fields, fields dropped from the
  // least telling one.
  for (const std::string& fields : {counts + rate_text + left_text, counts + left_text, counts}) {
    const std::size_t used = fields.size() + 2;  // the brackets
    if (used + least_width <= columns)
      return bar_marks(share, std::min(full_width, columns - used)) + fields;
  }
  return fit_to_width(counts.substr(2), columns);
}

void progress_bar::update(std::size_t done, std::size_t total) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock::now();
  // A skipped update leaves the stored counts as they were.
  if (done < total && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  done_ = done;
  total_ = total;
  seconds_ = std::chrono::duration<double>(now - start_).count();
  started_ = true;
  last_draw_ = now;
  draw();
}

void progress_bar::write_line(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Back to the start of the bar's line and clear it, the log line, then
  // the bar again below it.
  if (shown_) std::fputs("\r\033[K", out_);
  // The length is passed because a string_view need not end in a null character.
  std::fprintf(out_, "%.*s\n", static_cast<int>(line.size()), line.data());
  shown_ = false;
  if (started_) draw();
  std::fflush(out_);
}

void progress_bar::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) std::fputs("\r\033[K", out_);
  shown_ = false;
  // Keeps later log lines from bringing the bar back; the next update() does.
  started_ = false;
  std::fflush(out_);
}

void progress_bar::draw() {
  // Fitted to the width of the moment: the terminal may have been resized.
  const std::size_t columns = terminal_columns(::fileno(out_));
  // A width of 1 is passed unreduced, since 0 would mean no limit.
  const std::string text = progress_text(done_, total_, seconds_, columns > 1 ? columns - 1 : columns);
  std::fprintf(out_, "\r\033[K%s", text.c_str());
  // Without a line end, the text could otherwise stay in the buffer.
  std::fflush(out_);
  shown_ = true;
}

}  // namespace odp::host
