// Image limits from the environment.
#include <od_pred/image_limits.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

// Turns environment text into the byte and pixel limits for images. image_limits_from_environment
// reads both variables and hands each to limit_value, which gives the fallback for an unset or
// empty variable and throws std::invalid_argument for zero, an overflow or a character other than
// a decimal digit.
std::uint64_t limit_value(const char* variable, const std::optional<std::string>& value,
                          std::uint64_t fallback) {
  if (!value || value->empty()) return fallback;
  auto bad = [&] {
    return std::invalid_argument(fmt::format(
        "environment variable {}='{}' is not a whole number above 0", variable, *value));
  };
  std::uint64_t n = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : *value) {
    if (c < '0' || c > '9') throw bad();
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: with digit 6,
    // (max - 6) / 10 is 1844674407370955160, so n = 1844674407370955161 is refused.
    if (n > (max - digit) / 10) throw bad();
    n = n * 10 + digit;
  }
  if (n == 0) throw bad();
  return n;
}

image_limits image_limits_from_environment() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  image_limits limits;
  limits.max_bytes =
      limit_value(max_image_bytes_variable, env(max_image_bytes_variable), default_max_image_bytes);
  limits.max_pixels = limit_value(max_image_pixels_variable, env(max_image_pixels_variable),
                                  default_max_image_pixels);
  return limits;
}

}  // namespace odp
