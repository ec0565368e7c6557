#pragma once
// The fingerprints of the network files in a run record: XXH3 (64 bits)
// of the file's bytes, made on a thread of its own while the network
// starts (prefetch_file_digest), and the FNV-1a form that records of
// earlier versions hold, made only to compare with such a record.
#include <cstdint>
#include <filesystem>
#include <optional>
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

// "<bytes> bytes, fnv1a64 <16 hex digits>": the form of earlier versions'
// records, with the errors of file_digest.
std::string fnv1a64_file_digest(const std::filesystem::path& file, std::uint64_t max_bytes,
                                const char* limit_variable);

// Whether `value` is a digest in the fnv1a64 form above.
bool is_fnv1a64_digest(const std::string& value);

}  // namespace odp
