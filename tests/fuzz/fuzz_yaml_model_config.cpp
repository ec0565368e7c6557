// The YAML model file reader on any text. Every outcome other than a
// configuration or a model_config_error is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include <od_pred/yaml_model_config.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto cfg = odp::yaml_model_config::from_text(text, "model file fuzz.yaml", "models");
    // What a host does with the result: the maps and the network files.
    const auto index = cfg.get_model_index();
    const auto color = cfg.get_model_color();
    const auto confidence = cfg.get_model_confidence();
    odp::with_network_files({"--img_dir", "x"}, cfg);
  } catch (const odp::model_config_error& e) {
    if (std::string(e.what()).find("fuzz.yaml") == std::string::npos) __builtin_trap();
  }
  return 0;
}
