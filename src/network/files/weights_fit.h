#pragma once
// Whether the blobs of a weights file fit the layers of a network
// definition, checked before OpenCV builds the network (whose assertions
// name no layer).
#include <map>
#include <string>
#include <vector>

#include "network/files/net_definition.h"
#include "network/files/weights_file.h"

namespace odp {

// Throws std::runtime_error naming the files, the layer, the shape its
// definition asks for and the shape found: a convolution or fully connected
// layer without weights, weights whose output count or kernel differs from
// num_output and the kernel size, a bias of another length, a missing bias
// where bias_term holds. `held` is weight_shapes of `caffemodel`.
void check_weights_fit(const net_decl& def, const std::map<std::string, std::vector<blob_shape>>& held,
                       const std::string& prototxt, const std::string& caffemodel);

}  // namespace odp
