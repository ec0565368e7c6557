#pragma once
// The FNV-1a form of the network files' fingerprints that run records of
// earlier versions hold, made only to compare with such a record; the
// fingerprints themselves are file_digest's.
#include <cstdint>
#include <filesystem>
#include <string>

#include "network/files/network_file_digest.h"

namespace odp {

// "<bytes> bytes, fnv1a64 <16 hex digits>": the form of earlier versions'
// records, with the errors of file_digest.
std::string fnv1a64_file_digest(const std::filesystem::path& file, std::uint64_t max_bytes,
                                const char* limit_variable);

// Whether `value` is a digest in the fnv1a64 form above.
bool is_fnv1a64_digest(const std::string& value);

}  // namespace odp
