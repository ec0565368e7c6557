// The report lines a resumed run reads back, and the image names a run
// predicts, on any bytes: a line that parses is exactly the line the run
// writes for the parsed record (so no other text is taken as a result), a
// usable name comes back whole from the lines the run writes for it, and
// log escaping leaves no control byte. Anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include <od_pred/host/image_record.h>

#include "common/writable_text.h"
#include "run/reports/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto r = odp::parse_tm_csv_line(text)) {
    if (odp::tm_csv_line(*r) != text) __builtin_trap();
  }
  if (auto r = odp::parse_detail_csv_line(text, 2)) {
    r->det_stat.resize(2);
    if (odp::detail_csv_line(*r) != text) __builtin_trap();
  }
  if (!text.empty() && !odp::unusable_name_problem(text, false)) {
    odp::image_record r;
    r.name = text;
    r.result_text = "Found";
    r.det_stat = {1, 0};
    auto back = odp::parse_tm_csv_line(odp::tm_csv_line(r));
    if (!back || back->name != text) __builtin_trap();
    auto detail = odp::parse_detail_csv_line(odp::detail_csv_line(r), 2);
    if (!detail || detail->name != text) __builtin_trap();
  }
  for (char c : odp::escaped_for_log(text)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) __builtin_trap();
  }
  return 0;
}
