#pragma once
// The sink of the per-image log lines.
#include <cstddef>

#include "run/sinks/ordered_writer.h"

namespace odp {

// The per-image log line: "{}/{} {:50} {:>10}" with "Failed!" at error for a
// failed image, "{}/{} {:50} {:>10} {:>6.3f}s" at info otherwise. Restored
// records are not logged again.
class image_log_sink : public record_sink {
 public:
  explicit image_log_sink(std::size_t num) : num_(num) {}
  void take(const image_record& r) override;

 private:
  std::size_t num_;
};

}  // namespace odp
