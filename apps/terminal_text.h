#pragma once
// What the command-line tool prints to a terminal, fitted to its width:
// a line that would wrap (and, below a progress bar, leave copies of the
// bar behind) is shortened instead. Only the terminal's copy changes; where
// standard error is a file or a pipe, lines are written whole.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <od_pred/log.h>

namespace odp::host {

// Columns of the terminal on `fd`; 0 when `fd` is no terminal or the
// terminal does not tell its width.
std::size_t terminal_columns(int fd);

// Columns `text` takes on a terminal: one per UTF-8 character, two for the
// wide East Asian ones and emoji, none for combining marks; a byte that is
// not UTF-8 counts one.
std::size_t display_width(std::string_view text);

// `line` within `columns` (0: no limit). A line that fits is unchanged.
// Otherwise the runs of spaces (the padding of aligned fields) are
// shortened, the longest first, down to one space; a line still too long
// keeps its start and its end with "..." for the middle.
std::string fit_to_width(std::string_view line, std::size_t columns);

// A log line as the tool writes it: "2024-01-02 03:04:05,678 INFO message".
// With a limit of `columns` (0: none): below 80 columns the time has no date
// and milliseconds ("03:04:05 INFO message"), below 60 an info line has no
// level name ("03:04:05 message"); then the line is fitted (fit_to_width).
// A message of several lines has the prefix on its first line, and each
// line fitted.
// `now` is the time the line shows, in local time.
std::string log_line(log::level l, std::string_view message, std::size_t columns,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace odp::host
