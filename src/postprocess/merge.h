#pragma once
// Fusing overlapping detection rows: the pairwise step, the two scanning
// workers and the table-level merges built on them.
//
// The workers and the table-level merges take the step below them as a
// callable, so the detector can route every call through its own (possibly
// overridden) methods.
#include <functional>
#include <string>

#include <od_pred/det.h>

namespace odp {

// The pairwise step with its score mode and threshold already bound.
using pair_merge = std::function<det_pair(const det&, const det&)>;
// A same-class worker with its score mode and threshold already bound.
using rows_merge = std::function<det_rows(const det_rows&)>;
// A cross-list worker with its score mode and threshold already bound.
using rows_pair_merge = std::function<det_rows_pair(const det_rows&, const det_rows&)>;

// Two rows whose cal_iou is strictly above `iou_thresh` fuse into the
// smallest box holding both. Its score is the larger score, or with
// `out_conf` exactly "SUM" the sum of both capped at 1.0. The fused row goes
// first when det1's score is strictly higher, second otherwise (equal
// scores included); the other place is empty. Without a merge both rows
// come back unchanged.
det_pair merge_det(const det& det1, const det& det2, const std::string& out_conf,
                   double iou_thresh);

// Repeatedly scans all ordered pairs (i, j) of a working copy of `dets`,
// skipping pairs of equal rows; at the first pair `merge` fuses, removes the
// first row equal to row i, then the first equal to row j, appends the fused
// row and scans again. Returns the list left by a scan without a merge
// (`dets` itself when it has fewer than two rows).
det_rows _do_merge_same_class_dets(const det_rows& dets, const pair_merge& merge);

// Scans the pairs (i of dets1, j of dets2) of working copies; at the first
// pair `merge` fuses, removes row i from list 1 and row j from list 2,
// appends the fused row to the list of the outcome's place and scans again.
// Stops when a scan finds nothing or a list is empty.
det_rows_pair _do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                        const pair_merge& merge);

// Per class: no rows - left out; one row - kept as it is; otherwise the rows
// go through `merge_rows`, logged at debug level ("##### <class>: merge
// boxes", the rows, ">>>>>", the new rows, "<<<<< <change in count>").
det_dict merge_same_class_dets(const det_dict& dets, const rows_merge& merge_rows);

// Both lists through `merge_lists`, logged at debug level (both lists,
// ">>>>>", both new lists, "<<<<< <change 1>, <change 2>").
det_rows_pair merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                    const rows_pair_merge& merge_lists);

}  // namespace odp
