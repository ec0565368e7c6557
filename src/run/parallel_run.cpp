// The worker pool of the parallel folder run.
#include "run/parallel_run.h"

#include <stdexcept>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <od_pred/log.h>
#include <od_pred/host/run_stop.h>

#include "common/bounded_queue.h"
#include "run/image_stages.h"
#include <od_pred/od_pred.h>

namespace odp {

namespace {

// Carries each image through three bounded queues on the pool's threads, while the calling thread
// drains the last queue into the writer. One mutex guards the claim and release positions, the
// held byte count, the stop flag and the first error; records reaching the calling thread are what
// reopen the window for waiting readers. An exception in a thread body or in the drain loop goes
// to fail, which stores it and closes the queues, and it is rethrown once the threads are joined.
// The worker index travels with a predicted image so that saving uses the detector that predicted
// it.
struct predicted {
  std::size_t worker = 0;
  image_work work;
  image_record record;
};

class pool {
 public:
  pool(const std::vector<od_pred*>& workers, od_pred& run_detector, const std::string& img_dir,
       const std::vector<std::string>& names, const std::vector<bool>& skip,
       const std::vector<std::string>& keys, const image_limits& limits, ordered_writer& writer)
      : workers_(workers),
        run_detector_(run_detector),
        img_dir_(img_dir),
        names_(names),
        skip_(skip),
        keys_(keys),
        limits_(limits),
        writer_(writer),
        readers_(1 + workers.size() / 4),
        window_(2 * workers.size() + readers_ + 2),
        decoded_(window_),
        to_save_(window_),
        done_(window_),
        bytes_of_(names.size(), 0),
        released_(writer.next()) {}

  void run() {
    log::info("Read-ahead: at most {} images and {:.0f} MiB of decoded images ({} reader{})",
              window_, static_cast<double>(limits_.read_ahead_bytes) / (1 << 20), readers_,
              readers_ == 1 ? "" : "s");
    std::vector<std::thread> threads;
    auto start = [&](auto body) {
      threads.emplace_back([this, body] {
        try {
          body();
        } catch (...) {
          fail(std::current_exception());
        }
      });
    };
    for (std::size_t r = 0; r < readers_; ++r) start([this] { read_loop(); });
    for (std::size_t k = 0; k < workers_.size(); ++k) start([this, k] { predict_loop(k); });
    for (std::size_t s = 0; s < workers_.size(); ++s) start([this] { save_loop(); });

    try {
      while (!writer_.complete()) {
        throw_if_run_stopped();
        std::optional<image_record> r = done_.pop();
        if (!r) break;
        const std::size_t index = r->index;
        writer_.submit(std::move(*r));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Records can arrive out of order: if image 3 comes before image 2, released_ stays at
          // 2, yet the bytes of image 3 are given back at once.
          released_ = writer_.next();
          // Its decoded image is gone with the record's stages.
          held_bytes_ -= bytes_of_[index];
          bytes_of_[index] = 0;
        }
        window_open_.notify_all();
      }
    } catch (...) {
      fail(std::current_exception());
    }
    // Needed after success too: workers and savers are still waiting in pop for more images, and
    // the joins below would hang.
    stop_all();
    for (auto& t : threads) t.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool skipped(std::size_t i) const { return i < skip_.size() && skip_[i]; }

  // Claims the next image to read, waiting while it lies beyond the window.
  std::optional<std::size_t> claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_read_ < names_.size() && skipped(next_read_)) ++next_read_;
    window_open_.wait(lock, [&] {
      return stopped_ || read_ahead_allows(next_read_, released_, window_, held_bytes_,
                                           limits_.read_ahead_bytes);
    });
    if (stopped_ || next_read_ >= names_.size()) return std::nullopt;
    const std::size_t i = next_read_++;
    // Hooks of the run's detector are called one at a time.
    {
      // Taken while mutex_ is still held, so no other reader can claim a later image and reach the
      // hook first.
      std::lock_guard<std::mutex> hook_lock(hook_mutex_);
      lock.unlock();
      run_detector_.before_pred_file(image_file_path(img_dir_, names_[i]));
    }
    return i;
  }

  void read_loop() {
    while (auto i = claim()) {
      image_work w = read_image_work(img_dir_, *i, names_[*i], limits_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Booked before the push: afterwards the record could already be back in run, which would
        // subtract 0 and leave these bytes counted for the rest of the run.
        bytes_of_[*i] = static_cast<std::uint64_t>(w.im_inp.total() * w.im_inp.elemSize());
        held_bytes_ += bytes_of_[*i];
      }
      if (!decoded_.push(std::move(w))) return;
    }
  }

  void predict_loop(std::size_t k) {
    while (auto w = decoded_.pop()) {
      image_record r = predict_stage(*workers_[k], *w);
      if (r.failed) {
        if (!done_.push(std::move(r))) return;
      } else if (!to_save_.push(predicted{k, std::move(*w), std::move(r)})) {
        return;
      }
    }
  }

  void save_loop() {
    while (auto p = to_save_.pop()) {
      save_stage(*workers_[p->worker], p->work, p->record, keys_);
      if (!done_.push(std::move(p->record))) return;
    }
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::move(e);
    }
    // Called after the lock's scope ends, because stop_all locks mutex_ itself and a std::mutex is
    // not recursive.
    stop_all();
  }

  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a reader between testing its condition and going to sleep
      // cannot miss the notification.
      stopped_ = true;
    }
    window_open_.notify_all();
    decoded_.close();
    to_save_.close();
    done_.close();
  }

  const std::vector<od_pred*>& workers_;
  od_pred& run_detector_;
  const std::string& img_dir_;
  const std::vector<std::string>& names_;
  const std::vector<bool>& skip_;
  const std::vector<std::string>& keys_;
  const image_limits& limits_;
  ordered_writer& writer_;

  // With 8 workers this gives 1 + 8 / 4 = 3 readers and a window of 2 * 8 + 3 + 2 = 21. Both must
  // stay declared ahead of the queues, whose constructors take window_, since members are
  // initialised in declaration order.
  const std::size_t readers_;
  const std::size_t window_;  // images read but not yet released, at most
  bounded_queue<image_work> decoded_;
  bounded_queue<predicted> to_save_;
  bounded_queue<image_record> done_;

  std::mutex mutex_, hook_mutex_;
  std::condition_variable window_open_;
  std::vector<std::uint64_t> bytes_of_;  // per image: decoded bytes held
  std::uint64_t held_bytes_ = 0;         // their sum
  std::size_t next_read_ = 0;
  // Starts at the writer's own position, so the window is not measured from 0 when the writer
  // begins further on.
  std::size_t released_;
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace

// With released 5 and window 12, image 16 may be claimed and 17 may not. Held bytes equal to the
// budget already block.
bool read_ahead_allows(std::size_t next, std::size_t released, std::size_t window,
                       std::uint64_t held_bytes, std::uint64_t budget) {
  return next < released + window && held_bytes < budget;
}

void run_images_parallel(const std::vector<od_pred*>& workers, od_pred& run_detector,
                         const std::string& img_dir, const std::vector<std::string>& names,
                         const std::vector<bool>& skip, const std::vector<std::string>& keys,
                         const image_limits& limits, ordered_writer& writer) {
  // Without a worker nothing would empty decoded_, and the calling thread would wait for records
  // that never come.
  if (workers.empty()) throw std::logic_error("run_images_parallel: no worker");
  pool(workers, run_detector, img_dir, names, skip, keys, limits, writer).run();
}

}  // namespace odp
