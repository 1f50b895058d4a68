#pragma once
// The older remote transport (HTTP+SSE): one long GET carries an event stream; its first event
// ("endpoint") names where to POST messages, and every reply comes back as a "message" event on
// the stream. Used for addresses ending in "/sse" and for endpoints that refuse a POST (404/405).

#include "mcp/records.hpp"
#include "mcp/remote.hpp"
#include "mcp/transport.hpp"
#include "orv/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::mcp {

// Opens the stream and waits for the announced endpoint (at most the remote limit). `no_stream` is
// set when the address answered the GET with a status outside 200-299 or with no event stream (it
// does not speak this transport at all).
Result<std::shared_ptr<Channel>> open_legacy_sse_channel(const std::string& url, const HeaderList& headers,
                                                         const McpOptions& options, bool* no_stream = nullptr);

// The message endpoint an "endpoint" event names, resolved against the stream's URL; refused when
// it leads to another origin (the configured headers, keys among them, must go nowhere else).
Result<std::string> resolve_endpoint(std::string_view stream_url, std::string_view announced);

// An event stream cut into events as it arrives. An event whose data grows past `max_data` is not
// kept: its data goes through a ReplyIdScanner and `on_oversize` gets that scanner.
class SseEventReader {
 public:
  struct Handlers {
    std::function<void(std::string_view type, std::string data)> on_event;
    std::function<void(const ReplyIdScanner& scanner)> on_oversize;
  };
  SseEventReader(std::size_t max_data, Handlers handlers) : max_data_(max_data), handlers_(std::move(handlers)) {}
  void feed(std::string_view bytes);

 private:
  void line_done();
  void spill(std::string_view bytes);

  std::size_t max_data_;
  Handlers handlers_;
  std::string line_;
  bool skipping_line_ = false;  // the rest of a too-long line goes to the scanner (or nowhere)
  bool line_is_data_ = false;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::optional<ReplyIdScanner> oversize_;
};

}  // namespace orv::mcp
