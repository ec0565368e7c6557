// What --workers auto measures of the first detector's network.
#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include <od_pred/host/worker_count.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

#include "network/caffe_net.h"
#include "network/cfg.h"
#include "network/onednn/dnnl_net.h"

namespace odp {

namespace {

// VmRSS of /proc/self/status, in bytes (0 when unknown).
std::uint64_t resident_bytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  return 0;
}

// Bytes one further worker takes beside the shared weights, or nothing
// when its network would not share them.
std::optional<std::uint64_t> shared_worker_bytes(const std::shared_ptr<caffe::Net>& net) {
  if (!net || !net->runs_on_onednn() || !caffe::Net::executor_of(net)) return std::nullopt;
  onednn::dnnl_net& dnnl = *net->onednn_network();
  const int long_side = fast_rcnn_config::TEST_MAX_SIZE, short_side = fast_rcnn_config::TEST_SCALES;
  const std::size_t trunk = std::max(dnnl.activation_bytes_for(short_side, long_side),
                                     dnnl.activation_bytes_for(long_side, short_side));
  return static_cast<std::uint64_t>(trunk) / 4 * 5;
}

}  // namespace

int auto_workers_for(od_pred& first, int cpus) {
  const std::uint64_t before = resident_bytes();
  try {
    first.init_caffe();
  } catch (const std::exception&) {
    return 1;  // the run reports it
  }
  const std::uint64_t loaded = resident_bytes() - std::min(before, resident_bytes());
  worker_memory m;
  const std::optional<std::uint64_t> shared = shared_worker_bytes(first._caffe_net);
  m.per_worker = shared ? *shared : 2 * loaded;
  m.available = available_memory();
  const int n = auto_workers(m, cpus);
  log::info("--workers auto: {} worker{} ({} processors, {:.0f} MB available, {:.0f} MB per worker{})", n,
            n == 1 ? "" : "s", cpus, static_cast<double>(m.available) / 1e6, static_cast<double>(m.per_worker) / 1e6,
            shared ? ", the weights shared" : ", each with its own weights");
  return n;
}

}  // namespace odp
