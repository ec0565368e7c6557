// The opt-in exports of a folder run.
#include "run/reports/run_exports.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <od_pred/od_pred.h>
#include <od_pred/host/image_record.h>
#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

run_exports::run_exports(const export_options& options, std::filesystem::path save_dir,
                         std::vector<coco_category> categories,
                         std::vector<labelmap_entry> labels, bool resume,
                         std::vector<std::string> eval_classes)
    : _options(options), _save_dir(std::move(save_dir)), _labels(std::move(labels)) {
  // The label map and the ground-truth folder are checked now, so that a
  // fault ends the run before the first image rather than after the last.
  if (_options.voc_compat) (void)labelmap_text(_labels);
  if (!_options.eval_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(_options.eval_dir, ec))
      throw std::runtime_error(fmt::format(
          "evaluation: the ground-truth folder '{}' does not exist or is no folder",
          _options.eval_dir));
    _eval.emplace(std::move(eval_classes));
  }
  if (!_options.coco_results_file.empty())
    _coco_results.emplace(_options.coco_results_file, categories);
  if (!_options.coco_file.empty()) _coco.emplace(_options.coco_file, std::move(categories));
  // One journal for every export that needs the tables of earlier images.
  if (_coco)
    _journal.emplace(_options.coco_file, resume);
  else if (_coco_results)
    _journal.emplace(_options.coco_results_file, resume);
  else if (_eval)
    _journal.emplace(_save_dir / eval_report_file, resume);
}

bool run_exports::can_restore(const std::string& name) const {
  return !_journal || _journal->find(name) != nullptr;
}

void run_exports::add_restored_image(const std::string& name,
                                     const std::vector<std::string>& label_suffixes) {
  if (!can_restore(name))
    throw std::logic_error("the exports' journal holds no image named '" + name + "'");
  if (_journal) {
    const coco_journal_entry& e = *_journal->find(name);
    if (_coco) _coco->add_image(name, e.width, e.height, e.dets);
    if (_coco_results) _coco_results->add_image(name, e.dets);
    add_to_evaluation(name, e.dets);
  }
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_failed_image(const std::string& name) { add_to_evaluation(name, {}); }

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
  if (_journal) _journal->record(name, width, height, dets);
  if (_coco) _coco->add_image(name, width, height, dets);
  if (_coco_results) _coco_results->add_image(name, dets);
  add_to_evaluation(name, dets);
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_to_datasets(const std::string& name,
                                  const std::vector<std::string>& label_suffixes) {
  if (!_options.voc_compat) return;
  for (const std::string& suffix : label_suffixes) {
    auto& dataset = _datasets[suffix];
    if (!dataset)
      dataset = std::make_unique<voc_dataset_writer>(_save_dir / dataset_folder(suffix), _labels);
    dataset->add_image(name);
  }
}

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
  return !options.coco_file.empty() || options.voc_compat;
}

std::vector<export_target> export_targets(const export_options& options) {
  std::vector<export_target> out;
  if (!options.coco_file.empty()) out.push_back({"--coco", options.coco_file});
  if (!options.coco_results_file.empty())
    out.push_back({"--coco_results", options.coco_results_file});
  return out;
}

std::unique_ptr<run_exports> make_run_exports(od_pred& detector, bool resume) {
  const export_options& options = detector._exports;
  const std::filesystem::path dir(detector._save_dir);
  std::vector<std::filesystem::path> own;
  for (const char* name : run_file_names()) own.push_back(dir / name);
  check_export_targets(export_targets(options), dir, own);
  if (!options.voc_compat && options.coco_file.empty() && options.coco_results_file.empty() &&
      options.eval_dir.empty())
    return nullptr;
  const class_rename_map renames = detector.get_rename_classes();
  std::vector<coco_category> categories;
  if (!options.coco_file.empty() || !options.coco_results_file.empty())
    categories = coco_categories(detector._model_index, renames);
  return std::make_unique<run_exports>(
      options, detector._save_dir, std::move(categories),
      labelmap_entries(detector._model_index, detector._model_color, renames), resume,
      sorted_class_names(detector._model_index));
}

}  // namespace odp
