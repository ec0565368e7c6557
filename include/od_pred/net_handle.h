#pragma once
// The network a detector runs its tiles through, as the public API passes
// it to im_detect: an opaque handle. Users pass it on (a derived
// im_detect hands it to the default version); only the library reaches the
// network behind it.
#include <memory>
#include <utility>

namespace odp {

namespace caffe {
class Net;
}

class net_handle {
 public:
  // No network: what im_detect gets when an overridden init_caffe made none.
  net_handle() = default;
  // The detector's `_caffe_net`; the handle shares its ownership.
  explicit net_handle(std::shared_ptr<caffe::Net> net) : net_(std::move(net)) {}

  // Whether there is a network behind the handle.
  explicit operator bool() const noexcept { return static_cast<bool>(net_); }
  // Whether two handles name the same network.
  bool operator==(const net_handle& other) const noexcept { return net_ == other.net_; }
  bool operator!=(const net_handle& other) const noexcept { return net_ != other.net_; }

 private:
  friend struct net_access;  // the library's way to the network
  std::shared_ptr<caffe::Net> net_;
};

}  // namespace odp
