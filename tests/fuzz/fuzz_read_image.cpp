// The folder run's image reading on any file content: the bytes are written
// to a file, then read, checked against the default limits and decoded as
// the run does. Bytes that are no image give an empty image; anything else
// that goes wrong is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include <od_pred/image_limits.h>
#include "run/input/read_image.h"
#include <od_pred/log.h>

namespace {

std::string temp_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/od_pred_fuzz_image_" +
         std::to_string(getpid()) + ".jpg";
}

}  // namespace

// The refusals are logged at error; a sink that drops them still has every
// message built.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  odp::log::set_sink([](odp::log::level, std::string_view) {});
  odp::log::set_level(odp::log::level::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = temp_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const odp::image im = odp::load_image_file(path, odp::image_limits{});
  std::remove(path.c_str());
  if (!im.empty() && (im.cols <= 0 || im.rows <= 0 || im.data == nullptr)) __builtin_trap();
  return 0;
}
