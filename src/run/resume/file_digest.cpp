/*
 * Hashes a network file into a text of its size and 64-bit FNV-1a value, and recognises texts of
 * that form.
 */
#include "run/resume/file_digest.h"

#include <regex>

#include <fmt/format.h>

namespace odp {

std::string fnv1a64_file_digest(const std::filesystem::path& file, std::uint64_t max_bytes,
                                const char* limit_variable) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const std::uint64_t bytes =
      read_network_file(file, max_bytes, limit_variable, [&](const unsigned char* p, std::size_t n) {
        // The hash carries over between calls, so the block sizes don't affect it; the product
        // wraps at 64 bits.
        for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
      });
  return fmt::format("{} bytes, fnv1a64 {:016x}", bytes, hash);
}

// Checks the form only; uppercase hex digits or extra text around it do not match.
bool is_fnv1a64_digest(const std::string& value) {
  static const std::regex form("[0-9]+ bytes, fnv1a64 [0-9a-f]{16}");
  return std::regex_match(value, form);
}

}  // namespace odp
