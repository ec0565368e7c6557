/*
 * Gives typed access to named options that hold nothing, a whole number, a real number or a text,
 * and prints them in Python's style. The readers fetch the value through get(), which throws for
 * an unknown name, and then look at the kind it holds. whole(), number() and text() end in
 * wrong_kind() for a kind they do not take, while switch_on() and equals_number() answer false.
 */
#include <od_pred/option_value.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {
namespace {

std::string kind_of(const option_value& v) {
  // The case numbers are positions in the variant, here and in to_repr, so reordering its
  // alternatives would mislabel values.
  switch (v.index()) {
    case 0: return "nothing";
    case 1: return "a whole number";
    case 2: return "a real number";
    default: return "a text";
  }
}

// Python's repr of a float: shortest round trip, always with a point or exponent.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Keeps a real number apart from a whole one: 3 becomes 3.0, while 0.1 and 1e+30 stay as they
  // are. nan and inf have returned above, as they would gain a ".0" as well.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Python-like printed form: None, 3, 0.1, 'text'.
std::string to_repr(const option_value& v) {
  switch (v.index()) {
    case 0: return "None";
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return float_repr(std::get<double>(v));
    default: return fmt::format("'{}'", std::get<std::string>(v));
  }
}

[[noreturn]] void wrong_kind(const std::string& name, const option_value& v, const char* wanted) {
  throw std::invalid_argument(fmt::format("option {} must be {}, but holds {} ({})", name, wanted,
                                          kind_of(v), to_repr(v)));
}

}  // namespace

std::string option_text(const option_value& v) {
  // A text comes out bare, without the quotes that to_repr puts around it.
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return to_repr(v);
}

const option_value& options_record::get(const std::string& name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) throw std::out_of_range(fmt::format("no option named {}", name));
  return it->second;
}

std::int64_t options_record::whole(const std::string& name) const {
  const option_value& v = get(name);
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) {
    // 640.0 is taken as 640, while 0.5 falls through to wrong_kind. The bound stays just below
    // 2^63 (about 9.223e18), beyond which the cast to int64 would be undefined.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<std::int64_t>(*d);
  }
  wrong_kind(name, v, "a whole number");
}

int options_record::whole_int(const std::string& name) const {
  const std::int64_t v = whole(name);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::invalid_argument(fmt::format("option {} must be a whole number from {} to {}, got {}",
                                            name, std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max(), v));
  return static_cast<int>(v);
}

double options_record::number(const std::string& name) const {
  const option_value& v = get(name);
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v)) return *d;
  wrong_kind(name, v, "a number");
}

std::optional<std::string> options_record::text(const std::string& name) const {
  const option_value& v = get(name);
  // Holding nothing is a valid answer here, whereas whole() and number() throw for it.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(name, v, "a text");
}

bool options_record::switch_on(const std::string& name) const {
  const option_value& v = get(name);
  auto s = std::get_if<std::string>(&v);
  // Only the exact text True counts: the text true and the number 1 both read as off.
  return s && *s == "True";
}

bool options_record::equals_number(const std::string& name, double n) const {
  const option_value& v = get(name);
  // Compared as doubles, so a stored 1 and a stored 1.0 both equal 1.
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i) == n;
  if (auto d = std::get_if<double>(&v)) return *d == n;
  return false;
}

std::string options_record::to_string() const {
  std::string out = "Namespace(";
  bool first = true;
  for (const auto& [name, value] : fields_) {
    out += fmt::format("{}{}={}", first ? "" : ", ", name, to_repr(value));
    first = false;
  }
  return out + ")";
}

}  // namespace odp
