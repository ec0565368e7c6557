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

// The whole content of `path`. Throws std::runtime_error
// "<what> '<path>' <problem>" when it is not a regular file (a folder, a
// FIFO, a device: none is opened to wait or read), is larger than
// `max_bytes`, or cannot be read (the system's reason).
std::string read_input_file(const std::filesystem::path& path, const std::string& what,
                            std::uint64_t max_bytes = default_max_input_bytes);

// As read_input_file, but nothing when no file or link of that name exists.
std::optional<std::string> read_input_file_if_present(
    const std::filesystem::path& path, const std::string& what,
    std::uint64_t max_bytes = default_max_input_bytes);

}  // namespace odp
