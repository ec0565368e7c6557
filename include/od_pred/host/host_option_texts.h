#pragma once
// The name, value name and help text of each host option that the hosts
// (the command-line tool od_pred, the Dask driver od_pred_dask) offer
// alike; each host adds how it applies them and its own options.
#include <string_view>
#include <vector>

namespace odp {

struct host_option_text {
  const char* name;     // "--model"
  const char* metavar;  // "FILE.yaml"; nullptr: a switch without a value
  const char* help;     // one paragraph, unwrapped
};

// The shared host options, in the order od_pred --help lists them.
// --progress is not among them: each host shows progress its own way.
const std::vector<host_option_text>& host_option_texts();

// The entry of host_option_texts() named `name`; throws std::out_of_range
// naming it when there is none.
const host_option_text& host_option_text_of(std::string_view name);

}  // namespace odp
