#pragma once
// The record of what decides a folder run's results, kept in its result
// folder (run_record_file) so that a resumed run refuses to continue a run
// made with other options, another model file or other network files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace odp {

class od_pred;

// One item of the record: what it is ("option conf_thresh", "class car",
// "network file caffemodel") and its value as text.
struct run_record_item {
  std::string key, value;
  bool operator==(const run_record_item& o) const { return key == o.key && value == o.value; }
};

// The items of a run of `detector`, in a fixed order: every detector option
// except the folders (img_dir, pred_dir) and the network file paths; each
// class of the model with its index, confidence and colour; the renaming;
// the back end asked for and the precision; the calibration table's size
// and XXH3 digest, the detector's get_result_settings() and the
// whole-image pass, each only where it is in use;
// then each network file's size and XXH3 digest (file_digest; a file that
// cannot be read gives its reason as value).
std::vector<run_record_item> run_record_of(od_pred& detector);

// Starts the digests of the detector's network files on threads of their
// own (prefetch_file_digest), for run_record_of to take: called before the
// network starts, they are made while it does.
void prefetch_network_file_digests(od_pred& detector);

// The path of the network file a record key ("network file caffemodel")
// stands for, for check_run_record; nothing for other keys.
using network_file_paths = std::function<std::optional<std::filesystem::path>(const std::string& key)>;
network_file_paths network_file_paths_of(od_pred& detector);

// The record as a JSON object, one member per item in order.
std::string run_record_text(const std::vector<run_record_item>& items);

// The items of a record text; throws std::runtime_error naming `file` when
// the text is no record.
std::vector<run_record_item> parse_run_record(const std::string& text,
                                              const std::filesystem::path& file);

// The first difference between an earlier run's items and this run's, as
// "<key>: '<earlier>' in the earlier run, '<now>' now" (a missing item
// shows as "(none)"); empty when they are equal.
std::string first_difference(const std::vector<run_record_item>& earlier,
                             const std::vector<run_record_item>& now);

// For --resume: reads the record in `save_dir` and throws std::runtime_error
// "cannot resume: '<file>' ... <first difference>" when it differs from
// `now`. A result folder without a record (a run of an earlier version) is
// accepted. A network file whose digest the stored record holds in the
// fnv1a64 form (fnv1a64_file_digest) is compared in that form, its file
// found by `paths`.
void check_run_record(const std::filesystem::path& save_dir,
                      const std::vector<run_record_item>& now, const network_file_paths& paths = {});

// Writes the record into `save_dir` (replacing an earlier one).
void write_run_record(const std::filesystem::path& save_dir,
                      const std::vector<run_record_item>& items);

}  // namespace odp
