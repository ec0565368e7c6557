#pragma once
// The detector's command-line style options: their table, the parser that
// turns a list of argument texts into the options record, and the usage and
// help texts.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/option_value.h"

namespace odp {

enum class option_type { whole, real, text };

struct option_spec {
  std::string flag;       // "--gpu"
  std::string dest;       // "gpu_id"
  option_type type;
  option_value default_value;
  std::string help;       // empty: no help text
};

// Every option, in declaration order (the order of the usage text).
const std::vector<option_spec>& option_table();

// The record every parse starts from: each destination with its default.
options_record default_options();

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

// Parses exactly `args` (no program name). Long options only, each with one
// value as "--name value" or "--name=value", in any order; a later
// occurrence replaces an earlier one; absent options keep their defaults.
// Throws usage_error or help_requested; never returns a partial record.
options_record parse_options(const std::vector<std::string>& args,
                             const std::string& prog = "od_pred");

std::string usage_text(const std::string& prog = "od_pred");
std::string help_text(const std::string& prog = "od_pred");

}  // namespace odp
