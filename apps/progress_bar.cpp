/*
 * Formats the bar's text and keeps it on the terminal's last line. update, write_line and clear
 * each take the mutex, so threads may call them together; draw takes none and relies on its
 * caller's lock. shown_ tells whether the bar must be wiped first, and text_ lets write_line put
 * it back.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace odp::host {

std::string progress_text(std::size_t done, std::size_t total, double seconds) {
  constexpr std::size_t width = 24;
  // An empty run counts as complete. For 50 of 80 after 10 s: 15 marks, 62%, 5.0 images/s, 0:06
  // left.
  const double share = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  const auto filled = static_cast<std::size_t>(std::floor(share * width));
  std::string text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
  text += fmt::format("  {}/{}  {:3d}%", done, total, static_cast<int>(std::floor(share * 100)));
  if (done == 0 || seconds <= 0) return text + "  -- images/s";
  const double rate = static_cast<double>(done) / seconds;
  text += fmt::format("  {:.1f} images/s", rate);
  if (done < total) {
    const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - done) / rate));
    text += fmt::format("  {}:{:02d} left", left / 60, static_cast<int>(left % 60));
  }
  return text;
}

void progress_bar::update(std::size_t done, std::size_t total) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock::now();
  // After clear() shown_ is false, so the next update draws at once.
  if (done < total && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  text_ = progress_text(done, total, std::chrono::duration<double>(now - start_).count());
  last_draw_ = now;
  draw();
}

void progress_bar::write_line(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Back to the start of the bar's line and clear it, the log line, then
  // the bar again below it.
  if (shown_) std::fputs("\r\033[K", out_);
  std::fprintf(out_, "%.*s\n", static_cast<int>(line.size()), line.data());
  shown_ = false;
  // Empty after clear(), so later log lines don't bring the bar back.
  if (!text_.empty()) draw();
  std::fflush(out_);
}

void progress_bar::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) std::fputs("\r\033[K", out_);
  shown_ = false;
  text_.clear();
  std::fflush(out_);
}

void progress_bar::draw() {
  std::fprintf(out_, "\r\033[K%s", text_.c_str());
  std::fflush(out_);
  shown_ = true;
}

}  // namespace odp::host
