// Files written without following links, through temporary names.
#include "common/written_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace odp {

namespace fs = std::filesystem;

std::string temporary_file_name() {
  // Atomic, so threads that ask at the same moment still get different numbers: process 1234 hands
  // out .odp-1234-0.tmp, then .odp-1234-1.tmp.
  static std::atomic<unsigned long> counter{0};
  return fmt::format(".odp-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
}

long temporary_file_owner(std::string_view name) {
  constexpr std::string_view head = ".odp-", tail = ".tmp";
  // The name must be longer than head and tail together (9 characters), so that something is left
  // between them to parse.
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail)
    return 0;
  // For ".odp-1234-7.tmp" this leaves "1234-7".
  name = name.substr(head.size(), name.size() - head.size() - tail.size());
  const std::size_t dash = name.find('-');
  // Both sides of the dash must hold something. A leading dash is refused here too, so a negative
  // process id never reaches the parser.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  long pid = 0;
  // Parsing has to stop exactly at the dash: "12a-7" ends early and is refused, and a number too
  // large for long sets ec.
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  const std::string_view count = name.substr(dash + 1);
  if (count.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return pid;
}

std::size_t remove_stale_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened gives the end iterator at once, so the result is then 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const long pid = temporary_file_owner(it->path().filename().string());
    if (pid == 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves that
    // it is gone; a refusal such as EPERM means that it lives under another user, so its file
    // stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // A symbolic link is removed itself, not what it points to; a folder with such a name is left
    // alone.
    if (!it->is_symlink(ec) && !it->is_regular_file(ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

// The source gives up its descriptor and its temporary flag, so its destructor neither closes nor
// unlinks the file that now belongs here.
written_file::written_file(written_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      shown_(std::move(other.shown_)),
      what_(std::move(other.what_)),
      temporary_(std::exchange(other.temporary_, false)) {}

written_file& written_file::operator=(written_file&& other) noexcept {
  // Without this test a self-move would discard the very file it is meant to keep.
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    what_ = std::move(other.what_);
    temporary_ = std::exchange(other.temporary_, false);
  }
  return *this;
}

written_file::~written_file() { discard(); }

void written_file::fail(int err) const {
  std::string message =
      fmt::format("cannot write {} '{}': {}", what_, shown_.string(), std::strerror(err));
  if (err == ENAMETOOLONG) throw file_name_too_long(message);
  throw std::runtime_error(message);
}

namespace {

// Creates a new file under a temporary name in `folder`; returns its
// descriptor, or -1 with errno set.
int open_temporary(const fs::path& folder, fs::path& temp) {
  // Only a name already taken leads to another round, with the next counter value; every other
  // error goes back to the caller.
  for (;;) {
    temp = folder / temporary_file_name();
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

}  // namespace

written_file written_file::temporary(const fs::path& folder, std::string what) {
  written_file f;
  f.what_ = std::move(what);
  f.fd_ = open_temporary(folder, f.path_);
  // Saved at once, because the path assignment below may change errno.
  const int err = errno;
  f.shown_ = f.fd_ < 0 ? folder : f.path_;
  if (f.fd_ < 0) f.fail(err);
  // Set only after the open succeeded, so that a throw above does not make the destructor unlink a
  // name this object never created.
  f.temporary_ = true;
  return f;
}

written_file written_file::for_target(const fs::path& target, std::string what) {
  written_file f;
  f.what_ = std::move(what);
  f.shown_ = target;
  f.fd_ = open_temporary(target.has_parent_path() ? target.parent_path() : fs::path("."), f.path_);
  if (f.fd_ < 0) f.fail(errno);  // nothing between the open and here sets errno
  f.temporary_ = true;
  return f;
}

written_file written_file::replacing(const fs::path& file, std::string what) {
  written_file f = for_target(file, std::move(what));
  f.commit_name(file);
  return f;
}

void written_file::write(std::string_view bytes) {
  if (fd_ < 0) throw std::logic_error(fmt::format("{} '{}' is not open", what_, shown_.string()));
  // The system may take fewer bytes than offered, so the rest is offered again; a call interrupted
  // by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The descriptor follows the file and not its name, so later writes land in the renamed file.
void written_file::commit_name(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    temporary_ = false;
    path_ = shown_ = target;
    fail(err);
  }
  path_ = shown_ = target;
  temporary_ = false;
}

void written_file::commit(const fs::path& target) {
  // Closing first brings out late write errors while whatever is named `target` is still
  // untouched.
  close_keeping_temporary();
  const fs::path temp = path_;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    temporary_ = false;
    path_ = shown_ = target;
    fail(err);
  }
  path_ = shown_ = target;
  temporary_ = false;
}

void written_file::close_keeping_temporary() {
  if (fd_ < 0) return;
  // close() reports what the file system could not store only now (a full
  // disk on a network file system, for instance).
  const int rc = ::close(fd_);
  // Cleared before the result is looked at, so that the destructor cannot close the same number a
  // second time.
  fd_ = -1;
  if (rc != 0) {
    const int err = errno;
    if (temporary_) ::unlink(path_.c_str());
    temporary_ = false;
    fail(err);
  }
}

void written_file::close() {
  close_keeping_temporary();
  // With the flag dropped, the destructor leaves the file in place.
  temporary_ = false;
}

void written_file::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temporary_) ::unlink(path_.c_str());
  temporary_ = false;
}

bool written_file::in_place() const {
  if (fd_ < 0) return false;
  struct stat open_st {}, named_st {};
  // A link count of 0 means that the open file has lost its last name.
  if (::fstat(fd_, &open_st) != 0 || open_st.st_nlink == 0) return false;
  // lstat looks at the name itself, so a symbolic link put there does not pass for the file, even
  // when it points to it.
  if (::lstat(path_.c_str(), &named_st) != 0) return false;
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace odp
