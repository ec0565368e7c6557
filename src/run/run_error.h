#pragma once
// Errors that end a folder run: their text for the summary, and naming the
// image in an out-of-memory error.
#include <exception>
#include <new>
#include <string>

namespace odp {

// An out-of-memory error that names the image it happened in. It is a
// std::bad_alloc, so hosts that treat running out of memory apart (Python's
// MemoryError) still do.
class image_out_of_memory : public std::bad_alloc {
 public:
  explicit image_out_of_memory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// True for std::bad_alloc and for OpenCV's insufficient-memory error
// (cv::Error::StsNoMem).
bool is_out_of_memory(const std::exception_ptr& error);

// `error` itself, unless it is an out-of-memory error (is_out_of_memory)
// and `img_file` is not empty: then an image_out_of_memory naming the image
// file and the original message.
std::exception_ptr name_out_of_memory(const std::exception_ptr& error, const std::string& img_file);

// The message of `error` on one line (line ends become spaces, trailing
// space removed); "an unknown error" for one that is no std::exception.
std::string error_text(const std::exception_ptr& error);

}  // namespace odp
