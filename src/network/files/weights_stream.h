#pragma once
// Some layer entries of a weights file held in memory (a mapped file),
// handed to a reader that wants a file path (OpenCV's importer) through a
// pipe: only those entries are read, and the pages of the mapping are let
// go once written, so that no second copy of them stays alive while the
// reader keeps its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace odp {

// [begin, end) byte ranges of a file.
using byte_span = std::pair<std::size_t, std::size_t>;

class weights_stream {
 public:
  // Starts writing `spans` of `bytes` (in this order) into a pipe;
  // `bytes` must outlive the object. Pages of `bytes` whose writing is
  // done are dropped from memory (`bytes` is a read-only file mapping,
  // whose pages come back from the file when touched again).
  weights_stream(std::string_view bytes, std::vector<byte_span> spans);
  // Stops the writer (a reader that stopped early ends it) and waits for it.
  ~weights_stream();
  weights_stream(const weights_stream&) = delete;
  weights_stream& operator=(const weights_stream&) = delete;

  // A path that reads as the spans one after another, or nothing when the
  // system has none to give (no /proc).
  const std::optional<std::string>& path() const { return path_; }

 private:
  void write_all();

  std::string_view bytes_;
  std::vector<byte_span> spans_;
  int read_fd_ = -1, write_fd_ = -1;
  std::optional<std::string> path_;
  std::thread writer_;
};

// The spans of the layer entries named in `names`, in file order, with
// neighbouring entries joined.
template <class Layers, class Names>
std::vector<byte_span> spans_of(const Layers& layers, const Names& names) {
  std::vector<byte_span> out;
  for (const auto& l : layers) {
    if (names.count(l.name) == 0) continue;
    if (!out.empty() && out.back().second == l.begin)
      out.back().second = l.end;
    else
      out.emplace_back(l.begin, l.end);
  }
  return out;
}

}  // namespace odp
