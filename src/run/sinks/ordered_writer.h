#pragma once
// The ordered report writer of a folder run: records arrive in any order
// (from one loop, a worker pool or remote workers) and are released to the
// sinks strictly in listing order, so every driver gives the same reports
// and log lines. A sink added here works for every driver.
#include <cstddef>
#include <map>
#include <vector>

#include <od_pred/host/image_record.h>

namespace odp {

// One consumer of released records: a report file, the statistics, the log.
class record_sink {
 public:
  virtual ~record_sink() = default;
  virtual void take(const image_record& r) = 0;
};

class ordered_writer {
 public:
  // `num` images in the listing; the sinks are called in the given order
  // and must outlive the writer.
  ordered_writer(std::size_t num, std::vector<record_sink*> sinks);

  // Hands in the record of image r.index. It is released at once when it
  // is the next one, together with every waiting record that follows it;
  // otherwise it waits. Throws std::logic_error for an index outside the
  // listing or one handed in before. An error of a sink reaches the caller;
  // the records it had not taken yet are dropped.
  void submit(image_record r);

  // Index of the next record to release; `num` once all are released.
  std::size_t next() const { return next_; }
  // Records handed in and still waiting for an earlier one.
  std::size_t waiting() const { return waiting_.size(); }
  bool complete() const { return next_ == num_; }

 private:
  void release(const image_record& r);

  std::size_t num_;
  std::vector<record_sink*> sinks_;
  std::size_t next_ = 0;
  std::map<std::size_t, image_record> waiting_;
};

}  // namespace odp
