/*
 * Sends a streaming chat request and hands the answer back chunk by chunk. The send functions
 * check the origin and token, open the exchange, wait for the response head and turn a non-2xx
 * status into an error text; only a 2xx exchange is moved into an SseReader. The reader then
 * alternates between popping decoded chunks and feeding the decoder with more body bytes.
 * stream_chat drives that loop for callers that prefer a callback.
 */
#include "llm/client.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "llm/text.hpp"
#include "llm/vendor.hpp"
#include "http/request.hpp"
#include "vendor/vendor.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

namespace orv::llm {

namespace {

constexpr std::string_view kLogTarget = "app_lib::agent::llm_client";
constexpr std::size_t kMaxErrorBody = 1u << 20;  // enough for any error page; only 500 bytes are shown
using Clock = std::chrono::steady_clock;

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// State kept between calls of next(). Once the exchange is reset nothing more is read, but chunks
// already in the decoder can still be popped.
struct SseReader::Transfer {
  std::unique_ptr<orv::http::Exchange> exchange;  // null once the body has ended or failed
  SseDecoder decoder;
  std::optional<std::string> stream_error;  // given once, then the stream ends
};

SseReader::SseReader(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
SseReader::~SseReader() = default;

StreamNext SseReader::next(const orv::agent::CancelToken* cancel) { return next(std::chrono::milliseconds::max(), cancel); }

// The order of checks in the loop matters: decoded chunks go out first, then the end, then a
// stored error, and only then are cancellation and the deadline looked at. Text that arrived
// before a failure or a stop is therefore still delivered.
StreamNext SseReader::next(std::chrono::milliseconds max_wait, const orv::agent::CancelToken* cancel) {
  Transfer& t = *transfer_;
  const auto start = Clock::now();
  // Adding a huge max_wait to start would overflow the clock, so a wait that does not fit becomes
  // time_point::max(), which stands for no deadline.
  const auto deadline = max_wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)
                            ? Clock::time_point::max()
                            : start + max_wait;
  orv::agent::CancelToken::Subscription watch;
  // The callback captures its own canceller, not the exchange pointer, because the loop below may
  // reset the exchange while the subscription is still held.
  if (cancel && t.exchange) watch = cancel->on_fire([c = t.exchange->canceller()] { c->fire(); });

  for (;;) {
    if (auto chunk = t.decoder.pop()) return StreamNext{StreamNext::Kind::chunk, std::move(*chunk), {}};
    if (t.decoder.finished()) return StreamNext{};
    if (t.stream_error) {
      StreamNext out{StreamNext::Kind::error, {}, std::move(*t.stream_error)};
      t.stream_error.reset();
      t.decoder.abandon();  // a partial event is not parsed after a failure; later calls give the end
      return out;
    }
    if (cancel && cancel->fired()) return StreamNext{StreamNext::Kind::cancelled, {}, {}};
    // Closing the decoder here lets the next pass pop what was left over and then report the end,
    // instead of reading through a null exchange.
    if (!t.exchange) {
      t.decoder.finish();
      continue;
    }
    const auto now = Clock::now();
    // With a max_wait of zero this returns before any read, so such a call only hands out what is
    // already decoded or stored.
    if (now >= deadline) return StreamNext{StreamNext::Kind::timed_out, {}, {}};
    // Rounding up keeps a remainder such as 0.4 ms from becoming a wait of 0 ms.
    const auto left = deadline == Clock::time_point::max()
                          ? std::chrono::milliseconds::max()
                          : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto step = t.exchange->read(left);
    switch (step.kind) {
      case orv::http::Step::Kind::data: {
        auto fed = t.decoder.feed(step.bytes);
        // The error is stored, not returned, so that events completed earlier in the same bytes
        // are popped first.
        if (!fed) {
          t.stream_error = "SSE 读取错误: " + fed.error();
          t.exchange.reset();
        }
        break;
      }
      case orv::http::Step::Kind::end:
        t.exchange.reset();
        // finish() may queue chunks from a last event that had no blank line after it; the next
        // pass pops them before the end is reported.
        t.decoder.finish();
        break;
      case orv::http::Step::Kind::too_large:  // no cap is set on the stream
      case orv::http::Step::Kind::failed:
        t.stream_error = "SSE 读取错误: " + step.failure.text;
        t.exchange.reset();
        break;
      // The exchange is kept on a timeout, so a later call goes on reading where this one stopped.
      case orv::http::Step::Kind::waiting: return StreamNext{StreamNext::Kind::timed_out, {}, {}};
      case orv::http::Step::Kind::cancelled: return StreamNext{StreamNext::Kind::cancelled, {}, {}};
    }
  }
}

orv::Result<std::unique_ptr<SseReader>> send_stream_request(std::string_view user_token, const ChatRequest& request,
                                                            const ClientLimits& limits,
                                                            const orv::agent::CancelToken* cancel) {
  auto origin = orv::vendor::vendor_origin();
  if (!origin) return orv::fail("LLM 请求失败: builder error: " + origin.error());
  return send_stream_request_to(*origin, user_token, request, limits, cancel);
}

orv::Result<std::unique_ptr<SseReader>> send_stream_request_to(std::string_view origin, std::string_view user_token,
                                                               const ChatRequest& request,
                                                               const ClientLimits& limits,
                                                               const orv::agent::CancelToken* cancel) {
  auto checked = orv::vendor::normalize_vendor_origin(origin);
  if (!checked) return orv::fail("LLM 请求失败: builder error: " + checked.error());
  // Checked before the token is placed in the Authorization header, so a bad value fails here and
  // no connection is opened.
  if (!orv::http::valid_header_value(user_token)) {
    return orv::fail("LLM 请求失败: builder error: invalid header value (Authorization)");
  }

  orv::http::Request r;
  r.method = "POST";
  r.url = chat_completions_url(*checked);
  r.headers = {{"Authorization", "Bearer " + std::string(user_token)}, {"Content-Type", "application/json"}};
  r.body = build_chat_request(request);
  r.limits.connect_timeout = limits.connect_timeout;
  r.limits.head_timeout = limits.header_timeout;
  // Taken now because r is moved into the exchange below, and the error log needs the size.
  const std::size_t body_size = r.body.size();

  auto opened = orv::http::Exchange::open(std::move(r));
  if (!opened) return orv::fail("LLM 请求失败: " + opened.error());
  auto& ex = **opened;
  // A stop while the vendor has not answered yet ends the wait (and the request) at once.
  orv::agent::CancelToken::Subscription watch;
  if (cancel) watch = cancel->on_fire([c = ex.canceller()] { c->fire(); });
  switch (ex.wait_head()) {
    case orv::http::Wait::ready: break;
    case orv::http::Wait::failed:
      if (ex.failure().kind == orv::http::Failure::Kind::head_timeout) {
        return orv::fail("LLM 请求失败: connection timeout（90s 未收到响应头）");
      }
      return orv::fail("LLM 请求失败: " + ex.failure().text);
    case orv::http::Wait::waiting:
    case orv::http::Wait::cancelled: return orv::fail("LLM 请求失败: request error: cancelled");
  }

  const long status = ex.head().status;
  if (!is_success(status)) {
    // The error body, read to its end (no time limit of its own); only its start is shown.
    std::string error_body;
    bool complete = false;
    for (bool reading = true; reading;) {
      auto step = ex.read();
      switch (step.kind) {
        case orv::http::Step::Kind::data:
          // The inner min keeps the unsigned subtraction from wrapping. With 1048000 bytes held
          // and 4096 arriving, 576 are appended, which reaches the cap and counts as complete.
          error_body.append(step.bytes, 0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size()));
          if (error_body.size() >= kMaxErrorBody) complete = true, reading = false;
          break;
        case orv::http::Step::Kind::end: complete = true, reading = false; break;
        case orv::http::Step::Kind::waiting: break;
        default: reading = false; break;
      }
    }
    // A body whose read failed is dropped, so the message then shows the status with no text.
    // Repairing the UTF-8 comes before the cuts at 500 and 300, which look for character
    // boundaries.
    const std::string response = complete ? to_valid_utf8(error_body) : std::string();
    const std::size_t tool_count = request.tools ? request.tools->size() : 0;
    orv::log::error(kLogTarget, "[llm] 上游返回 {} | 请求体约 {} 字节 | tools={} | resp={}", orv::vendor::status_text(status),
                    body_size, tool_count, orv::text::cut_at_char_boundary(response, 500));
    return orv::fail("LLM 返回错误 " + orv::vendor::status_text(status) + ": " +
                     std::string(orv::text::cut_at_char_boundary(response, 300)));
  }
  auto t = std::make_unique<SseReader::Transfer>();
  t->exchange = std::move(*opened);
  return std::make_unique<SseReader>(std::move(t));
}

// on_chunk runs inside this call, between reads, so a slow callback delays the next read. The call
// returns success only when the stream reports its end; chunks delivered before an error or a stop
// are not taken back.
orv::Result<void> stream_chat(std::string_view user_token, const ChatRequest& request,
                              const std::function<void(const StreamChunk&)>& on_chunk,
                              const orv::agent::CancelToken* cancel, const ClientLimits& limits) {
  // A token that has already fired ends the call before any request is made.
  if (cancel && cancel->fired()) return orv::fail("用户已停止");
  auto reader = send_stream_request(user_token, request, limits);
  if (!reader) return orv::fail(reader.error());
  for (;;) {
    auto next = (*reader)->next(cancel);
    switch (next.kind) {
      case StreamNext::Kind::chunk: on_chunk(next.chunk); break;
      case StreamNext::Kind::end: return {};
      case StreamNext::Kind::error: return orv::fail(std::move(next.error));
      case StreamNext::Kind::cancelled: return orv::fail("用户已停止");
      // No deadline is passed to next(), so a timeout only means there is no data yet, and the
      // loop asks again.
      case StreamNext::Kind::timed_out: break;
    }
  }
}

}  // namespace orv::llm
