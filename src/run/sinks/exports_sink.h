#pragma once
// The sink of the opt-in exports.
#include "run/sinks/ordered_writer.h"
#include "run/reports/run_exports.h"

namespace odp {

class od_pred;

// Feeds the opt-in exports from the released records: every image of the
// run in listing order, after its outputs (a failed one as failed).
class exports_sink : public record_sink {
 public:
  exports_sink(run_exports& exports, od_pred& detector) : exports_(exports), detector_(detector) {}
  void take(const image_record& r) override;

 private:
  run_exports& exports_;
  od_pred& detector_;
};

}  // namespace odp
