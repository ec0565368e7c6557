// The weights file scanner on any bytes. Every outcome other than a layer
// table or a std::runtime_error naming the file is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/files/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    odp::scan_weights(bytes, "fuzz.caffemodel");
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.caffemodel") == std::string::npos) __builtin_trap();
  }
  return 0;
}
