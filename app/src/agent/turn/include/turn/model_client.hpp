#pragma once
// The seam between the model attempt and the chat-completions client: send one streamed
// request, then pull chunks with a deadline and the turn's stop signal.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/cancel_token.hpp"
#include "llm/chat_request.hpp"
#include "llm/sse.hpp"
#include "orv/result.hpp"

namespace orv::turn {

struct StreamEnded {};
struct StreamTimedOut {};
struct StreamCancelled {};
struct StreamFailed {
  std::string error;
};
using StreamStep = std::variant<llm::StreamChunk, StreamEnded, StreamTimedOut, StreamCancelled, StreamFailed>;

class ModelStream {
 public:
  virtual ~ModelStream() = default;
  // The next chunk, the end of the stream, a reader error, or: the deadline passed / the token
  // fired first.
  virtual StreamStep next(std::chrono::steady_clock::time_point deadline, const agent::CancelToken& cancel) = 0;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Posts the request; an error text when no stream could be opened. A fired `cancel` ends the
  // wait for the response at once (an error).
  virtual orv::Result<std::unique_ptr<ModelStream>> send(const llm::ChatRequest& request, std::string_view user_token,
                                                         const agent::CancelToken& cancel) = 0;
};

}  // namespace orv::turn
