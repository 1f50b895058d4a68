// Keeps the clang build of the result type honest: it must compile and behave the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orv/result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::Result<std::string> r = size % 2 ? orv::Result<std::string>(orv::fail("odd"))
                                        : orv::Result<std::string>(std::string(reinterpret_cast<const char*>(data), size));
  if (r && r->size() != size) __builtin_trap();
  if (!r && r.error() != "odd") __builtin_trap();
  return 0;
}
