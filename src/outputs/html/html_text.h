#pragma once
// Text made safe for the HTML report: escaping for element text and
// attribute values, percent-encoding for relative links, and CSS colours
// from the model's blue, green, red colours.
#include <string>
#include <string_view>

#include <od_pred/image.h>

namespace odp {

// `text` with &, <, >, " and ' replaced by character references, so that it
// can stand as element text or as a quoted attribute value.
std::string html_escape(std::string_view text);

// A relative path with every byte percent-encoded except the unreserved
// characters (A-Z a-z 0-9 - . _ ~) and the separator '/': "x y.jpg" gives
// "x%20y.jpg", "a&b.jpg" gives "a%26b.jpg", "<b>.jpg" gives "%3Cb%3E.jpg".
std::string url_path_escape(std::string_view path);

// "#rrggbb" for a colour given as blue, green, red; values are clamped to
// 0..255.
std::string css_color(const bgr_color& bgr);

}  // namespace odp
