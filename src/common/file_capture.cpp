// Outputs kept in memory for the thread that makes them.
#include "common/file_capture.h"

#include <utility>

namespace odp {
namespace fs = std::filesystem;

namespace {

thread_local file_capture* active_capture = nullptr;

// `p` normalised, without a trailing separator ("/a/b/" -> "/a/b").
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
}

// `path` relative to `root`, or empty when it does not lie below it.
fs::path below(const fs::path& root, const fs::path& path) {
  const fs::path rel = normal(path).lexically_relative(root);
  if (rel.empty()) return {};
  const auto first = rel.begin();
  if (first == rel.end() || *first == "..") return {};
  return rel;
}

}  // namespace

file_capture::file_capture(const fs::path& root)
    : root_(normal(root)), outer_(active_capture) {
  active_capture = this;
}

file_capture::~file_capture() { active_capture = outer_; }

file_capture* file_capture::active() { return active_capture; }

bool file_capture::covers(const fs::path& path) const {
  return normal(path) == root_ || !below(root_, path).empty();
}

bool file_capture::take(const fs::path& file, std::string_view bytes) {
  const fs::path rel = below(root_, file);
  if (rel.empty() || rel == ".") return false;
  std::string path = rel.generic_string();
  for (captured_file& f : files_)
    if (f.path == path) {
      f.bytes.assign(bytes);
      return true;
    }
  files_.push_back({std::move(path), std::string(bytes)});
  return true;
}

std::vector<captured_file> file_capture::release() { return std::exchange(files_, {}); }

}  // namespace odp
