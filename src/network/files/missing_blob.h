#pragma once
// Every blob a layer reads comes from before it: a declared input, or a top
// of an earlier layer (in file order, as Caffe and OpenCV build the net).
#include <string>

#include "network/files/net_definition.h"

namespace odp {

// Throws std::runtime_error naming the definition file `prototxt`, the
// first layer (its name, type and line) that reads a blob nothing before it
// writes, and that blob; and the layer writing it later, if one does.
void check_bottoms_written(const net_decl& def, const std::string& prototxt);

}  // namespace odp
