/*
 * Gives the whole pages inside a mapped range back to the system; pages covered only in part stay.
 */
#include "network/files/page_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace odp {

void let_go_of_pages(std::string_view bytes, std::size_t from, std::size_t to) {
  if (bytes.empty() || to <= from) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
  // The start rounds up and the end down: with 4096-byte pages and a page-aligned base, 100 to
  // 9000 drops 4096 to 8192.
  const std::uintptr_t first = (base + from + page - 1) / page * page, last = (base + to) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace odp
