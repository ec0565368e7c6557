// Limits from the environment.
#include <od_pred/limit_value.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

std::uint64_t limit_value(const char* variable, const std::optional<std::string>& value,
                          std::uint64_t fallback) {
  // An empty value counts as unset. The fallback is returned as it is, without the checks below.
  if (!value || value->empty()) return fallback;
  auto bad = [&] {
    return std::invalid_argument(fmt::format(
        "environment variable {}='{}' is not a whole number above 0", variable, *value));
  };
  std::uint64_t n = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : *value) {
    // Signs, spaces and points are refused too: '+5' and '1.0' both throw.
    if (c < '0' || c > '9') throw bad();
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, so that n * 10 + digit cannot wrap. For a maximum of 255,
    // n = 25 would accept the digit 5, as (255 - 5) / 10 = 25, and refuse 6, as 249 / 10 = 24.
    if (n > (max - digit) / 10) throw bad();
    n = n * 10 + digit;
  }
  if (n == 0) throw bad();
  return n;
}

std::uint64_t limit_from_environment(const char* variable, std::uint64_t fallback) {
  const char* v = std::getenv(variable);
  return limit_value(variable, v ? std::optional<std::string>(v) : std::nullopt, fallback);
}

}  // namespace odp
