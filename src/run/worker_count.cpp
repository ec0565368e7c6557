// Worker counts for the parallel folder run.
#include <od_pred/host/worker_count.h>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace odp {

namespace {

// Leading and trailing blanks and line ends off.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The digits must fill the trimmed text: "12 kB" stops from_chars at the blank and gives nothing,
// as do "max", a sign, an empty text and a number beyond 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  // A file that cannot be opened leaves f failed and reads as empty text, which whole_number and
  // mem_available turn into nothing.
  return f ? s.str() : std::string();
}

// The cgroup v2 folder of this process ("0::/path" of /proc/self/cgroup).
std::string cgroup_v2_folder() {
  // substr(3) keeps the slash of the path, so "0::/a/b" becomes "/sys/fs/cgroup/a/b".
  std::istringstream lines(file_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  return "/sys/fs/cgroup";
}

}  // namespace

// The affinity mask comes first because it can allow fewer processors than the machine has;
// hardware_concurrency may return 0, hence the floor of 1.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The smaller of processors and memory shares, at least 1: 8 processors and 10 GB at 3 GB per
// worker give 3. A per_worker of 0 would divide by zero and leaves the processors alone to decide.
int auto_workers(const worker_memory& memory, int cpus) {
  const std::uint64_t processors = static_cast<std::uint64_t>(std::max(1, cpus));
  if (memory.per_worker == 0) return static_cast<int>(processors);
  return static_cast<int>(std::max<std::uint64_t>(1, std::min(processors, memory.available / memory.per_worker)));
}

std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    // Advanced before the continue below, or a line with another key would be read forever.
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line = trimmed(line.substr(key.size()));
    std::uint64_t factor = 1;
    if (line.size() > 2 && line.substr(line.size() - 2) == "kB") {
      factor = 1024;
      line = trimmed(line.substr(0, line.size() - 2));
    }
    const auto v = whole_number(line);
    // Checked before multiplying, as the unsigned product would wrap; "2048 kB" gives 2097152.
    if (!v || *v > UINT64_MAX / factor) return std::nullopt;
    return *v * factor;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_room(std::string_view limit, std::string_view usage) {
  const auto max = whole_number(limit), used = whole_number(usage);
  if (!max || !used) return std::nullopt;  // "max", or nothing readable
  // Usage can exceed the limit, and the unsigned difference would then wrap to a huge room.
  return *max > *used ? *max - *used : 0;
}

std::uint64_t available_memory() {
  std::uint64_t room = mem_available(file_text("/proc/meminfo")).value_or(0);
  // Both cgroup layouts are tried; a missing file reads as empty text and cgroup_room skips its
  // pair.
  const std::string v2 = cgroup_v2_folder();
  for (const auto& [limit, usage] :
       {std::pair<std::string, std::string>{v2 + "/memory.max", v2 + "/memory.current"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"}})
    if (const auto left = cgroup_room(file_text(limit), file_text(usage)))
      room = room == 0 ? *left : std::min(room, *left);
  return room;
}

// Rounded down but at least 1: 16 processors for 3 workers give 5 threads each, 2 for 4 give 1.
int threads_per_worker(int cpus, int workers) { return std::max(1, cpus / std::max(1, workers)); }

}  // namespace odp
