#include "common/log.h"

#include <mutex>
#include <stdexcept>

namespace odp::log {
namespace {

struct state {
  std::mutex mutex;
  sink out;
  level threshold = level::info;
};

state& global() {
  static state s;
  return s;
}

}  // namespace

void set_sink(sink s) {
  std::lock_guard<std::mutex> lock(global().mutex);
  global().out = std::move(s);
}

void set_level(level l) {
  std::lock_guard<std::mutex> lock(global().mutex);
  global().threshold = l;
}

level current_level() {
  std::lock_guard<std::mutex> lock(global().mutex);
  return global().threshold;
}

bool enabled(level l) {
  std::lock_guard<std::mutex> lock(global().mutex);
  return global().out && static_cast<int>(l) >= static_cast<int>(global().threshold);
}

void write(level l, std::string_view message) {
  sink out;
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    if (!global().out || static_cast<int>(l) < static_cast<int>(global().threshold)) return;
    out = global().out;
  }
  out(l, message);
}

level parse_level(std::string_view name) {
  if (name == "debug") return level::debug;
  if (name == "info") return level::info;
  if (name == "error") return level::error;
  throw std::invalid_argument(
      fmt::format("unknown log level '{}' (expected debug, info or error)", name));
}

std::string_view level_name(level l) {
  switch (l) {
    case level::debug: return "debug";
    case level::info: return "info";
    case level::error: return "error";
  }
  return "info";
}

}  // namespace odp::log
