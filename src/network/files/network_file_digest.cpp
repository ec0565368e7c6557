/*
 * Hashes a file by reading it through in pieces, either on the calling thread or ahead of time on
 * another one. prefetch_file_digest notes the file's identity, starts the hash and puts both in a
 * list guarded by prefetch_mutex. file_digest removes a matching entry from that list, waits for
 * its result and returns it only if the file's identity is unchanged; otherwise it hashes the file
 * itself. read_network_file runs the same reading loop for a caller's own function, without a
 * hash.
 */
#include "network/files/network_file_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/input_file.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// Feeds `add` the file's bytes in order, through a buffer of 1 MiB (no
// mapping: the pages read do not count to the process's memory).
template <class Add>
std::uint64_t read_through(const fs::path& file, std::uint64_t max_bytes, const char* limit_variable,
                           Add&& add) {
  const opened_input_file opened = open_input_file(file, "network file", max_bytes, limit_variable);
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  std::uint64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(opened.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt the read before any bytes arrive, so it is simply tried again;
      // other errors end the reading.
      if (errno == EINTR) continue;
      throw std::runtime_error(
          fmt::format("network file '{}' cannot be read: {}", file.string(), std::strerror(errno)));
    }
    if (n == 0) return bytes;
    // A read may return less than a full buffer, so only the first n bytes are passed on and
    // counted.
    add(buffer.data(), static_cast<std::size_t>(n));
    bytes += static_cast<std::uint64_t>(n);
  }
}

std::string xxh3_digest(const fs::path& file, std::uint64_t max_bytes, const char* limit_variable) {
  struct state_deleter {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  // The deleter frees the state even when read_through throws halfway.
  const std::unique_ptr<XXH3_state_t, state_deleter> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) throw std::bad_alloc();
  const std::uint64_t bytes = read_through(file, max_bytes, limit_variable,
                                           [&](const unsigned char* p, std::size_t n) {
                                             XXH3_64bits_update(state.get(), p, n);
                                           });
  // The hash is padded with zeros to 16 digits, so 0xab is written 00000000000000ab.
  return fmt::format("{} bytes, xxh3_64 {:016x}", bytes,
                     static_cast<std::uint64_t>(XXH3_64bits_digest(state.get())));
}

// What tells one file from another at one path.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const file_identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};

std::optional<file_identity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  return file_identity{st.st_dev, st.st_ino, st.st_size,
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct prefetched {
  fs::path file;
  std::uint64_t max_bytes;
  file_identity identity;
  std::shared_future<std::string> digest;
};

std::mutex prefetch_mutex;
std::vector<prefetched>& prefetches() {
  static std::vector<prefetched> held;
  return held;
}

}  // namespace

void prefetch_file_digest(const fs::path& file, std::uint64_t max_bytes, const char* limit_variable) {
  // Taken before the thread starts, so that a change made while the hash runs shows as a different
  // identity in file_digest.
  const auto identity = identity_of(file);
  if (!identity) return;
  std::shared_future<std::string> digest;
  try {
    // The path is copied, but limit_variable only as a pointer: its text must outlive the thread.
    digest = std::async(std::launch::async, [file, max_bytes, limit_variable] {
               return xxh3_digest(file, max_bytes, limit_variable);
             }).share();
  } catch (const std::system_error&) {
    return;  // no thread to be had: file_digest makes it when asked
  }
  const std::lock_guard<std::mutex> lock(prefetch_mutex);
  // The list keeps the future alive: destroying the last reference to a std::async result waits
  // for its thread, which would make this call block.
  prefetches().push_back({file, max_bytes, *identity, std::move(digest)});
}

std::string file_digest(const fs::path& file, std::uint64_t max_bytes, const char* limit_variable) {
  std::optional<prefetched> taken;
  {
    const std::lock_guard<std::mutex> lock(prefetch_mutex);
    auto& held = prefetches();
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it->file == file && it->max_bytes == max_bytes) {
        // The entry leaves the list, so each prefetch serves one call at most; a later call reads
        // the file again.
        taken = std::move(*it);
        held.erase(it);
        break;
      }
  }
  if (taken) {
    // Made from the file as it was when the prefetch began: taken when it
    // is still that file, before and after the digest was made.
    const auto before = identity_of(file);
    if (before && *before == taken->identity) {
      try {
        // Waits for the thread with the mutex already released, and rethrows here what the hash
        // threw there.
        std::string digest = taken->digest.get();
        const auto after = identity_of(file);
        if (after && *after == taken->identity) return digest;
      } catch (const std::runtime_error&) {
        // the digest below is made from the file as it is, and its error names that
      }
    }
  }
  return xxh3_digest(file, max_bytes, limit_variable);
}

std::uint64_t read_network_file(const fs::path& file, std::uint64_t max_bytes,
                                const char* limit_variable,
                                const std::function<void(const unsigned char*, std::size_t)>& add) {
  return read_through(file, max_bytes, limit_variable, add);
}

}  // namespace odp
