#pragma once
// Opt-in exports of a folder run, beside the files the detector always
// writes. All are off by default; with every field at its default a run
// writes only the detector's own files, unchanged by this record.
#include <string>
#include <utility>
#include <vector>

namespace odp {

struct export_options {
  // Pascal VOC datasets as CVAT and Datumaro read them: every
  // label file gets a <filename> element (the image copy's name), and each
  // dataset<suffix> folder of the run gets ImageSets/Main/default.txt (the
  // image basenames in listing order) and labelmap.txt (the classes with
  // their colours as r,g,b). Only matters where label files are written.
  bool voc_compat = false;
  // When not empty: the path of one COCO-format JSON file for the whole run
  // (images, categories with id = class index, annotations with bbox, area
  // and score), written under a temporary name and renamed at the run's end.
  std::string coco_file;
  // When not empty: the path of a COCO results list for the whole run (one
  // entry per box: image_id, category_id, bbox, score), the file COCO
  // evaluation loads with loadRes; the ids are those of coco_file. Written
  // under a temporary name and renamed at the run's end.
  std::string coco_results_file;
  // When not empty: the user's own COCO dataset file, whose image ids (by
  // file_name) and category ids (by name) the COCO file and the results
  // list take; without it images are numbered 1, 2, ... in the byte order
  // of their names and categories by class index. Read when the run begins;
  // an image or class it lacks ends the run with an error naming it.
  std::string coco_gt_file;
  // When not empty: a folder of Pascal VOC annotation files, <image name
  // without extension>.xml, to evaluate the run against; the run's end
  // writes eval.txt in the result folder (and, with html, a section of the
  // report).
  std::string eval_dir;
  // The HTML report of the run: report.html in the result folder (summary,
  // plots, gallery pages of at most 500 images) and report_files/ beside it
  // (further pages, thumbnails). Thumbnails are written with each image's
  // outputs, the pages when the run completes.
  bool html = false;
  // The model file the run was started with, shown in the HTML report.
  std::string model_file;
  // The host's own options as they were given (name, value; the value is
  // empty for a switch without one), in their order, shown in the HTML
  // report's Options block beside the detector's.
  std::vector<std::pair<std::string, std::string>> host_options;
};

}  // namespace odp
