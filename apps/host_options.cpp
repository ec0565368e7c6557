/*
 * Takes the command-line tool's own options out of an argument list and writes their usage and
 * help texts. One static table drives it all: split_host_options() finds an argument's entry there
 * and runs that entry's function on the host_options being filled, while host_usage() and
 * host_help() walk the same table, so an entry added to it is both parsed and listed. Arguments
 * that match no entry pass on in `rest`. Rules tying one option to another are checked once the
 * whole list is read. Mistakes leave as host_usage_error, which run() turns into the usage text
 * and exit status 2.
 */
#include "host_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include <od_pred/host/host_option_texts.h>

namespace odp::host {
namespace {

using apply_fn = std::function<void(host_options&, const std::string&)>;

// One row of the option table. `metavar` steers the parsing as well as the help: with nullptr,
// split_host_options() refuses a value and passes `apply` an empty string.
struct host_option_def {
  const char* name;
  const char* metavar;  // nullptr: a switch without a value
  const char* help;
  // Stores the value in the options or throws host_usage_error. It runs again for a repeated
  // option, so it has to overwrite what an earlier run stored.
  apply_fn apply;
};

// The value of --merge_tiles: a number above 0 and at most 1.
double parse_iou(const std::string& v) {
  double x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // The end check refuses trailing text: "0.5x" parses as 0.5 but stops before the x. The range is
  // tested in negated form so that "nan", which from_chars accepts and which fails every
  // comparison, is refused too.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !(x > 0 && x <= 1))
    throw host_usage_error(fmt::format(
        "argument --merge_tiles: invalid value '{}' (a number above 0 and at most 1)", v));
  return x;
}

// The value of --calibration_images: a whole number of at least 1.
int parse_image_count(const std::string& v) {
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // "12.5" stops at the point and fails the end check; a number too large for int comes back with
  // an error code instead of wrapping round.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1)
    throw host_usage_error(fmt::format(
        "argument --calibration_images: invalid value '{}' (a whole number of at least 1)", v));
  return n;
}

// A shared host option: its name, value name and help from the library.
host_option_def shared(const char* name, apply_fn apply) {
  // The row keeps the library's pointers, not copies of the texts, so these must live as long as
  // the static table.
  const host_option_text& t = host_option_text_of(name);
  return {t.name, t.metavar, t.help, std::move(apply)};
}

// The shared options (texts from host_option_texts()) and the tool's own
// (--merge_tiles, --merge_metric, --whole_image_pass, --workers,
// --progress), in the order of the help.
const std::vector<host_option_def>& host_option_table() {
  // Built at the first call and kept for the whole process, so pointers to its rows stay valid.
  // The row order sets the order of the usage and help, not the matching, which compares whole
  // names.
  static const std::vector<host_option_def> table = {
      shared("--model", [](host_options& o, const std::string& v) { o.model = v; }),
      shared("--log_level", [](host_options& o, const std::string& v) { o.log_level = v; }),
      shared("--coco",
             [](host_options& o, const std::string& v) {
               // An empty value can get this far, from "--coco=" or from an empty argument after
               // "--coco".
               if (v.empty()) throw host_usage_error("argument --coco: expected a file name");
               o.exports.coco_file = v;
             }),
      shared("--coco_results",
             [](host_options& o, const std::string& v) {
               if (v.empty())
                 throw host_usage_error("argument --coco_results: expected a file name");
               o.exports.coco_results_file = v;
             }),
      shared("--coco_gt",
             [](host_options& o, const std::string& v) {
               if (v.empty()) throw host_usage_error("argument --coco_gt: expected a file name");
               o.exports.coco_gt_file = v;
             }),
      shared("--voc_compat",
             [](host_options& o, const std::string&) { o.exports.voc_compat = true; }),
      shared("--html", [](host_options& o, const std::string&) { o.exports.html = true; }),
      shared("--eval",
             [](host_options& o, const std::string& v) {
               if (v.empty()) throw host_usage_error("argument --eval: expected a folder");
               o.exports.eval_dir = v;
             }),
      {"--merge_tiles", "IOU",
       "after tiling (--splits_num above 1), fuse boxes of one class that different tiles "
       "found and that overlap by at least IOU (above 0, at most 1) into the box holding both, "
       "with the larger score; off by default",
       [](host_options& o, const std::string& v) { o.merge_tiles = parse_iou(v); }},
      {"--merge_metric", "iou|ios",
       "how --merge_tiles measures the overlap: iou, intersection over union (the default), "
       "or ios, intersection over the smaller box, which also joins the part of an object "
       "that a tile edge cut off to the box holding it",
       [](host_options& o, const std::string& v) {
         // Turns the lookup's std::invalid_argument into a usage error; uncaught here, it would
         // reach main()'s general handler and end with status 1 instead of 2.
         try {
           o.merge_metric = tile_overlap_named(v);
         } catch (const std::invalid_argument&) {
           throw host_usage_error(
               fmt::format("argument --merge_metric: invalid choice '{}' (iou or ios)", v));
         }
         // Tells an explicit "iou" from the default of the same value, so that the option without
         // --merge_tiles can be refused in both cases.
         o.merge_metric_given = true;
       }},
      {"--whole_image_pass", nullptr,
       "with --merge_tiles, also run the network once on the whole image, after the tiles; "
       "its boxes are merged with the tiles' by the same rule",
       [](host_options& o, const std::string&) { o.whole_image_pass = true; }},
      {"--workers", "N|auto",
       "predict with N detectors at once, sharing one copy of the weights where the network "
       "runs on oneDNN (default 1: one image after the other); auto picks N from the "
       "processors and the memory available",
       [](host_options& o, const std::string& v) { o.workers = v; }},
      shared("--resume", [](host_options& o, const std::string&) { o.resume = true; }),
      {"--progress", "on|off",
       "a live progress bar below the log lines (on, the default: only where standard error "
       "is a terminal; off: never)",
       [](host_options& o, const std::string& v) {
         if (v != "on" && v != "off")
           throw host_usage_error(
               fmt::format("argument --progress: invalid choice '{}' (on or off)", v));
         // Stores only the wish; run() also asks whether standard error is a terminal before it
         // makes a bar.
         o.progress = v == "on";
       }},
      shared("--backend",
             [](host_options& o, const std::string& v) {
               try {
                 o.backend = network_backend_named(v);
               } catch (const std::invalid_argument&) {
                 throw host_usage_error(fmt::format(
                     "argument --backend: invalid choice '{}' (auto, onednn or opencv)", v));
               }
             }),
      shared("--precision",
             [](host_options& o, const std::string& v) {
               try {
                 o.precision = network_precision_named(v);
               } catch (const std::invalid_argument&) {
                 throw host_usage_error(
                     fmt::format("argument --precision: invalid choice '{}' (fp32, bf16 or int8)", v));
               }
             }),
      shared("--calibration",
             [](host_options& o, const std::string& v) {
               if (v.empty()) throw host_usage_error("argument --calibration: expected a file name");
               o.calibration = v;
             }),
      shared("--calibration_images",
             [](host_options& o, const std::string& v) {
               o.calibration_images = parse_image_count(v);
               // The count alone cannot show that the option was given, as 100 may be typed or be
               // the default.
               o.calibration_images_given = true;
             }),
      shared("--version", [](host_options& o, const std::string&) { o.version = true; }),
  };
  return table;
}

// What the host says about the detector options whose own help texts (the
// detector's, listed after the host's part) say little or nothing.
struct detector_note {
  // Printed as it stands and not matched against arguments, so one entry can name several options.
  const char* names;
  const char* text;
};

const std::vector<detector_note>& detector_notes() {
  static const std::vector<detector_note> notes = {
      {"--def, --net",
       "marked [Required] below, but the model file's prototxt and caffemodel (paths relative "
       "to the model file) fill them in when it names them and they are not given"},
      {"--force_cpu", "1 runs the network on the processor; any other value asks for the "
                      "graphics card --gpu"},
      {"--img_dir", "folder of the images to predict: the names ending exactly in .jpg"},
      {"--pred_dir", "the results go to PRED_DIR/<last folder name of IMG_DIR>"},
      {"--roi_x1 .. --roi_y2",
       "region of interest in input pixels, right and bottom exclusive; used when x1, y1 >= 0, "
       "x2 > x1 and y2 > y1"},
      {"--resize_w, --resize_h",
       "size the region is resized to; with one of them the other side keeps the aspect "
       "ratio; -1: not given"},
      {"--resize_scale", "factor for both sides when neither size is given"},
      {"--splits_num, --splits_kernel, --splits_pad",
       "tiles: the image is a grid of NUM x NUM cells, each tile KERNEL x KERNEL cells "
       "sliding one cell at a time, widened by PAD pixels on each side"},
      {"--conf_thresh", "base confidence every box must reach, before the classes' own "
                        "confidences of the model file"},
      {"--nms_thresh", "overlap above which the per-class suppression drops the weaker box"},
      {"--bbox_pred_margin", "pixels added around each detected box, per tile"},
      {"--bbox_out_margin", "pixels added around each output box (when above 0)"},
  };
  return notes;
}

// Appends `text` wrapped at 80 columns, continuation lines from `column`.
void wrap_into(std::string& out, std::string line, const std::string& text, std::size_t column) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // A line of 70 characters still takes a word of 9 (70 + 1 + 9 = 80), while one of 10 starts a
    // new line. A word too long for any line goes on a line of its own, uncut.
    if (line.size() > column && line.size() + 1 + word.size() > 80) {
      out += line + "\n";
      line = std::string(column, ' ') + word;
    } else {
      line += (line.size() > column ? " " : "") + word;
    }
    start = end + 1;
  }
  // The last line is still pending after the loop; for an empty text this writes the left column
  // alone.
  out += line + "\n";
}

}  // namespace

// Reads the list once from left to right, applying values as they come, so the last occurrence of
// an option wins. The checks between options follow the loop, when it is known what was given.
host_options split_host_options(const std::vector<std::string>& args) {
  host_options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const host_option_def* hit = nullptr;
    std::optional<std::string> value;
    for (const auto& o : host_option_table()) {
      const std::string flag(o.name);
      if (a == flag) {
        hit = &o;
      } else if (a.rfind(flag + "=", 0) == 0) {
        // Comparing with the "=" included keeps "--coco_gt=x" from matching "--coco". The value
        // starts after the first "=", so "--model=a=b" gives "a=b".
        hit = &o;
        value = a.substr(flag.size() + 1);
      } else {
        continue;
      }
      break;
    }
    // Not a host option: it goes on in its place, for the detector's parser to accept or refuse.
    if (!hit) {
      if (a == "-h" || a == "--help") out.help = true;
      out.rest.push_back(a);
      continue;
    }
    // Refuses "--html=1" and also "--html=", since an empty value after the sign still counts as
    // given.
    if (!hit->metavar && value)
      throw host_usage_error(
          fmt::format("argument {}: ignored explicit argument '{}'", hit->name, *value));
    if (hit->metavar && !value) {
      // A following "--name" is taken as the next option, so "--coco --html" lacks its value. A
      // single dash passes: "-1" reaches the option's own check. A value that does begin with "--"
      // needs the "--name=value" form.
      if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
        throw host_usage_error(fmt::format("argument {}: expected one argument", hit->name));
      // Steps over the value as well, so that the loop does not read it as an argument and put it
      // into `rest`.
      value = args[++i];
    }
    hit->apply(out, value.value_or(""));
    // As given, for the HTML report; a later occurrence replaces the value.
    auto& given = out.exports.host_options;
    // A repeated option keeps its first place: "--workers 2 --html --workers 4" is listed as
    // --workers 4, then --html.
    const auto same = std::find_if(given.begin(), given.end(),
                                   [&](const auto& g) { return g.first == hit->name; });
    if (same != given.end())
      same->second = value.value_or("");
    else
      given.emplace_back(hit->name, value.value_or(""));
  }
  // With --help or --version these checks are left out, so that the text asked for is printed even
  // beside an incomplete set of options.
  if (!out.merge_tiles && !out.help && !out.version) {
    if (out.merge_metric_given)
      throw host_usage_error("argument --merge_metric: only with --merge_tiles");
    if (out.whole_image_pass)
      throw host_usage_error("argument --whole_image_pass: only with --merge_tiles");
  }
  if (!out.help && !out.version) {
    const bool int8 = out.precision == network_precision::int8;
    // An empty string can stand for "not given" because the table refuses an empty --calibration
    // value.
    if (int8 && out.calibration.empty())
      throw host_usage_error(
          "argument --precision int8: needs --calibration FILE, the table of the ranges the int8 "
          "layers quantise by (made on images of --img_dir where FILE does not exist)");
    if (!int8 && !out.calibration.empty())
      throw host_usage_error("argument --calibration: only with --precision int8");
    if (!int8 && out.calibration_images_given)
      throw host_usage_error("argument --calibration_images: only with --precision int8");
  }
  return out;
}

std::string host_usage() {
  std::string out;
  std::string line = "usage: od_pred";
  // "usage: od_pred" has 14 characters, so the parts start after 15, the space included.
  const std::size_t column = line.size() + 1;
  std::vector<std::string> parts;
  for (const auto& o : host_option_table()) {
    std::string p = o.metavar ? fmt::format("{} {}", o.name, o.metavar) : std::string(o.name);
    // --model stands without brackets because run() refuses to go on without it.
    parts.push_back(std::string(o.name) == "--model" ? p : "[" + p + "]");
  }
  parts.push_back("[detector options]");
  // Usage parts do not break inside brackets: wrap on the part boundaries.
  for (const auto& p : parts) {
    // The second condition keeps a part on a line that holds none yet, however long it is;
    // breaking there would leave an empty line.
    if (line.size() + 1 + p.size() > 80 && line.size() > column) {
      out += line + "\n";
      // One space short of `column`, as the next part brings its own leading space.
      line = std::string(column - 1, ' ');
    }
    line += " " + p;
  }
  return out + line + "\n";
}

std::string host_help() {
  std::string out = "host options:\n";
  constexpr std::size_t column = 24;
  for (const auto& o : host_option_table()) {
    std::string inv = "  " + std::string(o.name) + (o.metavar ? std::string(" ") + o.metavar : "");
    // At least two spaces must part the name from its text. "  --merge_tiles IOU" has 19
    // characters and shares the line; "  --merge_metric iou|ios" has 24, so its text starts on the
    // next line.
    if (inv.size() + 2 > column) {
      out += inv + "\n";
      inv = std::string(column, ' ');
    } else {
      inv += std::string(column - inv.size(), ' ');
    }
    wrap_into(out, inv, o.help, column);
  }
  out += "\nabout the detector options (their own help follows):\n";
  for (const auto& n : detector_notes()) {
    std::string inv = "  " + std::string(n.names);
    // The same layout as above: "  --roi_x1 .. --roi_y2", at 22 characters, just fits beside its
    // text.
    if (inv.size() + 2 > column) {
      out += inv + "\n";
      inv = std::string(column, ' ');
    } else {
      inv += std::string(column - inv.size(), ' ');
    }
    wrap_into(out, inv, n.text, column);
  }
  out += "\nexit status:\n";
  wrap_into(out, "  ",
            "0 done; 2 a usage error (an unknown option, a missing or malformed value, no "
            "--model); 1 any other error, with one line 'error: ...' (a missing --img_dir or "
            "--pred_dir, a bad model file or network, a write that fails)",
            2);
  return out;
}

}  // namespace odp::host
