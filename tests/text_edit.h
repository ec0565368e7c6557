#pragma once
// Edits of definition texts for tests that derive one network from another.
#include <string>

#include <gtest/gtest.h>

namespace odp::testing_support {

// `text` with its first `from` replaced by `to`; a `from` that is not in
// `text` fails the calling test and leaves the text as it is.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace odp::testing_support
