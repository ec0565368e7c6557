#pragma once
// Protocol-buffer wire format, field by field, as the weights file is
// read: every field must be well formed and lie inside its message, else
// std::runtime_error "weights file '<file>' is malformed: ... at byte N
// (<where>)".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace odp {

struct wire_field {
  std::uint32_t number = 0;
  std::uint32_t type = 0;
  std::uint64_t varint = 0;
  std::size_t begin = 0, end = 0;  // payload of a length-delimited or fixed-size field
};

class wire_reader {
 public:
  // `where` names the message read in errors ("network", "layer 'conv1'",
  // "layer 'conv1', blob 2").
  wire_reader(std::string_view b, std::size_t begin, std::size_t end, const std::string& file,
         std::string where)
      : b_(b), i_(begin), end_(end), file_(file), where_(std::move(where)) {}

  bool done() const { return i_ >= end_; }
  std::size_t pos() const { return i_; }
  void name(std::string where) { where_ = std::move(where); }

  wire_field next() {
    wire_field f;
    const std::uint64_t key = varint();
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.type = static_cast<std::uint32_t>(key & 7);
    if (f.number == 0) fail("a field has number 0");
    switch (f.type) {
      case 0:
        f.varint = varint();
        break;
      case 1:
        f.begin = i_;
        skip(8);
        f.end = i_;
        break;
      case 5:
        f.begin = i_;
        skip(4);
        f.end = i_;
        break;
      case 2: {
        const std::uint64_t n = varint();
        if (n > end_ - i_) {
          if (on_truncated_) on_truncated_(f.number, i_, end_);
          fail(fmt::format("field {} claims {} bytes but only {} remain (the file is truncated?)",
                           f.number, n, end_ - i_));
        }
        f.begin = i_;
        f.end = i_ + static_cast<std::size_t>(n);
        i_ = f.end;
        break;
      }
      default:
        fail(fmt::format("field {} has the unknown wire type {}", f.number, f.type));
    }
    return f;
  }

  // Called with the field number and the bytes left of a message field
  // that runs past the end, before the error is thrown (to name it).
  void on_truncated(std::function<void(std::uint32_t, std::size_t, std::size_t)> f) {
    on_truncated_ = std::move(f);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(fmt::format("weights file '{}' is malformed: {} at byte {} ({})",
                                         file_, what, i_, where_));
  }

 private:
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= end_) fail("a number runs past the end of its message (the file is truncated?)");
      const auto c = static_cast<unsigned char>(b_[i_++]);
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    fail("a number is longer than 10 bytes");
  }
  void skip(std::size_t n) {
    if (n > end_ - i_) fail("a fixed-size value runs past the end (the file is truncated?)");
    i_ += n;
  }

  std::string_view b_;
  std::size_t i_, end_;
  const std::string& file_;
  std::string where_;
  std::function<void(std::uint32_t, std::size_t, std::size_t)> on_truncated_;
};

}  // namespace odp
