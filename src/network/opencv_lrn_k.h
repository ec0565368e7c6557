#pragma once
// Caffe's across-channel LRN on OpenCV's back end. Caffe computes
//   b = a / (k + alpha / n * sum over the n channels around of a^2)^beta;
// OpenCV's LRN computes the same with its own `bias` in place of k, but its
// Caffe reader takes that from a parameter named "bias", which Caffe's
// lrn_param does not have, so every Caffe LRN runs there with k = 1.
// (Within channels Caffe itself leaves k out: 1 + alpha / n^2 * sum.)
#include <initializer_list>

#include <opencv2/dnn.hpp>

#include "network/files/net_definition.h"

namespace odp {

// Gives every across-channel LRN layer of the loaded networks `nets` (empty
// or null ones skipped) the k its declaration in `def` has (1 when none is
// given). Call it before the networks' first pass. Throws
// std::runtime_error naming the layer when its k is not a number.
void set_lrn_k(const net_decl& def, std::initializer_list<cv::dnn::Net*> nets);

// The k of an LRN layer's declaration as Caffe reads it: 1 when none is
// given; throws std::runtime_error naming the layer when it is not a number.
float declared_lrn_k(const layer_decl& layer);

}  // namespace odp
