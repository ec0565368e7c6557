#pragma once
// The detector's command-line style options: their table, the parser that
// turns a list of argument texts into the options record, and the usage and
// help texts.
#include <string>
#include <vector>

#include <od_pred/option_value.h>
#include <od_pred/usage_error.h>

namespace odp {

enum class option_type { whole, real, text };

struct option_def {
  std::string flag;       // "--gpu"
  std::string dest;       // "gpu_id"
  option_type type;
  option_value default_value;
  std::string help;       // empty: no help text
};

// Every option, in declaration order (the order of the usage text).
const std::vector<option_def>& option_table();

// The four switches (save_img, save_mark, save_label, gray_image): texts
// that are on only when exactly "True".
bool is_switch(const option_def& o);

// One warning per switch of `record` whose value reads like yes ("true",
// "1", "yes", "on" in any case) but is not exactly "True", so stays off.
// The values themselves are left as they are.
std::vector<std::string> switch_value_warnings(const options_record& record);

// The record every parse starts from: each destination with its default.
options_record default_options();

// Parses exactly `args` (no program name). Long options only, each with one
// value as "--name value" or "--name=value", in any order; a later
// occurrence replaces an earlier one; absent options keep their defaults.
// Throws usage_error or help_requested; never returns a partial record.
options_record parse_options(const std::vector<std::string>& args,
                             const std::string& prog = "od_pred");

std::string usage_text(const std::string& prog = "od_pred");
std::string help_text(const std::string& prog = "od_pred");

}  // namespace odp
