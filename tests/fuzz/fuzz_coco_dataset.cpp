// The reader of a COCO dataset file (--coco_gt) on any text, and the
// look-ups a run makes. Every outcome other than the ids or a
// std::runtime_error naming the file is a fault.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "outputs/exports/coco_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const auto ids = odp::coco_dataset_ids::read(in, "fuzz.json");
    for (const char* name : {"x.jpg", "a", "", "a/x.jpg"}) {
      try {
        (void)ids.image_id(name);
        (void)ids.category_id(name);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("fuzz.json") == std::string::npos) __builtin_trap();
      }
    }
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.json") == std::string::npos) __builtin_trap();
  }
  return 0;
}
