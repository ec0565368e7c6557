#pragma once
// Stopping a folder run from outside, as a host's handler of SIGTERM and
// SIGINT does: the run ends after the image each worker is on, its records
// released so far written, the reports flushed and closed, and the summary
// saying it ended early and why. A later --resume goes on from there.
#include <stdexcept>
#include <string>

namespace odp {

// Asks every folder run of the process to stop, naming the signal that
// asked (or any other positive number). Safe to call from a signal handler.
void request_run_stop(int signal) noexcept;

// The signal of the pending stop request, or 0.
int run_stop_signal() noexcept;

// Withdraws a stop request (for a host that runs again after a stop).
void clear_run_stop() noexcept;

// The error that ends a run asked to stop: "the run was stopped by SIGTERM
// (signal 15)"; signal() gives the number.
class run_stopped : public std::runtime_error {
 public:
  explicit run_stopped(int signal);
  int signal() const noexcept { return signal_; }

 private:
  int signal_;
};

// Throws run_stopped when a stop is pending; the runs call it between images.
void throw_if_run_stopped();

// The handlers of SIGTERM and SIGINT that request_run_stop, for command-line
// hosts; each handler is taken back after its first signal, so a second one
// ends the process at once. A signal that the process was started ignoring
// stays ignored.
void install_run_stop_handlers();

}  // namespace odp
