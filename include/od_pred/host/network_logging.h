#pragma once
// The network library's own logging.

namespace odp {

// Silences the network library's own logging: sets GLOG_minloglevel to "3"
// and OpenCV's log level to silent. Runs its work once per process.
void silence_network_logging();

}  // namespace odp
