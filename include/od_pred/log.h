#pragma once
// The process-wide leveled logger. Library code only writes through it; the
// host decides where messages go (set_sink) and from which level on
// (set_level, or a query of its own through set_enabled_query). Without a
// sink nothing is written and enabled() is false, so costly messages are
// never built.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace odp::log {

enum class level { debug = 10, info = 20, warning = 30, error = 40 };

using sink = std::function<void(level, std::string_view)>;
// Answers whether a level is on, for hosts whose own logger decides that.
using enabled_query = std::function<bool(level)>;

// The sink is called without the logger's lock, from whichever thread logs:
// during a parallel folder run from several threads at once, so it must be
// safe to call concurrently.
void set_sink(sink s);
void set_level(level l);
// While a query is installed it replaces the set_level threshold in
// enabled() and write(); an empty query restores the threshold. The query
// is called without the logger's lock held, so it may take locks of its own.
void set_enabled_query(enabled_query q);
level current_level();
bool enabled(level l);
void write(level l, std::string_view message);

// Parses "debug", "info", "warning" or "error"; throws std::invalid_argument
// otherwise.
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
void warning(fmt::format_string<A...> f, A&&... args) {
  if (enabled(level::warning)) write(level::warning, fmt::format(f, std::forward<A>(args)...));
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
