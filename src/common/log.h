#pragma once
// The process-wide leveled logger. Library code only writes through it; the
// host decides where messages go (set_sink) and from which level on
// (set_level). Without a sink nothing is written and enabled() is false, so
// costly messages are never built.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace odp::log {

enum class level { debug = 10, info = 20, error = 40 };

using sink = std::function<void(level, std::string_view)>;

void set_sink(sink s);
void set_level(level l);
level current_level();
bool enabled(level l);
void write(level l, std::string_view message);

// Parses "debug", "info" or "error"; throws std::invalid_argument otherwise.
level parse_level(std::string_view name);
std::string_view level_name(level l);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
  if (enabled(level::debug)) write(level::debug, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
  if (enabled(level::info)) write(level::info, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... args) {
  if (enabled(level::error)) write(level::error, fmt::format(f, std::forward<A>(args)...));
}

// For messages that are costly to build (table dumps): make() runs only
// when the level is on.
template <class Make>
void debug_lazy(Make&& make) {
  if (enabled(level::debug)) write(level::debug, make());
}

}  // namespace odp::log
