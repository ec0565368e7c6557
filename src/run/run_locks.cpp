// Locks of the result folder and the export files.
#include "run/run_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/writable_text.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// flock without waiting: true when taken, false when another open file
// holds it; throws on other errors.
bool try_lock(int fd, const std::string& what) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::runtime_error(fmt::format("{} cannot be locked: {}", what, std::strerror(errno)));
  }
  return true;
}

// Whether `fd` is still the file named `path`: a lock file that the run
// holding it removed at its end is another file than one made since.
bool still_named(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

fs::path export_lock_file(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

run_locks::~run_locks() {
  for (const held& h : held_) {
    if (!h.remove_at_end.empty() && still_named(h.fd, h.remove_at_end))
      ::unlink(h.remove_at_end.c_str());
    ::close(h.fd);
  }
}

void run_locks::lock_result_folder(const fs::path& dir) {
  const std::string what = fmt::format("result folder {}", quoted_for_message(dir.string()));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw std::runtime_error(fmt::format(
          "{} is a symbolic link: a run writes into a folder of its own, never through a link "
          "(remove the link, or name the folder it leads to)",
          what));
    throw std::runtime_error(fmt::format("{} cannot be opened: {}", what, std::strerror(err)));
  }
  try {
    if (!try_lock(fd, what))
      throw std::runtime_error(fmt::format(
          "{} is in use: another run is writing into it (it holds the folder's lock)", what));
  } catch (...) {
    ::close(fd);
    throw;
  }
  held_.push_back({fd, {}});
}

void run_locks::lock_export(const export_target& target) {
  const fs::path lock = export_lock_file(target.file);
  const std::string what =
      fmt::format("argument {}: {}", target.option, quoted_for_message(target.file.string()));
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(fmt::format("{} cannot be locked: lock file {} {}", what,
                                         quoted_for_message(lock.string()), why));
  };
  std::error_code ec;
  if (lock.has_parent_path()) fs::create_directories(lock.parent_path(), ec);
  // A run that ends removes its lock file: a file opened just before is
  // another than the one named now, and is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Made here, the lock file is removed at the end; one that was there
    // (left by a killed run) stays.
    bool made = true;
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between
    }
    if (fd < 0 && errno == ELOOP) {  // a planted link: replaced, not followed
      if (::unlink(lock.c_str()) != 0 && errno != ENOENT) fail(std::strerror(errno));
      continue;
    }
    if (fd < 0) fail(fmt::format("cannot be opened: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fail("is not a regular file");
    }
    bool taken = false;
    try {
      taken = try_lock(fd, what);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!taken) {
      ::close(fd);
      throw std::runtime_error(fmt::format(
          "{} is in use: another run is writing it (it holds the lock file {})", what,
          quoted_for_message(lock.string())));
    }
    if (still_named(fd, lock)) {
      held_.push_back({fd, made ? lock : fs::path()});
      return;
    }
    ::close(fd);
  }
  fail("keeps being replaced");
}

}  // namespace odp
