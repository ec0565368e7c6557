#pragma once
// The fingerprints of the network files: XXH3 (64 bits) of the file's
// bytes, made on a thread of its own while the network starts
// (prefetch_file_digest). The run record and the calibration table hold them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace odp {

// "<bytes> bytes, xxh3_64 <16 hex digits>". Throws std::runtime_error
// "network file '<file>' ..." when it is not a regular file (looked at
// before it is opened), is larger than `max_bytes` (set by the variable
// `limit_variable`) or cannot be read. A digest prefetched for the same
// file, unchanged since (device, inode, size and modification time), is
// taken instead of reading it again.
std::string file_digest(const std::filesystem::path& file, std::uint64_t max_bytes,
                        const char* limit_variable);

// Starts making file_digest(file, ...) on a thread of its own; the next
// file_digest of the same path takes it. Nothing is started for a path
// that is no regular file.
void prefetch_file_digest(const std::filesystem::path& file, std::uint64_t max_bytes,
                          const char* limit_variable);

// Feeds `add` the bytes of the network file `file` in order, with the
// errors of file_digest; returns their count.
std::uint64_t read_network_file(const std::filesystem::path& file, std::uint64_t max_bytes,
                                const char* limit_variable,
                                const std::function<void(const unsigned char*, std::size_t)>& add);

}  // namespace odp
