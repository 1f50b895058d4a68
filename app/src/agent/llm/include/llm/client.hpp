#pragma once
// The streaming chat-completions client of the vendor's model endpoint.
//
//   auto reader = send_stream_request(token, request);          // returns once headers are in
//   if (!reader) ...reader.error()...                           // "LLM 请求失败: …" / "LLM 返回错误 …"
//   for (;;) {
//     auto next = (*reader)->next(30s, &cancel_token);          // waits at most 30 s
//     switch (next.kind) { chunk, end, error, timed_out, cancelled }
//   }
//
// A reader belongs to one thread at a time. It keeps its state between calls, so a caller may
// stop waiting (time-out, cancel) and call next() again without losing anything. Dropping the
// reader ends the exchange at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cancel_token.hpp"
#include "llm/chat_request.hpp"
#include "llm/sse.hpp"
#include "orv/result.hpp"

namespace orv::llm {

struct ClientLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds header_timeout{90'000};  // from the start of the request
};

struct StreamNext {
  enum class Kind { chunk, end, error, timed_out, cancelled };
  Kind kind = Kind::end;
  StreamChunk chunk;  // when kind == chunk
  std::string error;  // when kind == error: "SSE 读取错误: …"
};

class SseReader {
 public:
  struct Transfer;
  explicit SseReader(std::unique_ptr<Transfer> transfer);
  ~SseReader();
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // The next chunk, the end of the stream or the body's error. Gives timed_out when nothing came
  // within max_wait, cancelled as soon as `cancel` fires (nullptr: not watched).
  StreamNext next(std::chrono::milliseconds max_wait, const orv::agent::CancelToken* cancel = nullptr);
  // Waits without a time limit.
  StreamNext next(const orv::agent::CancelToken* cancel = nullptr);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// POSTs the request to <vendor origin>/desk/api/llm/v1/chat/completions with the token as bearer
// and returns the reader once the response headers are in. Errors, as texts the retry rules read:
// "LLM 请求失败: {}" (transport, or no headers in time) and "LLM 返回错误 {status}: {body}".
// `cancel`, when given, ends the wait for the headers at once when it fires
// ("LLM 请求失败: request error: cancelled").
orv::Result<std::unique_ptr<SseReader>> send_stream_request(std::string_view user_token, const ChatRequest& request,
                                                            const ClientLimits& limits = {},
                                                            const orv::agent::CancelToken* cancel = nullptr);

// Same, against a given origin (checked like QV_VENDOR_ORIGIN).
orv::Result<std::unique_ptr<SseReader>> send_stream_request_to(std::string_view origin, std::string_view user_token,
                                                               const ChatRequest& request,
                                                               const ClientLimits& limits = {},
                                                               const orv::agent::CancelToken* cancel = nullptr);

// Streams a whole reply into on_chunk. Ends with success at the end of the stream, "用户已停止"
// when `cancel` fires, or the error of the request or of the body.
orv::Result<void> stream_chat(std::string_view user_token, const ChatRequest& request,
                              const std::function<void(const StreamChunk&)>& on_chunk,
                              const orv::agent::CancelToken* cancel = nullptr, const ClientLimits& limits = {});

}  // namespace orv::llm
