/*
 * Keeps the memories in one map behind one mutex; get searches and extends a key's list through
 * with, so lookup and creation share one lock.
 */
#include "network/onednn/weight_store.h"

namespace odp::onednn {

dnnl::memory weight_store::with(const std::string& key,
                                const std::function<dnnl::memory(std::vector<dnnl::memory>&)>& use) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unseen key gets an empty list. The callback must not call the store again: std::mutex is
  // not recursive.
  return use(held_[key]);
}

dnnl::memory weight_store::get(const std::string& key, const dnnl::memory::desc& md,
                               const std::function<dnnl::memory()>& make) {
  return with(key, [&](std::vector<dnnl::memory>& held) {
    for (const auto& m : held)
      if (m.get_desc() == md) return m;
    held.push_back(make());
    return held.back();
  });
}

std::size_t weight_store::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, memories] : held_)
    for (const auto& m : memories) n += m.get_desc().get_size();
  return n;
}

}  // namespace odp::onednn
