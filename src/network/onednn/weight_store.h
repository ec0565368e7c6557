#pragma once
// Weights in oneDNN memory, made once and read by every executor of one
// network: per key (a layer of a sequence, a step of the heads) the
// memories made so far, each in its own descriptor (layout and number
// format). Executors on several threads ask for them while they make their
// primitives; the store is locked for each request, so a memory is made
// once and every executor gets the same one. A memory, once held, is only
// read (primitives take it as their weights).
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

namespace odp::onednn {

class weight_store {
 public:
  // Calls `use` with the memories held for `key` (empty at first), under
  // the store's lock: `use` looks for the one it wants and adds what it
  // makes. Returns what `use` returns.
  dnnl::memory with(const std::string& key, const std::function<dnnl::memory(std::vector<dnnl::memory>&)>& use);

  // The memory of `key` in descriptor `md`, made by `make` (under the lock)
  // when the store holds none yet.
  dnnl::memory get(const std::string& key, const dnnl::memory::desc& md, const std::function<dnnl::memory()>& make);

  // Bytes of every memory held (as their descriptors size them).
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<dnnl::memory>> held_;
};

}  // namespace odp::onednn
