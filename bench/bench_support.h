#pragma once
// What the command-line benchmarks share: the main() wrapper that turns an
// error into one line on standard error, reading an option's value, and
// opening an output file.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/os.h>

namespace odp::bench {

// Runs `run` on the arguments after the program name and returns its status;
// an exception prints "NAME: error: WHAT" and returns 1.
template <class Run>
int run_main(const char* name, int argc, char** argv, Run run) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", name, e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "%s: error: unexpected failure\n", name);
    return 1;
  }
}

// The value after the option at args[i], moving i onto it; an option given
// last, without its value, is an error naming it.
inline std::string next_argument(const std::vector<std::string>& args, std::size_t& i) {
  if (i + 1 >= args.size()) throw std::invalid_argument(fmt::format("option {} needs a value", args[i]));
  return args[++i];
}

// The file opened for writing; a failure names the file.
inline fmt::ostream open_output(const std::string& path) {
  try {
    return fmt::output_file(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("output file '{}' cannot be written: {}", path, e.what()));
  }
}

// The process's peak resident set in kB (VmHWM of /proc/self/status), -1
// when the system does not report it.
inline long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace odp::bench
