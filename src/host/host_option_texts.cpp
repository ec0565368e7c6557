/*
 * Holds the names, value placeholders and help wording of host options in one table, and finds an
 * entry by its option name. The table is built on the first call and lives until the program ends,
 * so both functions hand out references into the same constant data. Nothing here parses arguments
 * or applies a setting: a default or limit mentioned in a help text is wording only, and changing
 * it here does not change what a run does.
 */
#include <od_pred/host/host_option_texts.h>

#include <stdexcept>
#include <string>

namespace odp {

// Initialisation of the function's static vector is thread-safe in C++, so the first callers may
// arrive at once. The vector is const and is not resized afterwards, which keeps references to its
// entries valid for as long as the table exists.
const std::vector<host_option_text>& host_option_texts() {
  // Each entry gives the name with its dashes, the value's placeholder and the help text. A null
  // placeholder stands on switches such as --html and --resume, which take no value. Adjacent
  // string literals join with nothing between them, so a piece that continues on the next line
  // must end with its own space.
  static const std::vector<host_option_text> texts = {
      {"--model", "FILE.yaml",
       "model configuration: classes, indexes, colours, confidences and, optionally, the "
       "network files"},
      {"--log_level", "LEVEL", "debug, info (default), warning or error; logs go to standard error"},
      {"--coco", "FILE.json",
       "also write the run's detections as one COCO-format file (images, categories = the "
       "model's classes with id = class index, annotations with bbox [x, y, width, height] in "
       "input pixels, area, score); written when the run completes"},
      {"--coco_results", "FILE.json",
       "also write the run's detections as a COCO results list (image_id, category_id, bbox, "
       "score), as COCO evaluation's loadRes reads it, with the ids of --coco; written when the "
       "run completes"},
      {"--coco_gt", "FILE.json",
       "the COCO dataset file the run's images belong to: the COCO file and the results "
       "list take its image ids (by file_name) and category ids (by name), so that they can "
       "be scored against it; an image or class that it lacks is an error naming it. Without "
       "it, image ids follow the byte order of the image names"},
      {"--voc_compat", nullptr,
       "label files (--save_label) as a standard Pascal VOC dataset: a <filename> element in "
       "each annotation, and ImageSets/Main/default.txt and labelmap.txt in each dataset_* "
       "folder (for CVAT and Datumaro)"},
      {"--html", nullptr,
       "also write report.html (summary, plots, gallery with thumbnails) and report_files/ "
       "into the result folder"},
      {"--eval", "GT_DIR",
       "evaluate against ground truth: Pascal VOC annotation files named after the images "
       "(x.jpg: GT_DIR/x.xml); eval.txt in the result folder gets AP at IoU 0.5 per class "
       "(all-point and 11-point), mAP, true and false positives and missed objects, and names "
       "the images without annotation; with --html the report shows a precision-recall plot "
       "per class"},
      {"--resume", nullptr,
       "continue an interrupted run into the same result folder: images with report lines and "
       "outputs are not predicted again"},
      {"--backend", "auto|onednn|opencv",
       "the library that runs the network on the processor: auto (the default) takes oneDNN "
       "when it supports every layer of the network, else OpenCV; onednn insists on oneDNN "
       "(an error naming the layer it cannot run); opencv always takes OpenCV's DNN module. "
       "The graphics-card modes run on OpenCV"},
      {"--precision", "fp32|bf16|int8",
       "the number format of the network's convolutions and inner products: fp32 (the "
       "default); bf16, bfloat16 weights and inputs accumulating in fp32 (the proposal step, "
       "the region pooling, softmax and the outputs stay fp32), faster on processors with "
       "AVX512_BF16 at a small loss of accuracy; or int8, 8-bit weights and inputs "
       "accumulating in 32-bit integers, on processors with AVX512_VNNI, quantised by the "
       "ranges of --calibration. bf16 and int8 need the oneDNN back end and --force_cpu 1 "
       "(otherwise an error saying why)"},
      {"--calibration", "FILE",
       "with --precision int8 (and only then): the calibration table, the range of every blob "
       "the int8 layers read; checked against the network files and the region of interest, "
       "resize, grey and tiling options it was made with (a difference is an error saying "
       "what differs). Where FILE does not exist, the run first calibrates on images of "
       "--img_dir, through the same crop, resize and tiles as the run, and writes it"},
      {"--calibration_images", "N",
       "calibrate on at most N images (default 100), spread over the byte-sorted names of "
       "--img_dir"},
      {"--version", nullptr, "print the program's version and exit"},
  };
  return texts;
}

// Scans the table from the top and returns a reference to the stored entry, not a copy. The name
// must be complete, dashes included: "--html" finds its entry, while "html" runs through the whole
// table and throws.
const host_option_text& host_option_text_of(std::string_view name) {
  // Were a name listed twice, the earlier entry would win.
  for (const auto& t : host_option_texts())
    if (name == t.name) return t;
  // An unknown name throws rather than giving an empty entry, so callers need no check on the
  // result.
  throw std::out_of_range("no shared host option " + std::string(name));
}

}  // namespace odp
