// Escaping and colours of the HTML report.
#include "outputs/html/html_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace odp {

// Builds report text in one pass over the input, so an ampersand that html_escape has just written
// is not escaped a second time.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_path_escape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // A plain char may be signed, so a UTF-8 byte such as 0xC3 could be negative; as unsigned it
    // formats as %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string css_color(const bgr_color& bgr) {
  const auto channel = [](int v) { return std::clamp(v, 0, 255); };
  // Index 2 holds red, so {255, 0, 10} gives #0a00ff; the clamp keeps each channel to two hex
  // digits.
  return fmt::format("#{:02x}{:02x}{:02x}", channel(bgr[2]), channel(bgr[1]), channel(bgr[0]));
}

}  // namespace odp
