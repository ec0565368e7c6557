#pragma once
// The worker pool of a parallel folder run: several detectors, each with
// its own executor of the network (sharing one copy of the weights where
// the network allows it), predict the images of one listing at the same time.
//
//   reader threads ─▶ [decoded images] ─▶ N network workers ─▶ [predicted]
//     ─▶ saver threads (encode outputs) ─▶ [records] ─▶ calling thread:
//        the ordered writer
//
// Where the hooks run: before_pred_file on a reader thread, on the run's
// own detector (`run_detector`), serialised, in claim order (listing order up to
// the reader count); pred_img, before_pred_image, the filter and merge
// hooks and after_pred_file on the worker's thread, on that worker's
// detector; get_pred_result_text, get_pred_file_prefix and the output
// operations on a saver thread, on the same worker's detector, possibly
// while that detector predicts the next image. Every queue is bounded and
// no image is read further than a window of about twice the worker count
// ahead of the oldest image not yet released, so memory does not grow
// with the folder.
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/image_limits.h>
#include "run/sinks/ordered_writer.h"

namespace odp {

class od_pred;

// Whether a reader may claim image `next` while `released` images are
// released and `held_bytes` of decoded images are held: within `window`
// images of the oldest one not released and below the `budget` of decoded
// bytes (image_limits::read_ahead_bytes). A reader claims before it knows
// the image's size, so the bytes held stay below budget + readers x the
// largest decoded image; the window keeps the claims going when every image
// held is released.
bool read_ahead_allows(std::size_t next, std::size_t released, std::size_t window,
                       std::uint64_t held_bytes, std::uint64_t budget);

// Predicts and saves every image of `names` whose `skip` entry is false
// (skip may be empty: nothing skipped) with one network worker per
// detector of `workers`, handing each record to `writer`, which releases
// them in listing order; returns when the writer is complete. The first
// error of any thread stops the others and is rethrown here, after every
// thread has ended; records released before it stay written.
void run_images_parallel(const std::vector<od_pred*>& workers, od_pred& run_detector,
                         const std::string& img_dir, const std::vector<std::string>& names,
                         const std::vector<bool>& skip, const std::vector<std::string>& keys,
                         const image_limits& limits, ordered_writer& writer);

}  // namespace odp
