#pragma once
// The network's classes that a model configuration leaves out: score
// columns 1 .. K-1 of a network with K columns (0 is the background) that
// no class of the model maps to. Their detections are never reported, so a
// model listing fewer classes than its network is warned of once.
#include <string>
#include <vector>

#include <od_pred/class_maps.h>

namespace odp {

// The columns 1 .. num_classes - 1 that no index of `model_index` names,
// ascending.
std::vector<int> columns_left_out(const class_index_map& model_index, int num_classes);

// Ascending columns as runs: "4", "4..20", "2, 5..7, 9".
std::string column_runs(const std::vector<int>& columns);

// The warning for a model whose classes leave out columns of network
// `prototxt` (K = num_classes columns), naming the model file `model_file`
// (or "the model configuration" when empty), how many of the network's
// classes it lists, and the columns it leaves out; empty when it leaves
// none out.
std::string classes_left_out_warning(const class_index_map& model_index, int num_classes,
                                     const std::string& prototxt, const std::string& model_file);

// Logs classes_left_out_warning at info as "warning: ...", once per process
// for each distinct text (the detectors of a parallel run share one).
void warn_of_classes_left_out(const class_index_map& model_index, int num_classes,
                              const std::string& prototxt, const std::string& model_file);

}  // namespace odp
