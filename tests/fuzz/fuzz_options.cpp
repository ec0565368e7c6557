// The detector's option parser on any list of argument texts. The input is
// split at NUL bytes into arguments; every outcome other than a record, a
// usage error or a help request is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <od_pred/options.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  try {
    odp::parse_options(args);
  } catch (const odp::usage_error& e) {
    if (e.usage().empty()) __builtin_trap();
  } catch (const odp::help_requested& e) {
    if (e.text().empty()) __builtin_trap();
  }
  return 0;
}
