// The opt-in exports of a folder run.
#include "run/reports/run_exports.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <od_pred/od_pred.h>
#include <od_pred/host/image_record.h>
#include "run/run_locks.h"
#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

// Feeds each image of a folder run to the exports that are switched on and completes them at the
// end. Each writer sits in an optional or a map, and the add methods pass over the ones that are
// absent. make_run_exports checks and locks the targets before it constructs the object, because
// the constructor already sets up the writers and the journal. Then come set_image_names, one add
// call per image, and finish(). New images are recorded in the journal as they arrive; restored
// ones are read from it and take the same path into the writers.
run_exports::run_exports(const export_options& options, std::filesystem::path save_dir,
                         std::vector<coco_category> categories,
                         std::vector<labelmap_entry> labels, bool resume,
                         std::vector<std::string> eval_classes,
                         std::optional<coco_dataset_ids> dataset)
    : _options(options),
      _save_dir(std::move(save_dir)),
      _labels(std::move(labels)),
      _dataset(std::move(dataset)) {
  // The label map and the ground-truth folder are checked now, so that a
  // fault ends the run before the first image rather than after the last.
  if (_options.voc_compat) (void)labelmap_text(_labels);
  // An empty eval_dir means no evaluation; _eval then stays unset and add_to_evaluation returns at
  // once.
  if (!_options.eval_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(_options.eval_dir, ec))
      throw std::runtime_error(fmt::format(
          "evaluation: the ground-truth folder '{}' does not exist or is no folder",
          _options.eval_dir));
    _eval.emplace(std::move(eval_classes));
  }
  // Taken from the member, because the parameter `dataset` was already moved from in the
  // initializer list.
  const std::string closed_by = _dataset ? _dataset->file().string() : std::string();
  // The results writer comes before the COCO writer, which takes `categories` by move and leaves
  // nothing to rely on.
  if (!_options.coco_results_file.empty())
    _coco_results.emplace(_options.coco_results_file, categories, closed_by);
  if (!_options.coco_file.empty())
    _coco.emplace(_options.coco_file, std::move(categories), closed_by);
  // One journal for every export that needs the tables of earlier images.
  if (_coco)
    _journal.emplace(_options.coco_file, resume);
  else if (_coco_results)
    _journal.emplace(_options.coco_results_file, resume);
  else if (_eval)
    _journal.emplace(_save_dir / eval_report_file, resume);
}

// Without a dataset the ids are worked out from the whole list of names, so an image's id does not
// depend on which other images fail. With a dataset this is only a check, and it is needed only
// when a COCO output will ask for ids.
void run_exports::set_image_names(const std::vector<std::string>& names) {
  if (!_dataset) {
    _sorted_ids = sorted_image_ids(names);
    return;
  }
  if (!_coco && !_coco_results) return;
  // Every image is looked up before the first is predicted; the error names
  // the first one missing and counts the others.
  std::optional<std::string> first;
  // Counts the first missing image too, hence the "- 1" below: with three missing, the error gives
  // the first one's message followed by "(and 2 more images of the folder)".
  std::size_t missing = 0;
  for (const std::string& name : names) {
    try {
      (void)_dataset->image_id(name);
    } catch (const std::runtime_error& e) {
      if (!first) first = e.what();
      ++missing;
    }
  }
  if (first)
    throw std::runtime_error(missing == 1 ? *first
                                          : fmt::format("{} (and {} more images of the folder)",
                                                        *first, missing - 1));
}

// Three sources in order: the dataset, the ids from set_image_names, or nothing, which lets the
// writers number the images themselves. Once names were set, an unknown name is a caller's error
// and throws, so that the two ways of numbering never mix in one file.
std::optional<std::int64_t> run_exports::image_id(const std::string& name) const {
  if (_dataset) return _dataset->image_id(name);
  if (const auto it = _sorted_ids.find(name); it != _sorted_ids.end()) return it->second;
  if (!_sorted_ids.empty())
    throw std::logic_error("the exports' image names hold no image named '" + name + "'");
  return std::nullopt;
}

// Without a journal the answer is yes for any name: the VOC lists are then the only export
// possible, and they need just the name and the suffixes.
bool run_exports::can_restore(const std::string& name) const {
  return !_journal || _journal->find(name) != nullptr;
}

// Nothing is recorded here, since the entry comes from the journal itself. Size and table are the
// journal's, so the image does not have to be predicted again.
void run_exports::add_restored_image(const std::string& name,
                                     const std::vector<std::string>& label_suffixes) {
  if (!can_restore(name))
    throw std::logic_error("the exports' journal holds no image named '" + name + "'");
  if (_journal) {
    const coco_journal_entry& e = *_journal->find(name);
    add_to_coco(name, e.width, e.height, e.dets);
    add_to_evaluation(name, e.dets);
  }
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_to_coco(const std::string& name, int width, int height,
                              const det_dict& dets) {
  if (!_coco && !_coco_results) return;
  const std::optional<std::int64_t> id = image_id(name);
  if (_coco) {
    if (id)
      _coco->add_image(name, *id, width, height, dets);
    else
      _coco->add_image(name, width, height, dets);
  }
  if (_coco_results) {
    if (id)
      _coco_results->add_image(name, *id, dets);
    else
      _coco_results->add_image(name, dets);
  }
}

// An empty table goes to the evaluation only. The image gets no journal entry, so with a journal
// can_restore() is false for it in a resumed run.
void run_exports::add_failed_image(const std::string& name) { add_to_evaluation(name, {}); }

// An image without an annotation file is handed over by name alone, apart from the scored ones,
// and its detections are not passed on.
void run_exports::add_to_evaluation(const std::string& name, const det_dict& dets) {
  if (!_eval) return;
  const std::filesystem::path truth = annotation_path(_options.eval_dir, name);
  std::error_code ec;
  if (std::filesystem::exists(truth, ec))
    _eval->add_image(read_voc_annotation(truth), dets);
  else
    _eval->add_unannotated(name);
}

void run_exports::add_image(const std::string& name, int width, int height, const det_dict& dets,
                            const std::vector<std::string>& label_suffixes) {
  // Recorded before the writers see the image, so the entry is already there if one of them
  // throws.
  if (_journal) _journal->record(name, width, height, dets);
  add_to_coco(name, width, height, dets);
  add_to_evaluation(name, dets);
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_to_datasets(const std::string& name,
                                  const std::vector<std::string>& label_suffixes) {
  if (!_options.voc_compat) return;
  for (const std::string& suffix : label_suffixes) {
    // operator[] makes an empty slot for a new suffix, and the writer is created on first use.
    // Only suffixes that some image really had get a dataset writer.
    auto& dataset = _datasets[suffix];
    if (!dataset)
      dataset = std::make_unique<voc_dataset_writer>(_save_dir / dataset_folder(suffix), _labels);
    dataset->add_image(name);
  }
}

// The journal goes last: if an earlier step throws, it is not removed and a resumed run can still
// read the tables of the finished images.
void run_exports::finish() {
  for (auto& [suffix, dataset] : _datasets) dataset->finish();
  if (_coco) _coco->finish();
  if (_coco_results) _coco_results->finish();
  if (_eval) {
    _eval_result = _eval->result();
    write_file_replacing(_save_dir / eval_report_file, eval_text(*_eval_result, _options.eval_dir),
                         "evaluation");
  }
  if (_journal) _journal->remove();
}

bool exports_need_utf8(const export_options& options) {
  // The evaluation's journal of earlier images is JSON too.
  return !options.coco_file.empty() || !options.coco_results_file.empty() ||
         !options.eval_dir.empty() || options.voc_compat;
}

// The --coco_gt file is left out because it is only read; make_run_exports adds it for the target
// check but not for locking.
std::vector<export_target> export_targets(const export_options& options) {
  std::vector<export_target> out;
  if (!options.coco_file.empty()) out.push_back({"--coco", options.coco_file});
  if (!options.coco_results_file.empty())
    out.push_back({"--coco_results", options.coco_results_file});
  return out;
}

// Options that are absent or have no text add no entry, so the checks compare only with inputs
// that were really given.
run_inputs inputs_of_run(od_pred& detector) {
  run_inputs inputs;
  const export_options& options = detector._exports;
  if (!options.model_file.empty()) inputs.files.push_back({options.model_file, "the model file"});
  for (const char* name : {"prototxt", "caffemodel"})
    if (detector._args.has(name))
      if (auto path = detector._args.text(name))
        inputs.files.push_back({*path, fmt::format("the network file ({})", name)});
  if (detector._args.has("img_dir"))
    if (auto dir = detector._args.text("img_dir"))
      inputs.folders.push_back({*dir, ".jpg", "an image of the image folder"});
  if (!options.eval_dir.empty())
    inputs.folders.push_back({options.eval_dir, ".xml", "a ground-truth file"});
  return inputs;
}

namespace {

// The categories a run can give boxes of (all of `categories` but the
// classes renamed to another name) with the ids of `dataset`.
std::vector<coco_category> dataset_categories(const std::vector<coco_category>& categories,
                                              const class_rename_map& renames,
                                              const coco_dataset_ids& dataset) {
  std::vector<coco_category> out;
  for (const coco_category& c : categories) {
    const auto renamed = renames.find(c.name);
    // With car renamed to vehicle, car is skipped before its id is looked up, so the dataset need
    // not hold it. A class renamed to its own name stays.
    if (renamed != renames.end() && renamed->second != c.name) continue;
    out.push_back({dataset.category_id(c.name), c.name});
  }
  return out;
}

}  // namespace

// The order matters: option and target checks first, then the locks, and only then the
// constructor, which opens the journal. A refused target therefore stops the run before any export
// is touched.
std::unique_ptr<run_exports> make_run_exports(od_pred& detector, bool resume, run_locks* locks) {
  const export_options& options = detector._exports;
  const std::filesystem::path dir(detector._save_dir);
  std::vector<std::filesystem::path> own;
  for (const char* name : run_file_names()) own.push_back(dir / name);
  std::vector<export_target> targets = export_targets(options);
  const bool coco = !options.coco_file.empty() || !options.coco_results_file.empty();
  if (!options.coco_gt_file.empty()) {
    if (!coco) throw usage_error("argument --coco_gt: only with --coco or --coco_results", "");
    // Checked first, so that an export naming the same file is refused.
    targets.insert(targets.begin(), {"--coco_gt", options.coco_gt_file});
  }
  check_export_targets(targets, dir, own, inputs_of_run(detector));
  // The dataset file is only read, so only the exports are locked.
  if (locks)
    for (const export_target& t : export_targets(options)) locks->lock_export(t);
  // Returns only after the checks, so a --coco_gt without a COCO output is refused even when no
  // export is on.
  if (!options.voc_compat && !coco && options.eval_dir.empty()) return nullptr;
  const class_rename_map renames = detector.get_rename_classes();
  std::vector<coco_category> categories;
  if (coco) categories = coco_categories(detector._model_index, renames);
  std::optional<coco_dataset_ids> dataset;
  // A dataset file implies a COCO output, as the check above threw otherwise, so `categories` has
  // been filled by now.
  if (!options.coco_gt_file.empty()) {
    dataset = coco_dataset_ids::read(options.coco_gt_file);
    categories = dataset_categories(categories, renames, *dataset);
  }
  return std::make_unique<run_exports>(
      options, detector._save_dir, std::move(categories),
      labelmap_entries(detector._model_index, detector._model_color, renames), resume,
      sorted_class_names(detector._model_index), std::move(dataset));
}

}  // namespace odp
