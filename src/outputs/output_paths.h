#pragma once
// The names of every folder and file a run writes below its result folder.
// The writers, the output selection, resume, the exports and the reports take
// their names from here, so that what one writes the others find.
#include <cstddef>
#include <string>
#include <vector>

namespace odp {

// ---- the per-image outputs (each folder name followed by the output's
// folder suffix, e.g. "images_pred_all")

// The two kinds of drawn image: the result image and the mark image.
enum class drawn_kind { result, mark };

// images_pred<suffix> / images_mark<suffix>: the drawn images, named as the
// detector's prefix hook and the listed name give.
std::string images_folder(drawn_kind kind, const std::string& dir_suffix);
// data_pred<suffix> / data_mask<suffix>: one data file per drawn image.
std::string data_folder(drawn_kind kind, const std::string& dir_suffix);
// The data file of a drawn image: <name without extension>.csv.
std::string data_file_name(const std::string& im_name);

// dataset<suffix>: the label files, and the VOC lists of the export.
std::string dataset_folder(const std::string& dir_suffix);
// Folders inside dataset<suffix>: the quality-100 JPEG copies, the
// annotations and the VOC image list.
inline constexpr const char* dataset_images_folder = "JPEGImages";
inline constexpr const char* dataset_annotations_folder = "Annotations";
inline constexpr const char* dataset_lists_folder = "ImageSets/Main";
// <name without extension>.jpg and .xml: the label files of a listed image.
std::string dataset_image_name(const std::string& im_name);
std::string annotation_name(const std::string& im_name);
// The VOC export's image list (in dataset_lists_folder) and label map (in
// the dataset folder).
inline constexpr const char* dataset_list_file = "default.txt";
inline constexpr const char* labelmap_file = "labelmap.txt";

// The files each output writes, relative to the result folder, in the order
// they are made: the data file first (with `save_data`), then the image.
std::vector<std::string> drawn_image_paths(drawn_kind kind, const std::string& im_name,
                                           const std::string& dir_suffix, bool save_data);
// dataset<suffix>/Annotations/<basename>.xml and
// dataset<suffix>/JPEGImages/<basename>.jpg.
std::vector<std::string> label_file_paths(const std::string& im_name,
                                          const std::string& dir_suffix);

// ---- the reports of a folder run, in the result folder
inline constexpr const char* tm_report_file = "tm.csv";
inline constexpr const char* detail_report_file = "detail.csv";
inline constexpr const char* summary_report_file = "summary.txt";
// The evaluation against ground truth (export_options::eval_dir); the
// exports' journal lies beside it when no COCO file or results list holds it.
inline constexpr const char* eval_report_file = "eval.txt";
// The record of what decides a run's results, which a resumed run compares.
inline constexpr const char* run_record_file = "run_record.json";
// The files a folder run keeps directly in its result folder: the three
// reports, eval_report_file, html_report_file and run_record_file.
std::vector<const char*> run_file_names();

// ---- the HTML report: its first page in the result folder; its further
// pages (page_N.html), their fragments (temporaries) and the thumbnails in
// html_report_dir.
inline constexpr const char* html_report_file = "report.html";
inline constexpr const char* html_report_dir = "report_files";
inline constexpr const char* thumbnail_dir = "report_files/thumbs";
std::string html_page_name(std::size_t page);

// ---- temporaries: every file is written under temporary_file_name()
// (common/written_file.h, ".odp-<pid>-<n>.tmp") in its folder, then renamed.
// The COCO export's resume journal: <coco file><suffix>.
inline constexpr const char* coco_journal_suffix = ".journal";

}  // namespace odp
