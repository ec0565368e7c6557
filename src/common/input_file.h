#pragma once
// Files a run reads besides its images (the model file, an earlier run's
// report files and journal, the network files): regular files only, read
// whole up to a size limit, never waiting on a FIFO or reading a device.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace odp {

// The largest input file read whole: 1 GiB.
inline constexpr std::uint64_t default_max_input_bytes = std::uint64_t(1) << 30;

// An input file open for reading (O_RDONLY, closed with the object), after
// the checks of read_input_file; `size` is its size when opened.
class opened_input_file {
 public:
  opened_input_file(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~opened_input_file();
  opened_input_file(const opened_input_file&) = delete;
  opened_input_file& operator=(const opened_input_file&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// `path` opened for reading, with the errors of read_input_file for a file
// that is not regular or is larger than `max_bytes` (a link to a regular
// file is followed). `limit_variable`, when given, is named after the limit
// in the error of a file too large: the environment variable that sets it.
opened_input_file open_input_file(const std::filesystem::path& path, const std::string& what,
                                  std::uint64_t max_bytes, const char* limit_variable = nullptr);

// The whole content of `path`. Throws std::runtime_error
// "<what> '<path>' <problem>" when it is not a regular file (a folder, a
// FIFO, a device: none is opened to wait or read), is larger than
// `max_bytes` (" (VARIABLE)" after the limit when `limit_variable` is
// given), or cannot be read (the system's reason).
std::string read_input_file(const std::filesystem::path& path, const std::string& what,
                            std::uint64_t max_bytes = default_max_input_bytes,
                            const char* limit_variable = nullptr);

// As read_input_file, but nothing when no file or link of that name exists.
std::optional<std::string> read_input_file_if_present(
    const std::filesystem::path& path, const std::string& what,
    std::uint64_t max_bytes = default_max_input_bytes);

}  // namespace odp
