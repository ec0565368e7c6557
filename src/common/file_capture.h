#pragma once
// Files kept in memory instead of written: while a file_capture is active on
// a thread, the outputs that thread writes below the capture's root (through
// write_file_replacing, creating their folders through ensure_folder_in) are
// kept as bytes, relative to the root, and nothing reaches the file system.
// A cluster worker predicts an image under one and hands the files to the
// client, which writes them into its own result folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace odp {

// One output: its path relative to the result folder ("/"-separated) and
// its whole content.
struct captured_file {
  std::string path;
  std::string bytes;
};

class file_capture {
 public:
  // Active on this thread from now until destroyed (an earlier capture of
  // the thread is active again then).
  explicit file_capture(const std::filesystem::path& root);
  ~file_capture();
  file_capture(const file_capture&) = delete;
  file_capture& operator=(const file_capture&) = delete;

  // The capture active on this thread, or nullptr.
  static file_capture* active();

  // Whether `path` lies at or below the root (lexically).
  bool covers(const std::filesystem::path& path) const;
  // Keeps `bytes` as the content of `file` when covers(file) and `file` is
  // not the root itself (a later file of the same path replaces the
  // earlier one); returns whether it did.
  bool take(const std::filesystem::path& file, std::string_view bytes);

  // The files taken, in the order first taken; the capture is empty after.
  std::vector<captured_file> release();

 private:
  std::filesystem::path root_;
  std::vector<captured_file> files_;
  file_capture* outer_;
};

}  // namespace odp
