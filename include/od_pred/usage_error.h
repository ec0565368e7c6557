#pragma once
// The two ways an argument list can end construction early: usage_error for
// a rejected list (the one-line problem and the usage text) and
// help_requested for -h/--help (the full help). Hosts print them and end
// with status().
#include <stdexcept>
#include <string>
#include <utility>

namespace odp {

// A rejected argument list. what() is the one-line problem, usage() the
// usage text; hosts end with status() (2).
class usage_error : public std::runtime_error {
 public:
  usage_error(const std::string& message, std::string usage)
      : std::runtime_error(message), usage_(std::move(usage)) {}
  const std::string& usage() const { return usage_; }
  int status() const { return 2; }

 private:
  std::string usage_;
};

// -h or --help was given: text() is the full help; hosts print it and end
// normally.
class help_requested : public std::runtime_error {
 public:
  explicit help_requested(std::string text)
      : std::runtime_error("help requested"), text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  int status() const { return 0; }

 private:
  std::string text_;
};

}  // namespace odp
