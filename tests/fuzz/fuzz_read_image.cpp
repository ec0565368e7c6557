// The folder run's image reading on any file content: the bytes are written
// to a file, read back and decoded as the run does. Bytes that are no image
// give an empty image; anything else that goes wrong is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "batch/read_image.h"

namespace {

std::string temp_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/od_pred_fuzz_image_" +
         std::to_string(getpid()) + ".jpg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = temp_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const odp::image im = odp::decode_image(odp::read_file_bytes(path));
  std::remove(path.c_str());
  if (!im.empty() && (im.cols <= 0 || im.rows <= 0 || im.data == nullptr)) __builtin_trap();
  return 0;
}
