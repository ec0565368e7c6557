// Releasing image records in listing order.
#include "run/sinks/ordered_writer.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace odp {

ordered_writer::ordered_writer(std::size_t num, std::vector<record_sink*> sinks)
    : num_(num), sinks_(std::move(sinks)) {}

void ordered_writer::submit(image_record r) {
  if (r.index >= num_)
    throw std::logic_error(
        fmt::format("image record '{}': index {} is outside the {} images", r.name, r.index, num_));
  // Indexes below next_ were released already and those in waiting_ are still held, so the two
  // tests together catch any repeat.
  if (r.index < next_ || waiting_.count(r.index))
    throw std::logic_error(
        fmt::format("image record '{}': index {} was handed in before", r.name, r.index));
  if (r.index != next_) {
    waiting_.emplace(r.index, std::move(r));
    return;
  }
  release(r);
  // The map is sorted by index, so its first entry is the only candidate. With 1, 2 and 4 waiting,
  // submitting 0 releases 0, 1 and 2, and 4 keeps waiting for 3.
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_;
       it = waiting_.erase(it))
    release(it->second);
}

void ordered_writer::release(const image_record& r) {
  ++next_;
  for (record_sink* s : sinks_) s->take(r);
}

}  // namespace odp
