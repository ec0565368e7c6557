#pragma once
// The evaluation's section of the HTML report: the text of eval.txt and a
// precision-recall plot (inline SVG) per class with ground-truth objects.
#include <cstddef>
#include <string>
#include <vector>

#include "outputs/exports/evaluation.h"

namespace odp {

// An <svg> element: precision over recall of one class (both 0..1), the
// curve through the points after each detection, titled with the class and
// its AP. At most `max_points` points are drawn, evenly spread over the
// detections, the last one always among them.
std::string precision_recall_svg(const class_eval& c, std::size_t max_points = 400);

// A table of the classes with objects: the VOC AP at IoU 0.5 and COCO's
// AP@0.75 and AP@[0.5:0.95], then a row of their means.
std::string ap_table_html(const eval_result& r);

// <h3>Evaluation</h3>, the table of ap_table_html, `text` (eval.txt) as
// preformatted text, and the plots.
std::string evaluation_section_html(const eval_result& r, const std::string& text);

}  // namespace odp
