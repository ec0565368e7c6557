#pragma once
// The ranges an int8 network quantises its layers' inputs by.
#include <map>
#include <string>

namespace odp {

// Per blob that an int8 layer reads (named as in the network definition): the largest magnitude its values
// are taken to have; values beyond it saturate. Made by calibration, read by the executor.
struct int8_ranges {
  std::map<std::string, float> by_blob;
};

}  // namespace odp
