#pragma once
// How the back end speaks to the page besides answering commands: channels (a stream of texts
// that one command sends to the callback the page passed as an argument) and events (named
// notices to every page). Both may be used from any thread.

#include "host/arguments.hpp"
#include "orv/result.hpp"
#include "records/agent_event.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orv::host {

// One page channel. Texts sent by one sender arrive whole and in the order sent; a send to a
// page that is gone answers an error. It is the agent runs' event channel.
using Channel = records::EventChannel;

// A channel that also carries bytes: the page's callback gets each piece as a Uint8Array, in order
// with the channel's texts. A send waits while earlier pieces are still on their way to the page's
// consumer, so a slow page holds the sender back instead of piling the bytes up.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  virtual Result<> send_bytes(std::string bytes) = 0;
};

// Opens the channels that the page passes as "__CHANNEL__:<n>" arguments.
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  virtual std::shared_ptr<Channel> open(ChannelRef ref) = 0;
};

// Emits named events with a JSON payload (its text) to every page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<> emit(std::string_view event, std::string payload_json) = 0;
};

// Event names the host emits.
inline constexpr std::string_view event_headless_wake = "headless-wake";
inline constexpr std::string_view event_global_hotkey = "global-hotkey";
inline constexpr std::string_view event_log = "log://log";

}  // namespace orv::host
