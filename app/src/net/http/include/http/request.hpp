#pragma once
// The program's one outbound HTTP(S) request layer (libcurl multi interface). Every part that
// talks HTTP to the outside uses it: the model client, the built-in tools, tool servers over
// HTTP, the session commands, the engines and the workspace.
//
// Contract
//   auto ex = orv::http::Exchange::open(request);     // checks and starts; never blocks
//   if (!ex) ...ex.error()...                         // "builder error: …" (URL, header, method)
//   auto cancel = (*ex)->canceller();                 // fire() from any thread, any time
//                                                     // (or pass your own in Request::canceller)
//   auto head = (*ex)->wait_head();                   // final status + headers (or why not)
//   for (;;) { auto s = (*ex)->read(); ... }          // body pieces in order, then end/failure
// or, for a whole small answer at once:
//   auto done = orv::http::perform(request);          // head + whole body (up to max_body)
//
// - Exactly one request per Exchange. `open` only checks the request and hands it to libcurl;
//   connecting, sending and receiving happen inside the waits (wait_head, read), on the calling
//   thread. An Exchange belongs to one thread at a time; only its Canceller is shared.
// - Limits (Request::limits), all measured from `open`, all holding for chunked bodies and for
//   bodies whose Content-Length is wrong: `connect_timeout` (connection set up), `head_timeout`
//   (the final response head has arrived), `total_timeout` (the whole exchange, body included),
//   `max_body` (body bytes handed over: the body stops after exactly max_body bytes and the next
//   read gives Step::too_large; a declared Content-Length is reported in Head and never trusted).
//   Zero means "no limit" for each.
// - Waits take an optional max_wait of their own; when it passes first they give `waiting` and
//   lose nothing, so the caller may wait again (watchdogs, polling a cancel flag of its own).
// - Cancel: Canceller::fire() wakes any wait at once (sub-millisecond) and every later wait gives
//   `cancelled`; the transfer is dropped. Firing after the Exchange is gone does nothing.
// - Failures are values with a Failure::kind and a text that keeps the words retry rules look for
//   ("connection timeout: …", "connection error: …", "connection reset: …",
//   "error decoding response body: …", "TLS certificate rejected: …", "builder error: …",
//   "request error: …"). Texts never contain request header values (tokens stay out of them).
// - Redirects are followed only when max_redirects > 0, and only to http/https (a redirect to
//   any other scheme fails with a builder error); one more than max_redirects fails with
//   "error following redirect: …" (a redirect loop is no answer). Only http and https URLs are
//   accepted at all.
// - Non-2xx answers are not failures: the caller reads the status in Head and the body if it
//   wants it.
// - Dropping an Exchange ends the transfer at once. Connections and DNS/TLS caches are pooled
//   process-wide, so the next request to the same host reuses a finished request's connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/result.hpp"

namespace orv::http {

// Fires the cancel of the exchanges it was given to (any number, at once or one after another);
// safe from any thread, before, during or after them. Once fired it stays fired.
class Canceller {
 public:
  void fire();
  bool fired() const;

  // Used by the exchanges it stops: the libcurl multi handles to wake (one per running exchange).
  void attach(void* multi);
  void detach(void* multi);

 private:
  mutable std::mutex mutex_;
  std::vector<void*> multis_;
  bool fired_ = false;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds head_timeout{0};   // 0: none
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::uint64_t max_body = 0;                  // 0: none
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";    // any token; "GET"/"HEAD" send no body
  std::string url;               // http:// or https:// only
  std::vector<Header> headers;   // sent as given (no folding, no duplicates removed)
  std::string body;              // sent with Content-Length for every method but GET and HEAD
  Limits limits;
  int max_redirects = 0;         // 0: a 3xx answer is the final answer
  bool decompress = false;       // ask for and undo gzip/deflate/br (max_body counts decoded bytes)
  std::string user_agent;        // empty: no User-Agent header
  bool no_proxy = false;         // never through a proxy of the environment (loopback peers)
  // Fired by the caller to stop the exchange (may be shared with other work of the same
  // operation); null: the exchange makes its own, reachable through Exchange::canceller().
  std::shared_ptr<Canceller> canceller;
};

struct Head {
  long status = 0;
  std::vector<Header> headers;                  // of the final answer, in order
  std::optional<std::uint64_t> content_length;  // as declared (may be wrong)
  std::string effective_url;                    // after redirects
  // The first header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Failure {
  enum class Kind {
    transport,      // connect/TLS/reset/decoding failure (text from describe_transport_error)
    head_timeout,   // Limits::head_timeout passed before the final head
    total_timeout,  // Limits::total_timeout passed
    builder,        // the request itself is unusable
  };
  Kind kind = Kind::transport;
  std::string text;
};

enum class Wait { ready, waiting, cancelled, failed };

struct Step {
  enum class Kind {
    data,       // `bytes` holds the next piece of the body (never empty)
    end,        // the body is complete
    too_large,  // max_body bytes were handed over and more was coming; the transfer is dropped
    waiting,    // max_wait passed with nothing new
    cancelled,
    failed,     // `failure` says why; the bytes handed over so far stay valid
  };
  Kind kind = Kind::end;
  std::string bytes;
  Failure failure;
};

class Exchange {
 public:
  struct Transfer;
  static orv::Result<std::unique_ptr<Exchange>> open(Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::shared_ptr<Canceller> canceller() const;

  // Waits for the final response head. ready: head() is valid. failed: failure() says why.
  Wait wait_head(std::chrono::milliseconds max_wait = std::chrono::milliseconds::max());
  const Head& head() const;
  const Failure& failure() const;

  // The next piece of the body (call after wait_head gave ready).
  Step read(std::chrono::milliseconds max_wait = std::chrono::milliseconds::max());

  // Bytes of the body handed over so far.
  std::uint64_t body_bytes() const;

 private:
  explicit Exchange(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// A whole exchange at once: the head and every body byte (up to max_body; `body_cut` when the
// body went on past it). Failures before the head and while reading the body are told apart.
struct Completed {
  Head head;
  std::string body;
  bool body_cut = false;
};
struct Performed {
  enum class Stage { done, before_head, in_body, cancelled };
  Stage stage = Stage::done;
  Completed response;  // head valid from in_body on; body holds what arrived
  Failure failure;     // before_head / in_body
};
// Request::canceller, when given, stops it (stage cancelled).
Performed perform(Request request);

// A transport failure as a text that keeps the words the retry rules look for ("timeout",
// "connection", "reset", "decoding"); curl_code is a CURLcode.
std::string describe_transport_error(int curl_code, std::string_view curl_detail);

// A multipart/form-data body with the given parts; returns the Content-Type value (with its
// boundary) and the body. The boundary is random and checked against the contents.
struct FormPart {
  std::string name;
  std::string file_name;     // empty: a plain field
  std::string content_type;  // empty: none written
  std::string data;
};
struct FormBody {
  std::string content_type;
  std::string body;
};
FormBody multipart_form(const std::vector<FormPart>& parts);

// True when the text can be sent as a header value (no control characters but tab, ASCII only).
bool valid_header_value(std::string_view value);

}  // namespace orv::http
