// Evaluation against Pascal VOC ground truth.
#include "outputs/exports/evaluation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "outputs/output_files.h"
#include "common/writable_text.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// Marked noreturn because callers go on to use the value they have just checked, with no return or
// else branch after the call.
[[noreturn]] void malformed(const fs::path& file, const std::string& what) {
  throw std::runtime_error(
      fmt::format("ground-truth annotation '{}' is malformed: {}", file.string(), what));
}

// A text of blanks alone comes back empty, so callers can test for missing content with empty().
// The early return also keeps npos from reaching substr as a start position.
std::string trimmed(const char* text) {
  std::string s(text);
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads one edge of a box strictly: the whole trimmed text has to be one finite number. `object`
// is the 1-based position in the file and serves the error messages only.
double coordinate(const fs::path& file, const pugi::xml_node& box, const char* name,
                  std::size_t object) {
  const pugi::xml_node n = box.child(name);
  if (!n) malformed(file, fmt::format("object {} has no <{}>", object, name));
  const std::string text = trimmed(n.child_value());
  double v = 0;
  // from_chars ignores the locale, so a decimal point is read the same everywhere, but it does not
  // skip leading blanks; hence the trimming above.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer rejects trailing text: "12px" parses as 12 but stops before "px". isfinite is
  // needed because from_chars accepts "inf" and "nan".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    malformed(file, fmt::format("object {}: <{}> '{}' is no number", object, name, text));
  return v;
}

}  // namespace

std::vector<gt_object> read_voc_annotation(const fs::path& file) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  // File access failures are split off first, since a byte offset into the XML means nothing for a
  // file that was not read.
  if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error)
    throw std::runtime_error(
        fmt::format("ground-truth annotation '{}' cannot be read", file.string()));
  if (!parsed)
    malformed(file, fmt::format("no well-formed XML ({} at byte {})", parsed.description(),
                                parsed.offset));
  const pugi::xml_node root = doc.child("annotation");
  if (!root) malformed(file, "no <annotation> root element");
  std::vector<gt_object> out;
  std::size_t number = 0;
  for (const pugi::xml_node obj : root.children("object")) {
    ++number;
    gt_object o;
    o.name = trimmed(obj.child_value("name"));
    // child_value gives an empty string for an absent element, so a missing <name> and a blank one
    // end here alike.
    if (o.name.empty()) malformed(file, fmt::format("object {} has no <name>", number));
    const pugi::xml_node box = obj.child("bndbox");
    if (!box) malformed(file, fmt::format("object {} ({}) has no <bndbox>", number, o.name));
    o.x1 = coordinate(file, box, "xmin", number);
    o.y1 = coordinate(file, box, "ymin", number);
    o.x2 = coordinate(file, box, "xmax", number);
    o.y2 = coordinate(file, box, "ymax", number);
    // Equal edges pass: with both end pixels counted, xmin = xmax = 7 is a box one pixel wide.
    if (o.x2 < o.x1 || o.y2 < o.y1)
      malformed(file, fmt::format("object {} ({}): the box ends before it begins", number,
                                  o.name));
    // Without the element the object keeps the default, not difficult. An element that is present
    // but empty is refused, as "" is neither 0 nor 1.
    if (const pugi::xml_node d = obj.child("difficult")) {
      const std::string v = trimmed(d.child_value());
      if (v != "0" && v != "1")
        malformed(file, fmt::format("object {}: <difficult> '{}' is neither 0 nor 1", number, v));
      o.difficult = v == "1";
    }
    out.push_back(std::move(o));
  }
  return out;
}

fs::path annotation_path(const fs::path& gt_dir, const std::string& image_name) {
  return gt_dir / (name_without_extension(image_name) + ".xml");
}

double voc_iou(double ax1, double ay1, double ax2, double ay2, double bx1, double by1,
               double bx2, double by2) {
  // The + 1 counts both end pixels. For x ranges 0..9 and 5..14 with equal y ranges 0..9, iw = 9 -
  // 5 + 1 = 5 and ih = 10, so the result is 50 / (100 + 100 - 50) = 1/3. Ranges 0..9 and 10..19
  // give iw = 0, no overlap.
  const double iw = std::min(ax2, bx2) - std::max(ax1, bx1) + 1;
  const double ih = std::min(ay2, by2) - std::max(ay1, by1) + 1;
  if (iw <= 0 || ih <= 0) return 0;
  const double inter = iw * ih;
  const double uni = (ax2 - ax1 + 1) * (ay2 - ay1 + 1) + (bx2 - bx1 + 1) * (by2 - by1 + 1) - inter;
  return uni > 0 ? inter / uni : 0;
}

evaluation::evaluation(std::vector<std::string> classes) : order_(std::move(classes)) {
  // Indexing creates an empty state for each listed class, so result() can look it up with at()
  // even if no image ever mentions it.
  for (const auto& c : order_) classes_[c];
}

// Creates the state on first use, which is how classes outside the constructor's list enter the
// evaluation. References stay valid while later classes are inserted, as std::map does not move
// its elements.
evaluation::class_state& evaluation::state_of(const std::string& name) {
  return classes_[name];
}

// Fixes the outcome of each detection within its image; result() later only ranks these outcomes
// across images. Objects are counted even when `dets` is empty, so they lower recall as missed.
void evaluation::add_image(const std::vector<gt_object>& truth, const det_dict& dets) {
  ++images_;
  std::map<std::string, std::vector<const gt_object*>> by_class;
  for (const gt_object& o : truth) {
    // Difficult objects are listed for matching but not counted, so a detection on one can be
    // ignored instead of becoming a false positive. The pointers refer into `truth` and are used
    // within this call.
    by_class[o.name].push_back(&o);
    if (!o.difficult) ++state_of(o.name).objects;
  }
  for (const auto& entry : dets) {
    const std::string& name = entry.first;
    const det_rows& rows = entry.second;
    // Skipping before state_of() keeps an unlisted class with an empty table from gaining a line
    // in the report.
    if (rows.empty()) continue;
    class_state& st = state_of(name);
    // A class without truth in this image gets an empty list here, and all its detections become
    // false positives.
    const auto& objects = by_class[name];
    st.coco.add_image(objects, rows);
    std::vector<bool> taken(objects.size(), false);
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indices leaves the rows untouched, and the stable sort keeps equal scores in row
    // order. The order matters because the first detection to reach an object takes it.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a][SCORE] > rows[b][SCORE]; });
    for (const std::size_t i : order) {
      const det& d = rows[i];
      // Starts below any possible overlap, so the first object always replaces it. With no objects
      // it stays at -1, fails the threshold test, and objects[hit] is never read.
      double best = -1;
      std::size_t hit = 0;
      for (std::size_t k = 0; k < objects.size(); ++k) {
        const gt_object& o = *objects[k];
        const double ov = voc_iou(d[X1], d[Y1], d[X2], d[Y2], o.x1, o.y1, o.x2, o.y2);
        if (ov > best) {
          best = ov;
          hit = k;
        }
      }
      // Zero covers both a weak overlap and an object already taken. If detections scoring 0.9 and
      // 0.8 overlap one object by 0.6 and 0.8, the first is the true positive and the second a
      // false one; it does not fall back to another object.
      int outcome = 0;
      if (best >= eval_iou_min) {
        if (objects[hit]->difficult) {
          outcome = -1;
        } else if (!taken[hit]) {
          taken[hit] = true;
          outcome = 1;
        }
      }
      st.dets.push_back({d[SCORE], outcome});
    }
  }
}

void evaluation::add_unannotated(const std::string& image_name) {
  unannotated_.push_back(image_name);
}

double average_precision(const std::vector<double>& precision, const std::vector<double>& recall) {
  // Precision envelope from the right, summed over the steps of recall.
  std::vector<double> mrec{0.0}, mpre{0.0};
  mrec.insert(mrec.end(), recall.begin(), recall.end());
  mpre.insert(mpre.end(), precision.begin(), precision.end());
  // The closing point at recall 1 has precision 0, so recall that was never reached adds no area.
  // Empty input leaves just the two end points and yields 0.
  mrec.push_back(1.0);
  mpre.push_back(0.0);
  // Each precision becomes the best one at its own or any later position. Precision 1, 0.5, 0.667
  // at recall 0.5, 0.5, 1 turns into 1, 0.667, 0.667, and the sum below is 0.5 * 1 + 0.5 * 0.667 =
  // 0.833.
  for (std::size_t i = mpre.size() - 1; i-- > 0;) mpre[i] = std::max(mpre[i], mpre[i + 1]);
  double ap = 0;
  for (std::size_t i = 0; i + 1 < mrec.size(); ++i)
    if (mrec[i + 1] != mrec[i]) ap += (mrec[i + 1] - mrec[i]) * mpre[i + 1];
  return ap;
}

double average_precision_11(const std::vector<double>& precision,
                            const std::vector<double>& recall) {
  double ap = 0;
  // Recall levels beyond the last one reached contribute 0. For precision 1, 0.5, 0.667 at recall
  // 0.5, 0.5, 1, six levels (0 to 0.5) take 1 and five take 0.667, giving about 0.848.
  for (int k = 0; k <= 10; ++k) {
    const double t = k / 10.0;
    double p = 0;
    for (std::size_t i = 0; i < recall.size(); ++i)
      if (recall[i] >= t) p = std::max(p, precision[i]);
    ap += p / 11.0;
  }
  return ap;
}

eval_result evaluation::result() const {
  eval_result r;
  r.images = images_;
  r.unannotated = unannotated_;
  std::vector<std::string> names = order_;
  // classes_ is ordered by name, so the classes outside the given list follow it alphabetically.
  for (const auto& [name, st] : classes_)
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) names.push_back(name);
  double sum = 0, sum11 = 0, sum_coco = 0, sum75 = 0;
  std::size_t with_objects = 0;
  for (const std::string& name : names) {
    const class_state& st = classes_.at(name);
    class_eval c;
    c.name = name;
    c.objects = st.objects;
    c.detections = st.dets.size();
    std::vector<std::size_t> order(st.dets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ranks the class's detections over all images; equal scores stay in the order add_image()
    // stored them.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return st.dets[a].score > st.dets[b].score;
    });
    for (const std::size_t i : order) {
      const int outcome = st.dets[i].outcome;
      // Ignored detections leave no point on the curve, so precision and recall can be shorter
      // than c.detections, which still includes them.
      if (outcome < 0) continue;
      (outcome ? c.tp : c.fp) += 1;
      // The count just raised makes the divisor at least 1.
      c.precision.push_back(static_cast<double>(c.tp) / static_cast<double>(c.tp + c.fp));
      c.recall.push_back(c.objects ? static_cast<double>(c.tp) / static_cast<double>(c.objects)
                                   : 0.0);
    }
    if (c.objects) {
      c.ap = average_precision(c.precision, c.recall);
      c.ap11 = average_precision_11(c.precision, c.recall);
      double coco_sum = 0;
      for (std::size_t k = 0; k < coco_thresholds; ++k) {
        // The object count is passed in because st.coco saw only images with detections of this
        // class; c.objects also covers the images where the class was missed entirely.
        const double ap = st.coco.ap(k, c.objects);
        coco_sum += ap;
        if (k == coco_threshold_075) c.ap75 = ap;
      }
      c.ap_coco = coco_sum / static_cast<double>(coco_thresholds);
      sum += *c.ap;
      sum11 += *c.ap11;
      sum_coco += *c.ap_coco;
      sum75 += *c.ap75;
      ++with_objects;
    }
    r.classes.push_back(std::move(c));
  }
  // Without any class that has objects the means stay unset, which eval_text() prints as "-",
  // distinct from a real 0.
  if (with_objects) {
    r.map = sum / static_cast<double>(with_objects);
    r.map11 = sum11 / static_cast<double>(with_objects);
    r.map_coco = sum_coco / static_cast<double>(with_objects);
    r.map75 = sum75 / static_cast<double>(with_objects);
  }
  return r;
}

std::string eval_text(const eval_result& r, const std::string& gt_dir) {
  const auto ap_text = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.4f}", *v) : std::string("-");
  };
  // Names are escaped as in log lines, so that none can start a line of its own.
  std::vector<std::string> names;
  // Five is the length of the heading "class", the least width the column needs.
  std::size_t width = 5;
  for (const auto& c : r.classes) {
    names.push_back(escaped_for_log(c.name));
    width = std::max(width, names.back().size());
  }
  std::string out;
  out += fmt::format("Evaluation at IoU >= {} against the annotations in {}\n", eval_iou_min,
                     escaped_for_log(gt_dir));
  out += fmt::format("Images evaluated: {}\n", r.images);
  out += fmt::format("{:<{}} {:>8} {:>10} {:>8} {:>8} {:>8} {:>8} {:>12}\n", "class", width,
                     "objects", "detections", "TP", "FP", "missed", "AP", "AP 11-point");
  std::size_t objects = 0, detections = 0, tp = 0, fp = 0;
  for (std::size_t i = 0; i < r.classes.size(); ++i) {
    const auto& c = r.classes[i];
    out += fmt::format("{:<{}} {:>8} {:>10} {:>8} {:>8} {:>8} {:>8} {:>12}\n", names[i], width,
                       c.objects, c.detections, c.tp, c.fp, c.missed(), ap_text(c.ap),
                       ap_text(c.ap11));
    objects += c.objects;
    detections += c.detections;
    tp += c.tp;
    fp += c.fp;
  }
  // The difference cannot wrap below zero: each true positive took a different object that is not
  // difficult, and those are what `objects` counts.
  out += fmt::format("{:<{}} {:>8} {:>10} {:>8} {:>8} {:>8}\n", "all", width, objects, detections,
                     tp, fp, objects - tp);
  out += fmt::format("mAP@0.5: {}\n", ap_text(r.map));
  out += fmt::format("mAP@0.5 (11-point): {}\n", ap_text(r.map11));
  if (r.unannotated.empty()) {
    out += "Images without annotation: none\n";
  } else {
    std::string names;
    for (const auto& n : r.unannotated) names += (names.empty() ? "" : ", ") + escaped_for_log(n);
    out += fmt::format("Images without annotation ({}): {}\n", r.unannotated.size(), names);
  }
  return out + coco_eval_text(r);
}

}  // namespace odp
