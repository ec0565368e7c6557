/*
 * Keeps one process-wide sink, threshold and optional query behind a single mutex, and passes a
 * message to the sink when its level is on. enabled() and write() copy what they need under the
 * lock and run the callbacks after releasing it, so a callback may change these settings without
 * deadlock. Several threads can therefore be inside the sink at once, and a sink just replaced may
 * still receive a message.
 */
#include <od_pred/log.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace odp::log {
namespace {

struct state {
  std::mutex mutex;
  sink out;
  level threshold = level::info;
  std::shared_ptr<const enabled_query> query;  // null: the threshold decides
};

// Built on first use, so logging from another file's static initialiser finds it ready.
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

void set_enabled_query(enabled_query q) {
  // An empty function is stored as null, which hands the decision back to the threshold. Shared
  // ownership keeps a query alive for a thread still calling it after it was replaced.
  auto shared = q ? std::make_shared<const enabled_query>(std::move(q)) : nullptr;
  std::lock_guard<std::mutex> lock(global().mutex);
  global().query = std::move(shared);
}

bool enabled(level l) {
  std::shared_ptr<const enabled_query> query;
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    if (!global().out) return false;
    if (!global().query) return static_cast<int>(l) >= static_cast<int>(global().threshold);
    query = global().query;
  }
  return (*query)(l);
}

void write(level l, std::string_view message) {
  sink out;
  std::shared_ptr<const enabled_query> query;
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    if (!global().out) return;
    query = global().query;
    // The threshold counts only without a query; a query alone decides, even for levels below the
    // threshold.
    if (!query && static_cast<int>(l) < static_cast<int>(global().threshold)) return;
    out = global().out;
  }
  if (query && !(*query)(l)) return;
  out(l, message);
}

level parse_level(std::string_view name) {
  if (name == "debug") return level::debug;
  if (name == "info") return level::info;
  if (name == "warning") return level::warning;
  if (name == "error") return level::error;
  throw std::invalid_argument(
      fmt::format("unknown log level '{}' (expected debug, info, warning or error)", name));
}

std::string_view level_name(level l) {
  switch (l) {
    case level::debug: return "debug";
    case level::info: return "info";
    case level::warning: return "warning";
    case level::error: return "error";
  }
  return "info";
}

}  // namespace odp::log
