// The bridge's request reader and checks on arbitrary bytes, fed in arbitrary pieces.
#include "browser/bridge_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::browser;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  BridgeRequestReader reader;
  std::size_t at = 0;
  // The first byte chooses the piece length, so reads split anywhere.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
  while (reader.state() == BridgeRequestReader::State::need_more && at < all.size()) {
    reader.feed(all.substr(at, piece));
    at += piece;
  }
  if (reader.state() == BridgeRequestReader::State::need_more) reader.feed({});
  if (reader.state() == BridgeRequestReader::State::done) {
    const auto request = reader.request();
    const auto checked = check_bridge_request(request.head, "0123456789abcdef0123456789abcdef");
    if (checked.refusal) (void)bridge_response_text(*checked.refusal);
    (void)json_str_field(request.body, "js");
    (void)find_header(request.head, "content-length");
  }
  return 0;
}
