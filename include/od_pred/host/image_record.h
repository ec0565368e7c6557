#pragma once
// What the folder run keeps of one image once it is done: a record of plain
// values, the same whichever driver (sequential loop, worker pool, a
// distributed runner) produced it, and the report lines made from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/class_maps.h>
#include <od_pred/det.h>
#include <od_pred/pred_result.h>

namespace odp {

struct image_record {
  std::size_t index = 0;  // position in the listing, from 0
  std::string name;       // file name as listed (without folder)

  bool failed = false;    // the prediction gave no table: a "Failed!" line, nothing else
  std::string failure;    // why, for a failed image
  bool restored = false;  // read back from the report files of an earlier run

  double tm = 0;         // tm_imread + tm_result.total + tm_save
  double tm_imread = 0;  // reading and decoding the file
  double tm_save = 0;    // the save step
  pred_timings tm_result;

  int width = 0, height = 0;           // of the decoded image (0 when restored or failed)
  std::string result_text;             // the result word of get_pred_result_text
  std::vector<std::int64_t> det_stat;  // rows per class of the sorted class list
  det_dict dets;                       // the final table (empty when restored or failed)
  std::vector<std::string> files;      // files written, relative to the result folder
};

// Class names ordered by ascending class index; classes sharing an index
// keep the mapping's order. These are the count columns of "detail.csv".
std::vector<std::string> sorted_class_names(const class_index_map& index);

// The row count of each class of `keys` in `dets` (0 for a class without an
// entry); entries of other classes are not counted.
std::vector<std::int64_t> det_stat_of(const det_dict& dets, const std::vector<std::string>& keys);

// The record's "tm.csv" and "detail.csv" lines (without line end).
std::string tm_csv_line(const image_record& r);
std::string detail_csv_line(const image_record& r);

// The largest class count a restored "detail.csv" line may hold.
inline constexpr std::uint64_t max_restored_count = std::uint64_t(1) << 32;

// A "tm.csv" line read back: the name and the eleven times. The name is
// everything before the last eleven fields, so names with spaces come back
// whole. Nothing when the line is not one the run can have written: each
// time a finite, non-negative number with exactly three decimals, a
// non-empty name without control characters.
std::optional<image_record> parse_tm_csv_line(const std::string& line);

// A "detail.csv" line with `classes` count columns read back: name, result
// word (one field) and counts (decimal integers from 0 to
// max_restored_count, no sign or leading zeros; name and word non-empty,
// without control characters). Nothing when the line does not have that shape.
std::optional<image_record> parse_detail_csv_line(const std::string& line, std::size_t classes);

}  // namespace odp
