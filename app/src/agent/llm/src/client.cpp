#include "llm/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "llm/text.hpp"
#include "llm/vendor.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

namespace orv::llm {

namespace {

constexpr std::string_view kLogTarget = "app_lib::agent::llm_client";
constexpr std::size_t kMaxErrorBody = 1u << 20;  // enough for any error page; only 500 bytes are shown
using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Name-resolution and TLS-session caches shared by every request of the process.
class SharedCaches {
 public:
  static CURLSH* get() {
    static SharedCaches caches;
    return caches.share_;
  }

 private:
  SharedCaches() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedCaches() {
    if (share_) curl_share_cleanup(share_);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[static_cast<std::size_t>(data) % kSlots].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[static_cast<std::size_t>(data) % kSlots].unlock();
  }
  static constexpr std::size_t kSlots = 16;
  std::array<std::mutex, kSlots> mutexes_;
  CURLSH* share_ = nullptr;
};

// Multi handles kept between requests: each carries its own connection cache, so the next round
// of a turn reuses the connection of the last one.
class MultiPool {
 public:
  static MultiPool& instance() {
    static MultiPool pool;
    return pool;
  }
  CURLM* acquire() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  ~MultiPool() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }
  void release(CURLM* m) {
    if (!m) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

// Lets a cancel callback on another thread wake a waiting poll, and never touch a freed handle.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> hold(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

int poll_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace

struct SseReader::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  long status = 0;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  SseDecoder decoder;
  std::optional<std::string> decode_error;
  std::string error_body;
  std::optional<std::string> stream_error;  // given once, then the stream ends
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  ~Transfer() {
    {
      std::lock_guard<std::mutex> hold(waker->mutex);
      waker->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    MultiPool::instance().release(multi);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = code;
        self->headers_done = true;
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view bytes(data, size * n);
    if (!is_success(self->status)) {
      const auto room = kMaxErrorBody - std::min(kMaxErrorBody, self->error_body.size());
      self->error_body.append(bytes.substr(0, room));
      return bytes.size();
    }
    auto fed = self->decoder.feed(bytes);
    if (!fed) {
      self->decode_error = fed.error();
      return 0;  // aborts the transfer
    }
    return bytes.size();
  }

  // Runs whatever the sockets allow without waiting.
  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  void wait(int ms) { curl_multi_poll(multi, nullptr, 0, ms, nullptr); }

  std::string transport_text() const { return describe_transport_error(result, errbuf); }
};

SseReader::SseReader(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
SseReader::~SseReader() = default;

StreamNext SseReader::next(const orv::agent::CancelToken* cancel) { return next(std::chrono::milliseconds::max(), cancel); }

StreamNext SseReader::next(std::chrono::milliseconds max_wait, const orv::agent::CancelToken* cancel) {
  Transfer& t = *transfer_;
  const auto start = Clock::now();
  const auto deadline = max_wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)
                            ? Clock::time_point::max()
                            : start + max_wait;
  orv::agent::CancelToken::Subscription watch;
  if (cancel) watch = cancel->on_fire([waker = t.waker] { waker->wake(); });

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
    if (t.done) {
      if (t.result == CURLE_OK) {
        t.decoder.finish();
      } else if (t.decode_error) {
        t.stream_error = "SSE 读取错误: " + *t.decode_error;
        t.decode_error.reset();
      } else {
        t.stream_error = "SSE 读取错误: " + t.transport_text();
      }
      continue;
    }
    t.perform();
    if (t.decoder.has_chunk() || t.done) continue;
    const auto now = Clock::now();
    if (now >= deadline) return StreamNext{StreamNext::Kind::timed_out, {}, {}};
    t.wait(deadline == Clock::time_point::max() ? INT_MAX : poll_ms(deadline - now));
  }
}

orv::Result<std::unique_ptr<SseReader>> send_stream_request(std::string_view user_token, const ChatRequest& request,
                                                            const ClientLimits& limits) {
  auto origin = vendor_origin();
  if (!origin) return orv::fail("LLM 请求失败: builder error: " + origin.error());
  return send_stream_request_to(*origin, user_token, request, limits);
}

orv::Result<std::unique_ptr<SseReader>> send_stream_request_to(std::string_view origin, std::string_view user_token,
                                                               const ChatRequest& request,
                                                               const ClientLimits& limits) {
  auto checked = normalize_vendor_origin(origin);
  if (!checked) return orv::fail("LLM 请求失败: builder error: " + checked.error());
  if (!valid_header_value(user_token)) {
    return orv::fail("LLM 请求失败: builder error: invalid header value (Authorization)");
  }
  global_init();
  const auto started = Clock::now();

  auto t = std::make_unique<SseReader::Transfer>();
  t->body = build_chat_request(request);
  t->multi = MultiPool::instance().acquire();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return orv::fail("LLM 请求失败: request error: out of memory");
  t->waker->multi = t->multi;

  const std::string url = chat_completions_url(*checked);
  const std::string auth = "Authorization: Bearer " + std::string(user_token);
  t->headers = curl_slist_append(t->headers, auth.c_str());
  t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not ours
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &SseReader::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &SseReader::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (CURLSH* share = SharedCaches::get()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return orv::fail("LLM 请求失败: request error: cannot start");

  const auto header_deadline = started + limits.header_timeout;
  for (;;) {
    t->perform();
    if (t->done || (t->headers_done && is_success(t->status))) break;
    if (!t->headers_done) {
      const auto now = Clock::now();
      if (now >= header_deadline) return orv::fail("LLM 请求失败: connection timeout（90s 未收到响应头）");
      t->wait(poll_ms(header_deadline - now));
    } else {
      t->wait(1000);  // reading an error body: no time limit of its own
    }
  }

  if (!t->headers_done) {
    if (t->result == CURLE_OK) return orv::fail("LLM 请求失败: connection closed before message completed");
    return orv::fail("LLM 请求失败: " + t->transport_text());
  }
  if (!is_success(t->status)) {
    const std::string response = t->result == CURLE_OK ? to_valid_utf8(t->error_body) : std::string();
    const std::size_t tool_count = request.tools ? request.tools->size() : 0;
    orv::log::error(kLogTarget, "[llm] 上游返回 {} | 请求体约 {} 字节 | tools={} | resp={}", status_text(t->status),
                    t->body.size(), tool_count, orv::text::cut_at_char_boundary(response, 500));
    return orv::fail("LLM 返回错误 " + status_text(t->status) + ": " + std::string(orv::text::cut_at_char_boundary(response, 300)));
  }
  return std::make_unique<SseReader>(std::move(t));
}

orv::Result<void> stream_chat(std::string_view user_token, const ChatRequest& request,
                              const std::function<void(const StreamChunk&)>& on_chunk,
                              const orv::agent::CancelToken* cancel, const ClientLimits& limits) {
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
      case StreamNext::Kind::timed_out: break;
    }
  }
}

std::string describe_transport_error(int curl_code, std::string_view curl_detail) {
  const auto code = static_cast<CURLcode>(curl_code);
  std::string detail(curl_detail.empty() ? std::string_view(curl_easy_strerror(code)) : curl_detail);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "connection timeout: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "connection error: could not resolve host: " + detail;
    case CURLE_COULDNT_CONNECT: return "connection error: could not connect: " + detail;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "connection reset: " + detail;
    case CURLE_GOT_NOTHING: return "connection closed before message completed: " + detail;
    case CURLE_PARTIAL_FILE: return "error decoding response body: connection closed before the end (" + detail + ")";
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR: return "error decoding response body: " + detail;
    case CURLE_SSL_CONNECT_ERROR: return "connection error: TLS handshake failed: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "TLS certificate rejected: " + detail;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "connection error: HTTP/2 stream failed: " + detail;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "builder error: " + detail;
    default: return "request error: " + detail;
  }
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + p.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace orv::llm
