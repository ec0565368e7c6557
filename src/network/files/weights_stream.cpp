#include "network/files/weights_stream.h"

#include "network/files/page_release.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace odp {
namespace {

constexpr std::size_t chunk_bytes = std::size_t{1} << 20;

}  // namespace

weights_stream::weights_stream(std::string_view bytes, std::vector<byte_span> spans)
    : bytes_(bytes), spans_(std::move(spans)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // A larger pipe lets the writer run ahead of the reader's small reads.
  ::fcntl(write_fd_, F_SETPIPE_SZ, static_cast<int>(chunk_bytes));
  const std::string path = "/proc/self/fd/" + std::to_string(read_fd_);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    ::close(read_fd_);
    ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
    return;
  }
  path_ = path;
  writer_ = std::thread([this] { write_all(); });
}

weights_stream::~weights_stream() {
  // With our read end closed, the writer's next write fails once the
  // reader has closed its own too.
  if (read_fd_ >= 0) ::close(read_fd_);
  if (writer_.joinable()) writer_.join();
}

void weights_stream::write_all() {
  // A reader that stops early makes the writes fail with EPIPE, not the
  // process end with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool open = true;
  for (const auto& [begin, end] : spans_) {
    for (std::size_t at = begin; open && at < end;) {
      const std::size_t n = std::min(chunk_bytes, end - at);
      const ssize_t w = ::write(write_fd_, bytes_.data() + at, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        open = false;
        break;
      }
      let_go_of_pages(bytes_, at, at + static_cast<std::size_t>(w));
      at += static_cast<std::size_t>(w);
    }
  }
  ::close(write_fd_);
  write_fd_ = -1;
}

}  // namespace odp
