// libFuzzer target: any bytes through the DXF reader and the take-off report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drawscan/dxf_reader.hpp"
#include "drawscan/program.hpp"
#include "drawscan/takeoff_report.hpp"

// Runs the input through the DXF reader and the report, with its first 64 bytes also handed to
// format_tag. A read error only ends the loop, and the report is rendered from whatever was added
// before it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  drawscan::TakeoffReport report(drawscan::format_tag(bytes.substr(0, 64)));
  auto stream = drawscan::open_dxf_memory(bytes);
  drawscan::Entity entity;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto more = stream->next(entity);
    if (!more || !*more) break;
    report.add(entity);
  }
  const std::string json = report.to_json();
  return json.empty() ? -1 : 0;
}
