// Input files read whole: regular files within a size limit.
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

namespace {

// Wording for the error messages. The callers test S_ISREG first, so the last return is for a mode
// that none of the tests above knows.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void fail_on(const std::filesystem::path& path, const std::string& what,
                          const std::string& problem) {
  throw std::runtime_error(fmt::format("{} '{}' {}", what, path.string(), problem));
}

[[noreturn]] void fail_too_large(const std::filesystem::path& path, const std::string& what,
                                 std::uint64_t max_bytes, const char* limit_variable) {
  fail_on(path, what,
          fmt::format("is larger than the limit of {} bytes{}", max_bytes,
                      limit_variable ? fmt::format(" ({})", limit_variable) : std::string()));
}

}  // namespace

opened_input_file::~opened_input_file() {
  // A negative descriptor means release() has handed it on, and closing it is then the new owner's
  // task.
  if (fd_ >= 0) ::close(fd_);
}

opened_input_file open_input_file(const std::filesystem::path& path, const std::string& what,
                                  std::uint64_t max_bytes, const char* limit_variable) {
  auto fail = [&](const std::string& problem) { fail_on(path, what, problem); };
  auto fail_errno = [&](int err) { fail(fmt::format("cannot be read: {}", std::strerror(err))); };
  struct stat st {};
  // Looked at before opening: opening a FIFO waits for a writer, and
  // opening a device may already act on it.
  if (::stat(path.c_str(), &st) != 0) fail_errno(errno);
  // stat follows links, so a link to a regular file passes and a link to a folder is refused.
  if (!S_ISREG(st.st_mode)) fail("cannot be read: it is " + kind_of(st.st_mode) + ", not a regular file");
  // The limit is inclusive: a file of exactly max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) fail_too_large(path, what, max_bytes, limit_variable);
  // O_NONBLOCK: should the name have been replaced by a FIFO since, the
  // open does not wait, and the check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  // Owns the descriptor from here on, so a throw from the checks below closes it. The size 0 only
  // fills the place until fstat has given the real one.
  opened_input_file opened(fd, 0);
  // The same checks again, now on the open descriptor: the name may have come to mean another file
  // between stat and open, but the descriptor stays with the file it was opened on.
  if (::fstat(fd, &st) != 0) fail_errno(errno);
  if (!S_ISREG(st.st_mode)) fail("cannot be read: it is " + kind_of(st.st_mode) + ", not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) fail_too_large(path, what, max_bytes, limit_variable);
  // release() leaves `opened` with nothing to close, so the returned object is the only owner. The
  // type cannot be copied; the result is built in place.
  return opened_input_file(opened.release(), static_cast<std::uint64_t>(st.st_size));
}

std::string read_input_file(const std::filesystem::path& path, const std::string& what,
                            std::uint64_t max_bytes, const char* limit_variable) {
  const opened_input_file file = open_input_file(path, what, max_bytes, limit_variable);
  const int fd = file.fd();
  auto fail_errno = [&](int err) {
    fail_on(path, what, fmt::format("cannot be read: {}", std::strerror(err)));
  };
  std::string out;
  std::size_t used = 0;
  // One byte more than the size at opening: a 100-byte file gets 101 bytes, so the read that finds
  // the end still has room and the buffer need not grow.
  out.resize(static_cast<std::size_t>(file.size()) + 1);
  for (;;) {
    if (used == out.size()) {
      // A file grown since the look: read on up to one byte past the limit.
      if (used > max_bytes) fail_too_large(path, what, max_bytes, limit_variable);
      // With a limit of 1000 and a full buffer of 101 bytes, the new size is min(1001, 101 * 2 +
      // 4096) = 1001. If that fills up too, used is 1001 and the check above throws.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, used * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is tried again.
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    // The buffer has free room at each read, so 0 can only mean the end of the file.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

std::optional<std::string> read_input_file_if_present(const std::filesystem::path& path,
                                                      const std::string& what,
                                                      std::uint64_t max_bytes) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone counts as present and
  // read_input_file reports the error. Failures other than ENOENT go the same way.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return read_input_file(path, what, max_bytes);
}

}  // namespace odp
