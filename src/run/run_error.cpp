// Errors that end a folder run.
#include "run/run_error.h"

#include <cctype>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace odp {

bool is_out_of_memory(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is examined; `error` must not be null.
    // The first handler also takes image_out_of_memory, as it derives from std::bad_alloc.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem;
  } catch (...) {
    return false;
  }
}

std::exception_ptr name_out_of_memory(const std::exception_ptr& error,
                                      const std::string& img_file) {
  if (img_file.empty() || !is_out_of_memory(error)) return error;
  return std::make_exception_ptr(image_out_of_memory(fmt::format(
      "out of memory while working on image file '{}': {}", img_file, error_text(error))));
}

std::string error_text(const std::exception_ptr& error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    return "an unknown error";
  }
  // OpenCV messages can span several lines, which would break a one-line summary entry. A text
  // "failed\n" becomes "failed " and then "failed".
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace odp
