#pragma once
// The opt-in exports of one folder run (export_options): the COCO file and
// the folder-level files of the VOC datasets. A run makes one run_exports
// once its result folder is known, hands it every successfully predicted
// image in listing order after the image's own outputs are written, and
// finishes it after the last image. A run that ends with an error never
// reaches finish(): no COCO file and no dataset list is left behind, only
// what the images' own outputs wrote.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/det.h>
#include <od_pred/export_options.h>
#include "outputs/coco_export.h"
#include "outputs/coco_journal.h"
#include "outputs/voc_dataset.h"

namespace odp {

class od_pred;

class run_exports {
 public:
  // `categories` and `labels` are the run's classes for the COCO file and
  // for labelmap.txt. Opens the COCO part files when a COCO file is asked.
  // With `resume`, the COCO journal of the interrupted run is read back.
  run_exports(const export_options& options, std::filesystem::path save_dir,
              std::vector<coco_category> categories, std::vector<labelmap_entry> labels,
              bool resume = false);

  // One predicted image: `name` as listed, its size, its final table, and
  // the suffixes of the label folders it got label files in (dataset<suffix>).
  void add_image(const std::string& name, int width, int height, const det_dict& dets,
                 const std::vector<std::string>& label_suffixes);

  // Whether an image done by an interrupted run can be restored into the
  // exports: with a COCO file, only when its journal holds the image.
  bool can_restore(const std::string& name) const;

  // An image done by the interrupted run, in its place in the listing: its
  // journal entry goes into the COCO file, its name into the dataset lists.
  // Throws std::logic_error when can_restore(name) is false.
  void add_restored_image(const std::string& name, const std::vector<std::string>& label_suffixes);

  // Completes the COCO file and each dataset folder's lists; the journal is
  // removed once the COCO file is in place.
  void finish();

 private:
  void add_to_datasets(const std::string& name, const std::vector<std::string>& label_suffixes);

  export_options _options;
  std::filesystem::path _save_dir;
  std::vector<labelmap_entry> _labels;
  std::optional<coco_writer> _coco;
  std::optional<coco_journal> _journal;  // with _coco
  std::map<std::string, std::unique_ptr<voc_dataset_writer>> _datasets;  // by suffix
};

// The run's exports from the detector's _exports, its class mappings and
// get_rename_classes(); nothing when no export is switched on.
std::unique_ptr<run_exports> make_run_exports(od_pred& detector, bool resume = false);

}  // namespace odp
