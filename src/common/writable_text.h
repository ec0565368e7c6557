#pragma once
// Texts that go into the label XML and the report files: class names must
// be well-formed UTF-8 made of characters that XML 1.0 allows and that do
// not break a line of text.
#include <optional>
#include <string>
#include <string_view>

namespace odp {

// Why `text` cannot be written as a class name, or nothing when it can.
// Refused: bytes that are not well-formed UTF-8 (overlong forms and
// surrogates included), control characters (U+0000..U+001F, U+007F..U+009F;
// NUL, tab, line breaks and ESC among them) and U+FFFE, U+FFFF.
std::optional<std::string> unwritable_text_problem(std::string_view text);

// Why an image file named `name` cannot be predicted, or nothing when it
// can: a report line cannot hold a control character (bytes 0x00..0x1F and
// 0x7F: line breaks, tab, ESC, ...), and with `utf8_needed` (an export that
// writes JSON or XML is on) the name must be well-formed UTF-8.
std::optional<std::string> unusable_name_problem(std::string_view name, bool utf8_needed);

// `text` with every byte of a control character (U+0000..U+001F,
// U+007F..U+009F) and every byte that is not part of well-formed UTF-8
// shown as \xNN, for log lines and the reports' text: the result is
// well-formed UTF-8 on one line. Other text comes back unchanged.
std::string escaped_for_log(std::string_view text);

// `text` in single quotes for an error message, every byte outside
// printable ASCII shown as \xNN, so that the message itself stays readable.
std::string quoted_for_message(std::string_view text);

}  // namespace odp
