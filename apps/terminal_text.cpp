#include "terminal_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace odp::host {
namespace {

// One character of a text: where its bytes start and the columns it takes.
struct glyph {
  std::size_t offset;
  std::size_t width;
};

bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B ||
         c == 0x200D;
}

// The characters of `text`; a byte that does not start a well-formed UTF-8
// sequence is a character of its own, one column wide.
std::vector<glyph> glyphs(std::string_view text) {
  std::vector<glyph> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      ok = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!ok) {
      out.push_back({i, 1});
      ++i;
      continue;
    }
    out.push_back({i, combining(c) ? 0u : wide(c) ? 2u : 1u});
    i += n;
  }
  return out;
}

// `line` with every run of spaces longer than `cap` cut to `cap`.
std::string cap_space_runs(std::string_view line, std::size_t cap) {
  std::string out;
  std::size_t run = 0;
  for (const char c : line) {
    run = c == ' ' ? run + 1 : 0;
    if (run <= cap) out += c;
  }
  return out;
}

std::size_t longest_space_run(std::string_view line) {
  std::size_t longest = 0, run = 0;
  for (const char c : line) {
    run = c == ' ' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// `line` with its runs of spaces shortened until it fits `columns` or every
// run is one space.
std::string squeezed(std::string_view line, std::size_t columns) {
  std::string out(line);
  for (std::size_t cap = longest_space_run(line); cap > 1 && display_width(out) > columns;)
    out = cap_space_runs(line, --cap);
  return out;
}

// The first `columns` columns of `g` (characters of `text`) from `from`.
std::size_t end_within(const std::vector<glyph>& g, std::size_t from, std::size_t columns) {
  std::size_t used = 0, k = from;
  while (k < g.size() && used + g[k].width <= columns) used += g[k++].width;
  return k;
}

std::string stamp(std::chrono::system_clock::time_point now, bool with_date) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, with_date ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
  if (!with_date) return buf;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

// Terminals narrower than this show the time without the date; narrower
// than level_columns, info lines also without their level name.
constexpr std::size_t date_columns = 80;
constexpr std::size_t level_columns = 60;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::size_t terminal_columns(int fd) {
  struct winsize ws {};
  if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (const glyph& g : glyphs(text)) w += g.width;
  return w;
}

std::string fit_to_width(std::string_view line, std::size_t columns) {
  if (columns == 0 || display_width(line) <= columns) return std::string(line);
  std::string out = squeezed(line, columns);
  if (display_width(out) <= columns) return out;
  const std::vector<glyph> g = glyphs(out);
  constexpr std::string_view dots = "...";
  if (columns <= dots.size()) {
    const std::size_t end = end_within(g, 0, columns);
    return out.substr(0, end < g.size() ? g[end].offset : out.size());
  }
  // Two thirds of the room for the start, the rest for the end.
  const std::size_t room = columns - dots.size();
  const std::size_t tail_room = room / 3;
  const std::size_t head_end = end_within(g, 0, room - tail_room);
  std::size_t tail_start = g.size(), tail_used = 0;
  while (tail_start > head_end && tail_used + g[tail_start - 1].width <= tail_room)
    tail_used += g[--tail_start].width;
  const std::size_t head_bytes = head_end < g.size() ? g[head_end].offset : out.size();
  const std::size_t tail_bytes = tail_start < g.size() ? g[tail_start].offset : out.size();
  return out.substr(0, head_bytes) + std::string(dots) + out.substr(tail_bytes);
}

std::string log_line(log::level l, std::string_view message, std::size_t columns,
                     std::chrono::system_clock::time_point now) {
  const std::string level = upper(log::level_name(l));
  const std::size_t first_end = std::min(message.find('\n'), message.size());
  const std::string_view first = message.substr(0, first_end);
  // One form for every line of a terminal's width, so the lines stay aligned.
  const bool narrow = columns > 0 && columns < date_columns;
  std::string line = fmt::format("{} {} {}", stamp(now, !narrow), level, first);
  if (narrow && columns < level_columns && l == log::level::info)
    line = fmt::format("{} {}", stamp(now, false), first);
  std::string out = fit_to_width(line, columns);
  // Further lines of the message (table dumps), each fitted on its own.
  for (std::size_t start = first_end; start < message.size();) {
    const std::size_t end = std::min(message.find('\n', start + 1), message.size());
    out += "\n" + fit_to_width(message.substr(start + 1, end - start - 1), columns);
    start = end;
  }
  return out;
}

}  // namespace odp::host
