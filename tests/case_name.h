#pragma once
// Readable names for table-driven tests: the case's `what` text with every
// character that is not a letter or digit turned into an underscore.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace odp::testing_support {

struct case_name {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string s = info.param.what;
    for (auto& c : s)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
  }
};

}  // namespace odp::testing_support
