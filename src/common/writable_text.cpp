/*
 * Decides whether text can go into line-based, JSON or XML output, and renders doubtful text
 * readable. One strict UTF-8 decoder drives the checks and the log escaping, whose scans advance
 * by the length it returns and take 0 as malformed; quoted_for_message looks at single bytes only.
 */
#include "common/writable_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace odp {
namespace {

// Decodes the UTF-8 sequence at `text[pos]`; returns its length and sets
// `code`, or returns 0 for a byte sequence that is not well-formed.
std::size_t decode(std::string_view text, std::size_t pos, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len;
  std::uint32_t min;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length, which exposes overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused at the end.
    len = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused before its missing bytes are read.
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (byte(pos + i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::optional<std::string> unwritable_text_problem(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t code = 0;
    const std::size_t len = decode(text, pos, code);
    if (len == 0) return fmt::format("is not valid UTF-8 (byte {})", pos);
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
      return fmt::format("holds the control character U+{:04X} (byte {})", code, pos);
    if (code == 0xFFFE || code == 0xFFFF)
      return fmt::format("holds U+{:04X}, which XML does not allow (byte {})", code, pos);
    pos += len;
  }
  return std::nullopt;
}

std::optional<std::string> unusable_name_problem(std::string_view name, bool utf8_needed) {
  for (std::size_t pos = 0; pos < name.size(); ++pos) {
    const auto c = static_cast<unsigned char>(name[pos]);
    // Testing bytes is enough here, since every byte of a multi-byte UTF-8 sequence is 0x80 or
    // above. U+0080..U+009F therefore pass, unlike in unwritable_text_problem.
    if (c < 0x20 || c == 0x7F)
      return fmt::format("its name holds the control character \\x{:02x} (byte {}), which a "
                         "report line cannot hold",
                         c, pos);
  }
  if (utf8_needed)
    for (std::size_t pos = 0; pos < name.size();) {
      std::uint32_t code = 0;
      const std::size_t len = decode(name, pos, code);
      if (len == 0)
        return fmt::format("its name is not valid UTF-8 (byte {}), which the JSON and XML "
                           "exports cannot hold",
                           pos);
      pos += len;
    }
  return std::nullopt;
}

std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t code = 0;
    const std::size_t len = decode(text, pos, code);
    const bool shown = len != 0 && code >= 0x20 && (code < 0x7F || code > 0x9F);
    // A malformed byte is consumed alone, so decoding picks up again at the very next byte and
    // valid text after it is kept.
    const std::size_t bytes = len == 0 ? 1 : len;
    // A control character can take two bytes, and each is escaped: U+0085 comes out as \xc2\x85.
    for (std::size_t i = pos; i < pos + bytes; ++i) {
      if (shown)
        out += text[i];
      else
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    }
    pos += bytes;
  }
  return out;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, as \x5c, so a \x in the result always marks an escaped byte
    // and never text that merely looked like one.
    if (c < 0x20 || c >= 0x7F || c == '\\')
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  return out + "'";
}

}  // namespace odp
