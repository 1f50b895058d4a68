// libFuzzer target: any bytes through the DWG reader and the take-off report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drawscan/dwg_reader.hpp"
#include "drawscan/takeoff_report.hpp"

// Reads the input as a DWG in memory, adds its entities to a report and renders that as JSON. A
// refused open or failed read just ends the run, and the guard stops it after 10000000 entities.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  drawscan::TakeoffReport report("dwg");
  auto stream = drawscan::read_dwg_memory(bytes);
  if (!stream) return 0;
  drawscan::Entity entity;
  for (int guard = 0; guard < 10000000; ++guard) {
    auto more = (*stream)->next(entity);
    if (!more || !*more) break;
    report.add(entity);
  }
  const std::string json = report.to_json();
  return json.empty() ? -1 : 0;
}
