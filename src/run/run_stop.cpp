// Stop requests for folder runs.
#include <od_pred/host/run_stop.h>

#include <signal.h>
#include <string.h>

#include <atomic>

#include <fmt/format.h>

namespace odp {

namespace {

// Holds the number of the pending stop signal, with 0 meaning that none is pending; that is why no
// request may store 0.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

void on_stop_signal(int signal) { request_run_stop(signal); }

std::string signal_text(int signal) {
  // The name is null for a number the C library has no abbreviation for; 15 gives "SIGTERM (signal
  // 15)".
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? fmt::format("SIG{} (signal {})", abbrev, signal)
                : fmt::format("signal {}", signal);
}

}  // namespace

// A number of zero or less is stored as 1, so the request still counts as a stop. A later request
// overwrites an earlier one.
void request_run_stop(int signal) noexcept { stop_signal.store(signal > 0 ? signal : 1); }

int run_stop_signal() noexcept { return stop_signal.load(); }

void clear_run_stop() noexcept { stop_signal.store(0); }

run_stopped::run_stopped(int signal)
    : std::runtime_error("the run was stopped by " + signal_text(signal)), signal_(signal) {}

void throw_if_run_stopped() {
  if (const int signal = run_stop_signal()) throw run_stopped(signal);
}

void install_run_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action once the handler has been entered, so a second signal
  // of the same kind ends a process that is slow to stop.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : {SIGTERM, SIGINT}) {
    // A signal the process was started ignoring (a background job of a
    // shell, nohup) stays ignored.
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace odp
