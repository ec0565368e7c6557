#pragma once
// The opt-in exports of one folder run (export_options): the COCO file, the
// COCO results list, the folder-level files of the VOC datasets and the
// evaluation against ground truth (eval.txt). A run makes one run_exports
// once its result folder is known, hands it every image in listing order
// after the image's own outputs are written (a failed one through
// add_failed_image), and finishes it after the last image. A run that ends
// with an error never reaches finish(): no COCO file, results list, dataset
// list or eval.txt is left behind, only what the images' own outputs wrote.
//
// The tables the exports need of images done by an interrupted run come
// from one journal (coco_journal), next to the COCO file, else next to the
// results list, else next to eval.txt.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/det.h>
#include <od_pred/export_options.h>
#include "outputs/exports/coco_export.h"
#include "outputs/exports/export_target.h"
#include "outputs/exports/coco_journal.h"
#include "outputs/exports/evaluation.h"
#include "outputs/exports/voc_dataset.h"
#include "outputs/exports/coco_ids.h"

namespace odp {

class od_pred;
class run_locks;

class run_exports {
 public:
  // `categories` and `labels` are the run's classes for the COCO files and
  // for labelmap.txt, `eval_classes` the classes the evaluation lists first.
  // Opens the COCO part files when a COCO file or results list is asked.
  // With `resume`, the journal of the interrupted run is read back. Throws
  // std::runtime_error naming the folder when options.eval_dir is no folder.
  // With `dataset` (the user's COCO dataset file, --coco_gt) the COCO files
  // take its image ids, and `categories` must hold its category ids: a box
  // of any other class is refused, naming the image and the class.
  run_exports(const export_options& options, std::filesystem::path save_dir,
              std::vector<coco_category> categories, std::vector<labelmap_entry> labels,
              bool resume = false, std::vector<std::string> eval_classes = {},
              std::optional<coco_dataset_ids> dataset = std::nullopt);

  // The run's image names, given before the first image: the COCO files'
  // image ids are those of `dataset` or else sorted_image_ids(names) (an
  // image whose prediction failed is left out; its id stays unused).
  // Without it images are numbered in the order they come. With a dataset,
  // throws std::runtime_error naming the file and the first image it lacks.
  void set_image_names(const std::vector<std::string>& names);

  // One predicted image: `name` as listed, its size, its final table, and
  // the suffixes of the label folders it got label files in (dataset<suffix>).
  void add_image(const std::string& name, int width, int height, const det_dict& dets,
                 const std::vector<std::string>& label_suffixes);

  // An image whose prediction failed: for the evaluation, its objects are
  // missed.
  void add_failed_image(const std::string& name);

  // Whether an image done by an interrupted run can be restored into the
  // exports: with a journal, only when it holds the image.
  bool can_restore(const std::string& name) const;

  // An image done by the interrupted run, in its place in the listing: its
  // journal entry goes into the COCO file, its name into the dataset lists.
  // Throws std::logic_error when can_restore(name) is false.
  void add_restored_image(const std::string& name, const std::vector<std::string>& label_suffixes);

  // Completes the COCO file, the results list, each dataset folder's lists
  // and eval.txt; the journal is removed once they are in place.
  void finish();

  // After finish(): the evaluation's figures, or nothing without one.
  const eval_result* evaluation() const { return _eval_result ? &*_eval_result : nullptr; }

 private:
  void add_to_datasets(const std::string& name, const std::vector<std::string>& label_suffixes);
  void add_to_coco(const std::string& name, int width, int height, const det_dict& dets);
  void add_to_evaluation(const std::string& name, const det_dict& dets);
  // The COCO id of image `name`; nothing: the next in call order.
  std::optional<std::int64_t> image_id(const std::string& name) const;

  export_options _options;
  std::filesystem::path _save_dir;
  std::vector<labelmap_entry> _labels;
  std::optional<coco_writer> _coco;
  std::optional<coco_results_writer> _coco_results;
  std::optional<coco_journal> _journal;  // with _coco, _coco_results or _eval
  std::optional<coco_dataset_ids> _dataset;
  std::map<std::string, std::int64_t> _sorted_ids;  // without _dataset
  std::optional<odp::evaluation> _eval;
  std::optional<eval_result> _eval_result;
  std::map<std::string, std::unique_ptr<voc_dataset_writer>> _datasets;  // by suffix
};

// Whether an export that writes the image names as JSON or XML text is on
// (COCO, the VOC lists, the evaluation with its JSON journal): then image
// names must be well-formed UTF-8.
bool exports_need_utf8(const export_options& options);

// What the run of `detector` reads (the model file, the network files, the
// image folder's images, the ground-truth files), for the export checks.
run_inputs inputs_of_run(od_pred& detector);

// The files the export options name, each with its option: the one list
// that check_export_targets sees, so every export option is checked alike.
std::vector<export_target> export_targets(const export_options& options);

// The run's exports from the detector's _exports, its class mappings and
// get_rename_classes(); nothing when no export is switched on. First the
// export targets are checked (check_export_targets against the result
// folder _save_dir and its run_file_names(), and against the run's inputs;
// a target that is the coco_gt_file is refused too): a refused one throws
// usage_error before anything is written, and so does a coco_gt_file without
// a COCO file or results list. Then, with `locks`, each export target is
// locked (run_locks::lock_export) before its journal is opened. With
// coco_gt_file the dataset file is read and each category (but the classes
// renamed to another name) takes its id there; one it lacks throws
// std::runtime_error naming the class and the file.
std::unique_ptr<run_exports> make_run_exports(od_pred& detector, bool resume = false,
                                              run_locks* locks = nullptr);

}  // namespace odp
