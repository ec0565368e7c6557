// Layer entries of a mapped weights file streamed to a reader of a path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "network/files/weights_stream.h"
#include "temp_folder.h"

namespace odp {
namespace {

using namespace testing_support;

// A file mapped read-only, as the network maps its weights.
class mapping {
 public:
  mapping(const std::filesystem::path& p, std::size_t size) : size_(size) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    data_ = static_cast<char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
  }
  ~mapping() { ::munmap(data_, size_); }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  char* data_;
  std::size_t size_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

TEST(WeightsStream, ReadsAsTheSpansOneAfterAnother) {
  const temp_folder dir;
  const std::string content = pattern(3 << 20);
  write_text(dir.path() / "w", content);
  const mapping m(dir.path() / "w", content.size());
  // Spans across page and chunk boundaries, the file's end included; the
  // pages let go on the way come back from the file for the later span.
  const std::vector<byte_span> spans{{5, 17}, {4000, (1 << 20) + 9}, {100, 5000}, {content.size() - 3, content.size()}};
  std::string expected;
  for (const auto& [b, e] : spans) expected += content.substr(b, e - b);
  const weights_stream stream(m.bytes(), spans);
  ASSERT_TRUE(stream.path());
  EXPECT_EQ(read_all(*stream.path()), expected);
  EXPECT_EQ(m.bytes(), content);
}

TEST(WeightsStream, EndsWhenTheReaderStopsEarlyOrNeverOpens) {
  const temp_folder dir;
  const std::string content = pattern(8 << 20);
  write_text(dir.path() / "w", content);
  const mapping m(dir.path() / "w", content.size());
  {
    const weights_stream stream(m.bytes(), {{0, content.size()}});
    ASSERT_TRUE(stream.path());
    std::ifstream in(*stream.path(), std::ios::binary);
    char first[10];
    in.read(first, sizeof first);
    EXPECT_EQ(std::string(first, sizeof first), content.substr(0, 10));
  }  // the writer, blocked on a full pipe, ends here
  { const weights_stream never_read(m.bytes(), {{0, content.size()}}); }
}

TEST(WeightsStream, SpansJoinNeighbouringEntriesOfTheNamedLayers) {
  struct entry {
    std::string name;
    std::size_t begin, end;
  };
  const std::vector<entry> layers{{"a", 0, 10}, {"b", 10, 20}, {"c", 20, 30}, {"b", 30, 35}, {"d", 35, 40}};
  EXPECT_EQ(spans_of(layers, std::set<std::string>{"a", "b"}), (std::vector<byte_span>{{0, 20}, {30, 35}}));
  EXPECT_EQ(spans_of(layers, std::set<std::string>{"c", "b", "d"}), (std::vector<byte_span>{{10, 40}}));
  EXPECT_TRUE(spans_of(layers, std::set<std::string>{"x"}).empty());
}

}  // namespace
}  // namespace odp
