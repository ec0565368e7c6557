// The opt-in exports of a folder run.
#include "run/run_exports.h"

#include <stdexcept>
#include <utility>

#include <od_pred/od_pred.h>
#include "outputs/output_paths.h"

namespace odp {

// Passes a run's images on to a COCO file with its journal and to one VOC dataset writer per label
// folder suffix, depending on the options. The COCO writer and the journal are created together,
// which is why the methods test one and then use the other. New and restored images take separate
// entry points but share the dataset step, and finish completes whatever was opened.
run_exports::run_exports(const export_options& options, std::filesystem::path save_dir,
                         std::vector<coco_category> categories,
                         std::vector<labelmap_entry> labels, bool resume)
    : _options(options), _save_dir(std::move(save_dir)), _labels(std::move(labels)) {
  // The label map is checked now, so a class it cannot hold ends the run
  // before the first image rather than after the last.
  if (_options.voc_compat) (void)labelmap_text(_labels);
  if (!_options.coco_file.empty()) {
    _coco.emplace(_options.coco_file, std::move(categories));
    _journal.emplace(_options.coco_file, resume);
  }
}

// Without a journal any name passes, since the VOC lists need nothing but the name.
bool run_exports::can_restore(const std::string& name) const {
  return !_journal || _journal->find(name) != nullptr;
}

void run_exports::add_restored_image(const std::string& name,
                                     const std::vector<std::string>& label_suffixes) {
  if (!can_restore(name))
    throw std::logic_error("the COCO journal holds no image named '" + name + "'");
  if (_coco) {
    // The check above guarantees that the entry exists. It is not recorded again, as the journal
    // already holds it.
    const coco_journal_entry& e = *_journal->find(name);
    _coco->add_image(name, e.width, e.height, e.dets);
  }
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_image(const std::string& name, int width, int height, const det_dict& dets,
                            const std::vector<std::string>& label_suffixes) {
  if (_coco) {
    // A later resume reads this entry back; without it can_restore would refuse the image.
    _journal->record(name, width, height, dets);
    _coco->add_image(name, width, height, dets);
  }
  add_to_datasets(name, label_suffixes);
}

void run_exports::add_to_datasets(const std::string& name,
                                  const std::vector<std::string>& label_suffixes) {
  if (!_options.voc_compat) return;
  for (const std::string& suffix : label_suffixes) {
    // A new suffix yields a null pointer here, so its writer is made with its first image, and a
    // suffix that no image used gets no lists.
    auto& dataset = _datasets[suffix];
    if (!dataset)
      dataset = std::make_unique<voc_dataset_writer>(_save_dir / dataset_folder(suffix), _labels);
    dataset->add_image(name);
  }
}

void run_exports::finish() {
  for (auto& [suffix, dataset] : _datasets) dataset->finish();
  if (_coco) {
    _coco->finish();
    // Comes last so that an error while finishing the datasets or the COCO file leaves the journal
    // for a resume.
    _journal->remove();
  }
}

std::unique_ptr<run_exports> make_run_exports(od_pred& detector, bool resume) {
  const export_options& options = detector._exports;
  if (!options.voc_compat && options.coco_file.empty()) return nullptr;
  const class_rename_map renames = detector.get_rename_classes();
  std::vector<coco_category> categories;
  if (!options.coco_file.empty()) categories = coco_categories(detector._model_index, renames);
  return std::make_unique<run_exports>(
      options, detector._save_dir, std::move(categories),
      labelmap_entries(detector._model_index, detector._model_color, renames), resume);
}

}  // namespace odp
