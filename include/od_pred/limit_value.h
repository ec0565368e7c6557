#pragma once
// A limit set by the host through an environment variable.
#include <cstdint>
#include <optional>
#include <string>

namespace odp {

// The value of a limit variable: `value` absent or empty gives `fallback`;
// otherwise it must be a whole number above 0 written in decimal digits
// only. Anything else is a std::invalid_argument naming the variable and the
// value.
std::uint64_t limit_value(const char* variable, const std::optional<std::string>& value,
                          std::uint64_t fallback);

// limit_value of the variable `variable` in the process environment.
std::uint64_t limit_from_environment(const char* variable, std::uint64_t fallback);

}  // namespace odp
