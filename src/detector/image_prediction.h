#pragma once
// One decoded image through the whole prediction: checks, region of
// interest, resize, grey, tiles, network, assembly, post-processing.
#include <od_pred/image.h>
#include <od_pred/pred_result.h>

namespace odp {

class od_pred;

// The body of od_pred::pred_img. Every step that a derived detector may
// replace (init_caffe, the hooks, im_detect, filter_result and the whole
// post-processing sequence) is called through `detector`.
//
// A missing weights file ("{} not exist!") and an empty image ("incorrect
// image!") are logged at error level and give a result without table.
// Throws std::invalid_argument naming the problem when the option
// caffemodel is unset or the image (as the hook before_pred_image returns
// it) is not an 8-bit image; errors of the network and the post-processing
// reach the caller.
pred_result run_image_prediction(od_pred& detector, const image& im_inp);

}  // namespace odp
