// The weights file scanner on any bytes, and the reading of every blob's
// values of a file it takes. Every outcome other than a layer table, the
// values, or a std::runtime_error naming the file is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/files/weights_blobs.h"
#include "network/files/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    odp::scan_weights(bytes, "fuzz.caffemodel");
    for (const auto& entry : odp::weights_layers(bytes, "fuzz.caffemodel"))
      if (odp::blobs_in_float_data(bytes, entry, "fuzz.caffemodel")) odp::read_blobs(bytes, entry, "fuzz.caffemodel");
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.caffemodel") == std::string::npos) __builtin_trap();
  }
  return 0;
}
