#pragma once
// A small insertion-ordered mapping. The model mappings keep the order in
// which the model configuration lists its classes, because lookups such as
// "first class name with this index" depend on it.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace odp {

template <class K, class V>
class ordered_map {
 public:
  using value_type = std::pair<K, V>;
  using container = std::vector<value_type>;
  using iterator = typename container::iterator;
  using const_iterator = typename container::const_iterator;

  ordered_map() = default;
  ordered_map(std::initializer_list<value_type> init) {
    for (const auto& kv : init) set(kv.first, kv.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(const K& key) const {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& kv) { return kv.first == key; });
  }
  iterator find(const K& key) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& kv) { return kv.first == key; });
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // Throws std::out_of_range when the key is absent.
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // Replaces the value of an existing key in place, or appends a new entry.
  void set(const K& key, V value) {
    auto it = find(key);
    if (it != end())
      it->second = std::move(value);
    else
      items_.emplace_back(key, std::move(value));
  }

  // Appends an entry whose key the caller knows to be absent, in constant
  // time (set() looks for the key first).
  void append_new(const K& key, V value) { items_.emplace_back(key, std::move(value)); }

  bool operator==(const ordered_map& other) const { return items_ == other.items_; }
  bool operator!=(const ordered_map& other) const { return !(*this == other); }

 private:
  container items_;
};

}  // namespace odp
