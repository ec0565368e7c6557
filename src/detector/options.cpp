/*
 * Turns command-line words into an options_record and writes the usage and help texts, all driven
 * by one constant table of options. Parsing starts from the table's defaults, converts each given
 * value to its option's declared type, checks ranges on the finished record and only then reports
 * words it did not know. Bad input leaves as a usage_error that carries the usage text, and a help
 * request leaves as its own exception, so a record is returned only when parsing succeeds.
 * Switches are plain text options, and near misses in their values are reported separately as
 * warnings.
 */
#include <od_pred/options.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "pipeline/resize.h"

namespace odp {
namespace {

constexpr const char* description = "Test a Fast R-CNN network";
constexpr std::size_t help_column = 24;  // where help texts start
constexpr std::size_t line_width = 80;

// Built from the field name, not the flag, so --gpu is shown as "--gpu GPU_ID". The unsigned char
// parameter matters because toupper is undefined for negative char values.
std::string metavar(const option_def& o) {
  std::string m = o.dest;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  // Blank text must leave here, because substr with npos as its start would throw.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// The whole trimmed text must match, since strtoll alone would read "12abc" as 12. Base 10 keeps
// "010" at ten, and a number beyond 64 bits is refused like any other bad text.
std::optional<std::int64_t> to_whole(const std::string& text) {
  static const std::regex pattern("[+-]?[0-9]+");
  std::string t = trim(text);
  if (!std::regex_match(t, pattern)) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> to_real(const std::string& text) {
  std::string t = trim(text);
  // strtod also reads hexadecimal floats; a real-number option does not.
  if (t.empty() || t.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so "0.5s" ends early and is refused.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// A text that the parser takes for an option rather than for a value: it
// starts with '-' and is not a negative number.
bool looks_like_option(const std::string& arg) {
  // "-5" and "-.5" count as values, but "-1e-3" matches neither form and is taken for an option.
  // Such a value has to be given as --conf_thresh=-1e-3, which does not pass through this test.
  static const std::regex negative_number("-[0-9]+|-[0-9]*\\.[0-9]+");
  return arg.size() > 1 && arg[0] == '-' && !std::regex_match(arg, negative_number);
}

// Flags must match exactly, with no abbreviations. The pointer refers to the static table, so it
// stays valid after the call.
const option_def* find_option(const std::string& flag) {
  for (const auto& o : option_table())
    if (o.flag == flag) return &o;
  return nullptr;
}

option_value convert(const option_def& o, const std::string& text, const std::string& prog) {
  switch (o.type) {
    case option_type::whole:
      if (auto v = to_whole(text)) return *v;
      throw usage_error(fmt::format("argument {}: invalid int value: '{}'", o.flag, text),
                        usage_text(prog));
    case option_type::real:
      if (auto v = to_real(text)) return *v;
      throw usage_error(fmt::format("argument {}: invalid float value: '{}'", o.flag, text),
                        usage_text(prog));
    case option_type::text:
      break;
  }
  // Text is kept exactly as given, surrounding blanks included.
  return text;
}

// Appends `word` to the wrapped lines, starting a new line indented by
// `indent` when the current one would pass the line width.
void wrap_append(std::vector<std::string>& lines, const std::string& word, std::size_t indent) {
  // Needs at least one line in `lines`. A 70-character line takes a 9-character word (70 + 1 + 9 =
  // 80) but wraps before a 10-character one. The second condition keeps a word on a line that
  // holds no more than the indent, so a word too long for the width is placed there whole.
  if (lines.back().size() + 1 + word.size() > line_width && lines.back().size() > indent)
    lines.push_back(std::string(indent, ' ') + word);
  else
    lines.back() += " " + word;
}


bool reads_like_yes(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  text = trim(text);
  return text == "true" || text == "1" || text == "yes" || text == "on";
}

// Values that no image size can come from: the whole numbers the detector
// reads as int (sizes, counts, pixels, the card number) must fit one, and a
// resize side must fit a resized image. The region of interest is read in
// 64 bits and cut back to the image, the other whole numbers are compared.
void check_ranges(const options_record& record, const std::string& prog) {
  // Listed by field name, so a new option that is read as int needs an entry here to be checked.
  static const std::set<std::string> read_as_int{"gpu_id",        "resize_w",   "resize_h",
                                                 "splits_num",    "splits_kernel",
                                                 "splits_pad",    "bbox_pred_margin"};
  for (const auto& o : option_table()) {
    if (!read_as_int.count(o.dest)) continue;
    const std::int64_t v = record.whole(o.dest);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      throw usage_error(fmt::format("argument {}: {} is out of range ({} to {})", o.flag, v,
                                    std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::max()),
                        usage_text(prog));
    // Only the upper side is limited here, so the default of -1 passes.
    if ((o.dest == "resize_w" || o.dest == "resize_h") && v > resize_max_side)
      throw usage_error(fmt::format("argument {}: {} is larger than the largest resized side {}",
                                    o.flag, v, resize_max_side),
                        usage_text(prog));
  }
}

}  // namespace

// Switches share the text type with paths, so only their names tell them apart. A new switch must
// be added here and to the closing note of help_text, which names them by hand.
bool is_switch(const option_def& o) {
  return o.dest == "save_img" || o.dest == "save_mark" || o.dest == "save_label" ||
         o.dest == "gray_image";
}

std::vector<std::string> switch_value_warnings(const options_record& record) {
  std::vector<std::string> out;
  for (const auto& o : option_table()) {
    if (!is_switch(o) || !record.has(o.dest)) continue;
    const auto* text = std::get_if<std::string>(&record.get(o.dest));
    // "yes" or " True " earns a warning because it reads as a yes without being the exact text;
    // "False" and other words pass silently.
    if (!text || *text == "True" || !reads_like_yes(*text)) continue;
    out.push_back(fmt::format(
        "{} {}: only the exact text True turns a switch on; {} stays off", o.flag, *text, o.flag));
  }
  return out;
}

// Table order is also the order of the usage and help texts. std::monostate means no default:
// parse_options leaves such a field that way when its flag is absent, including those marked
// [Required]. Whole defaults are spelled std::int64_t to hold the same type that convert produces.
const std::vector<option_def>& option_table() {
  using t = option_type;
  static const std::vector<option_def> table = {
      {"--force_cpu", "force_cpu", t::whole, std::int64_t{0}, "force to use CPU instead of GPU"},
      {"--gpu", "gpu_id", t::whole, std::int64_t{0}, "GPU id to use [0]"},
      {"--def", "prototxt", t::text, std::monostate{}, "[Required] prototxt file defining the network"},
      {"--net", "caffemodel", t::text, std::monostate{}, "[Required] model to test"},
      {"--cfg", "cfg_file", t::text, std::monostate{}, "optional config file"},
      {"--img_dir", "img_dir", t::text, std::monostate{}, ""},
      {"--pred_dir", "pred_dir", t::text, std::monostate{}, "pred result dir"},
      {"--save_img", "save_img", t::text, std::string("False"), "if save pred result images?"},
      {"--save_mark", "save_mark", t::text, std::string("False"), "draw cut and split lines"},
      {"--save_label", "save_label", t::text, std::string("False"), "if generate labeling files?"},
      {"--roi_x1", "roi_x1", t::whole, std::int64_t{-1}, ""},
      {"--roi_y1", "roi_y1", t::whole, std::int64_t{-1}, ""},
      {"--roi_x2", "roi_x2", t::whole, std::int64_t{-1}, ""},
      {"--roi_y2", "roi_y2", t::whole, std::int64_t{-1}, ""},
      {"--resize_w", "resize_w", t::whole, std::int64_t{-1}, ""},
      {"--resize_h", "resize_h", t::whole, std::int64_t{-1}, ""},
      {"--resize_scale", "resize_scale", t::real, 1.0, ""},
      {"--gray_image", "gray_image", t::text, std::string("False"), "gray image before pred"},
      {"--splits_num", "splits_num", t::whole, std::int64_t{1}, ""},
      {"--splits_kernel", "splits_kernel", t::whole, std::int64_t{1}, ""},
      {"--splits_pad", "splits_pad", t::whole, std::int64_t{0}, ""},
      {"--conf_thresh", "conf_thresh", t::real, 0.1, ""},
      {"--nms_thresh", "nms_thresh", t::real, 0.01, ""},
      {"--bbox_pred_margin", "bbox_pred_margin", t::whole, std::int64_t{0}, ""},
      {"--bbox_out_margin", "bbox_out_margin", t::whole, std::int64_t{0}, ""},
  };
  return table;
}

options_record default_options() {
  options_record record;
  for (const auto& o : option_table()) record.set(o.dest, o.default_value);
  return record;
}

// A repeated flag overwrites the earlier value, so the last one wins.
options_record parse_options(const std::vector<std::string>& args, const std::string& prog) {
  options_record record = default_options();
  std::vector<std::string> unrecognized;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over unknown words seen earlier, as those are reported only at the end, but a bad
    // value before it throws first.
    if (arg == "-h" || arg == "--help") throw help_requested(help_text(prog));

    std::string flag = arg;
    std::optional<std::string> value;
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      // Only the first '=' splits, so --img_dir=a=b gives the value "a=b". With --img_dir= the
      // value is empty text rather than missing, and the next word is not consumed.
      if (eq != std::string::npos) {
        flag = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    const option_def* o = find_option(flag);
    if (!o) {
      // The following word is not skipped, so an unknown "--foo 3" reports both "--foo" and "3".
      unrecognized.push_back(arg);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
        throw usage_error(fmt::format("argument {}: expected one argument", o->flag),
                          usage_text(prog));
      value = args[++i];
    }
    record.set(o->dest, convert(*o, *value, prog));
  }
  // Runs after the loop, so only final values count: --gpu 99999999999 followed by --gpu 0 is
  // accepted. A range error is reported ahead of unrecognized words.
  check_ranges(record, prog);

  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& a : unrecognized) list += (list.empty() ? "" : " ") + a;
    throw usage_error("unrecognized arguments: " + list, usage_text(prog));
  }
  return record;
}

std::string usage_text(const std::string& prog) {
  std::string head = "usage: " + prog;
  std::vector<std::string> lines{head};
  // For the program name "prog" the head has 11 characters and the indent is 12, which puts
  // wrapped lines under the first bracket.
  const std::size_t indent = head.size() + 1;
  wrap_append(lines, "[-h]", indent);
  for (const auto& o : option_table())
    wrap_append(lines, fmt::format("[{} {}]", o.flag, metavar(o)), indent);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string help_text(const std::string& prog) {
  std::string out = usage_text(prog) + "\n" + description + "\n\noptions:\n";
  // The invocation, then the help words from the help column on, wrapped
  // at the line width.
  auto entry = [&](const std::string& invocation, const std::string& help) {
    std::vector<std::string> lines{"  " + invocation};
    if (!help.empty()) {
      // At least two blanks must separate invocation and help. "  --net CAFFEMODEL" has 18
      // characters and is padded to 24, while "  --conf_thresh CONF_THRESH" has 27, so its help
      // starts on a new line.
      if (lines.back().size() + 2 <= help_column)
        lines.back() += std::string(help_column - lines.back().size(), ' ');
      else
        lines.push_back(std::string(help_column, ' '));
      std::istringstream words(help);
      for (std::string word; words >> word;) {
        // The first word is added directly, because wrap_append would put a space before it and
        // shift it one column right.
        if (lines.back().size() == help_column)
          lines.back() += word;
        else
          wrap_append(lines, word, help_column);
      }
    }
    for (const auto& l : lines) out += l + "\n";
  };
  // -h is handled by parse_options itself and is not in the table, so it needs its own entry.
  entry("-h, --help", "show this help message and exit");
  for (const auto& o : option_table()) {
    std::string help = o.help.empty() ? "" : o.help + " ";
    help += fmt::format("(default: {})", option_text(o.default_value));
    if (is_switch(o)) help += "; on only with the exact text True";
    entry(o.flag + " " + metavar(o), help);
  }
  out += "\nA switch (--save_img, --save_mark, --save_label, --gray_image) is on only\n"
         "when its value is exactly True; true, 1 or yes leave it off.\n";
  return out;
}

}  // namespace odp
