#pragma once
// Which library runs the network on the processor. `automatic` takes
// oneDNN for a network whose every layer it supports, else OpenCV's DNN
// module; `onednn` insists on oneDNN (a network it cannot run is an error
// naming the layer); `opencv` always takes OpenCV. The graphics-card modes
// always run on OpenCV.
#include <string>

namespace odp {

enum class network_backend { automatic, onednn, opencv };

// "auto", "onednn", "opencv".
std::string network_backend_name(network_backend b);
// The backend named `text` ("auto", "onednn" or "opencv"); throws
// std::invalid_argument naming the text and the three names otherwise.
network_backend network_backend_named(const std::string& text);

}  // namespace odp
