#pragma once
// Pages of a read-only file mapping let go once read: they leave the
// process (and come back from the file if touched again).
#include <cstddef>
#include <string_view>

namespace odp {

// Drops the whole pages of [from, to) of the mapping `bytes` from the process.
void let_go_of_pages(std::string_view bytes, std::size_t from, std::size_t to);

}  // namespace odp
