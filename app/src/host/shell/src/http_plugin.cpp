/*
 * Runs HTTP requests for the page in steps that share one table of requests keyed by id. The fetch
 * command checks the arguments and the URL and stores the request without opening it; the send
 * command opens the exchange, follows redirects and answers the head; the body is then streamed to
 * the page or written into the download folder. The order matters, because the body commands need
 * the exchange that a successful send leaves in the entry. Cancelling fires the canceller that the
 * entry shares with its request, so it also reaches a send or a streamed body under way.
 */
#include "http_plugin.hpp"

#include "download_folder.hpp"
#include "host/json_text_reply.hpp"
#include "host/page_downloads.hpp"
#include "host/page_link.hpp"
#include "orv/unique_fd.hpp"
#include "http/request.hpp"
#include "orv/base64.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace orv::host {

namespace {

constexpr int max_redirects = 10;

// One request from its registration to the end of its body. The canceller exists from the start,
// so a cancel can reach the request before any exchange does; `exchange` stays null until a send
// has received the final head, which the body commands test for.
struct Fetch {
  orv::http::Request request;
  std::shared_ptr<orv::http::Canceller> canceller = std::make_shared<orv::http::Canceller>();
  std::unique_ptr<orv::http::Exchange> exchange;
};

// The requests by id, shared by the command handlers through one shared_ptr. The lock covers only
// the map; a handler works on its own shared_ptr to the entry, so a long transfer does not hold up
// other requests.
class Fetches {
 public:
  std::uint64_t add(std::shared_ptr<Fetch> f) {
    std::lock_guard lock(mutex_);
    // Counts up from 1, so the id of a removed entry is not handed out again.
    const auto rid = next_++;
    map_[rid] = std::move(f);
    return rid;
  }
  std::shared_ptr<Fetch> get(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(rid);
    return it == map_.end() ? nullptr : it->second;
  }
  // Removes the entry while handing it over: later commands with this id find nothing, and the
  // Fetch lives as long as the caller keeps the pointer.
  std::shared_ptr<Fetch> take(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(rid);
    if (it == map_.end()) return nullptr;
    auto f = std::move(it->second);
    map_.erase(it);
    return f;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> map_;
};

// A Location resolved against the URL it came from, with libcurl's URL parser.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  std::string out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    out = text;
  }
  // The text belongs to libcurl and was copied into `out` above; on a failed step it is still
  // null, which curl_free accepts.
  curl_free(text);
  curl_url_cleanup(u);
  if (out.empty()) return fail(fmt::format("invalid redirect location: {}", location));
  return out;
}

// The reason text is looked up from the status code, not taken from the server's answer; a code
// not in the table gives an empty string.
std::string reason_phrase(long status) {
  static const std::map<long, std::string_view> phrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {409, "Conflict"},
      {413, "Payload Too Large"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string() : std::string(it->second);
}

// For steps that are neither data nor end: a kind other than cancelled or failed is reported as
// the body being too large.
std::string step_failure(const orv::http::Step& step) {
  using K = orv::http::Step::Kind;
  if (step.kind == K::cancelled) return "the request was cancelled";
  return step.kind == K::failed ? step.failure.text : "the body was too large";
}

// The body over the channel the page passed: pieces as bytes where the channel carries them,
// else as {"chunk": Base64}; then {"end":true} or {"error": text}.
class ChannelBodyStream final : public ByteStream {
 public:
  explicit ChannelBodyStream(std::shared_ptr<Channel> channel)
      : channel_(std::move(channel)), bytes_channel_(dynamic_cast<ByteChannel*>(channel_.get())) {}
  Result<> write(std::string bytes) override {
    // Raw bytes avoid Base64, which makes four characters of every three bytes.
    if (bytes_channel_) return bytes_channel_->send_bytes(std::move(bytes));
    return channel_->send(JsonValue{{"chunk", base64::encode(bytes)}}.dump());
  }
  void finish(Result<> outcome) override {
    (void)channel_->send(outcome ? std::string(R"({"end":true})") : JsonValue{{"error", outcome.error()}}.dump());
  }

 private:
  std::shared_ptr<Channel> channel_;
  ByteChannel* bytes_channel_;
};

// Hands the body on piece by piece; each piece waits while the page has not taken enough of the
// earlier ones, and the transfer pauses meanwhile (it stops once the page is gone).
void stream_body(Fetch& f, ByteStream& stream) {
  for (;;) {
    auto step = f.exchange->read();
    using K = orv::http::Step::Kind;
    if (step.kind == K::data) {
      if (!stream.write(std::move(step.bytes))) {
        f.canceller->fire();  // the page stopped reading: the transfer stops too
        // No finish here, since nobody is left to read the outcome.
        return;
      }
      continue;
    }
    if (step.kind == K::end) return stream.finish({});
    return stream.finish(fail(step_failure(step)));
  }
}

// Writes the rest of the body to a new file and answers its path. Every failure on the way fires
// the canceller, so the server's transfer does not run on without a consumer; once the file
// exists, failures go through `give_up`, which removes it too.
Result<std::filesystem::path> save_to_downloads(Fetch& f, std::string_view name) {
  const auto folder = gtk::user_download_folder();
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, the open below fails and
  // reports why.
  std::filesystem::create_directories(folder, ec);
  const auto safe = safe_download_name(name);
  std::filesystem::path target;
  UniqueFd out;
  // Never over a file: the name is taken by creating it, and a name taken meanwhile moves on.
  for (int attempt = 0; attempt < 20 && out.get() < 0; ++attempt) {
    target = gtk::unused_download_path(folder, safe);
    // O_EXCL makes the test and the creation one step. If another program takes the name after it
    // was found free, open gives EEXIST and the loop picks a new name, up to 20 times; any other
    // error ends the attempt at once.
    out = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0 && errno != EEXIST) {
      f.canceller->fire();
      return fail(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
    }
  }
  if (out.get() < 0) {
    f.canceller->fire();
    return fail(fmt::format("no free name for {} in {}", safe, folder.string()));
  }
  // The message is built by the caller before this runs, so the errno in it is not disturbed by
  // the close and the remove. The descriptor is closed first, then the partial file is deleted.
  auto give_up = [&](std::string text) -> Result<std::filesystem::path> {
    f.canceller->fire();
    out = UniqueFd();
    std::error_code e;
    std::filesystem::remove(target, e);
    return fail(std::move(text));
  };
  for (;;) {
    auto step = f.exchange->read();
    using K = orv::http::Step::Kind;
    if (step.kind == K::data) {
      std::string_view rest = step.bytes;
      // write may accept only part of a piece: of 1000 bytes with 600 taken, the next turn writes
      // the remaining 400. An interrupted call is repeated with nothing removed.
      while (!rest.empty()) {
        const ssize_t n = ::write(out.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_up(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      continue;
    }
    if (step.kind != K::end) return give_up(step_failure(step));
    // Some write errors show only when the data is flushed, so the path is answered only after
    // fsync has succeeded.
    if (::fsync(out.get()) != 0) return give_up(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    return target;
  }
}

}  // namespace

void register_http_plugin(CommandTable& table, const Capability& capability) {
  auto fetches = std::make_shared<Fetches>();
  // The handlers keep this bare pointer, so the capability must outlive the command table.
  const Capability* cap = &capability;

  table.add({"plugin:http|fetch", Runs::now, [fetches, cap](CommandContext& ctx) -> Reply {
               auto config = ctx.args().value("clientConfig");
               if (!config) return fail(std::move(config).error());
               if (!config->is_object() || !config->contains("url") || !(*config)["url"].is_string()) {
                 return fail(std::string("invalid args `clientConfig` for command `fetch`: missing url"));
               }
               auto f = std::make_shared<Fetch>();
               f->request.url = (*config)["url"].get<std::string>();
               // Checked before the request is stored, so a refused URL never gets an id.
               if (auto ok = check_url(*cap, UrlList::http, f->request.url); !ok) return fail(std::move(ok).error());
               f->request.method = config->value("method", std::string("GET"));
               if (auto h = config->find("headers"); h != config->end() && h->is_array()) {
                 for (const auto& pair : *h) {
                   // Entries that are not a pair of strings are skipped without an error.
                   if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
                     f->request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
                   }
                 }
               }
               if (auto d = config->find("data"); d != config->end()) {
                 // The body can arrive as marked Base64 text, as binary or as an array of numbers;
                 // any other type leaves it empty.
                 if (const auto text = marked_bytes(*d)) {
                   auto body = base64::decode(*text);
                   if (!body) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", body.error()));
                   f->request.body = std::move(*body);
                 } else if (d->is_binary()) {
                   // Bytes of the page's byte path (the request's body), or of an array of byte values.
                   f->request.body.assign(d->get_binary().begin(), d->get_binary().end());
                 } else if (d->is_array()) {
                   f->request.body.reserve(d->size());
                   // An element that is not an unsigned integer becomes a zero byte, so the body
                   // keeps the array's length.
                   for (const auto& b : *d) f->request.body.push_back(static_cast<char>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
                 }
               }
               f->request.limits.connect_timeout = std::chrono::milliseconds(30'000);
               f->request.decompress = true;
               // The request and the entry share one canceller, which is how the cancel commands,
               // knowing only the id, stop the exchange.
               f->request.canceller = f->canceller;
               return JsonValue(fetches->add(std::move(f)));
             }});

  table.add({"plugin:http|fetch_send", Runs::blocking, [fetches, cap](CommandContext& ctx) -> Reply {
               auto rid = ctx.args().opt_whole("rid");
               if (!rid || !*rid) return fail(std::string("invalid args `rid` for command `fetch_send`"));
               // Only looked up, not taken: the entry must stay in the table for a cancel during
               // the wait and for the body command afterwards.
               auto f = fetches->get(**rid);
               if (!f) return fail(std::string("the request was cancelled"));
               // Redirects are followed here, one hop at a time, and only into the HTTP list.
               for (int hop = 0;; ++hop) {
                 auto ex = orv::http::Exchange::open(f->request);
                 if (!ex) return fail(std::move(ex).error());
                 const auto w = (*ex)->wait_head();
                 if (w == orv::http::Wait::cancelled) return fail(std::string("the request was cancelled"));
                 if (w != orv::http::Wait::ready) return fail((*ex)->failure().text);
                 const auto& head = (*ex)->head();
                 const auto location = head.header("location");
                 const bool redirect = location && (head.status == 301 || head.status == 302 || head.status == 303 ||
                                                    head.status == 307 || head.status == 308);
                 // Hops 0 to 9 are followed. An eleventh redirect in a row is not an error: its
                 // head goes to the page like any other answer.
                 if (redirect && hop < max_redirects) {
                   auto next = resolve_location(f->request.url, *location);
                   if (!next) return fail(std::move(next).error());
                   // Each hop's target is checked before it is requested, so a listed server
                   // cannot lead the request outside the list.
                   if (auto ok = check_url(*cap, UrlList::http, *next); !ok) return fail(std::move(ok).error());
                   // A 303, or a 301 or 302 after a POST, continues as a GET without a body; 307
                   // and 308 repeat the method and the body unchanged.
                   if (head.status == 303 || ((head.status == 301 || head.status == 302) && f->request.method == "POST")) {
                     f->request.method = "GET";
                     f->request.body.clear();
                   }
                   f->request.url = std::move(*next);
                   continue;
                 }
                 JsonValue headers = JsonValue::array();
                 for (const auto& h : head.headers) headers.push_back(JsonValue::array({h.name, h.value}));
                 JsonValue out{{"status", head.status},      {"statusText", reason_phrase(head.status)},
                               {"url", f->request.url},      {"headers", std::move(headers)},
                               {"rid", **rid}};
                 // Kept for the body commands, which go on reading from this same exchange.
                 // Exchanges of followed redirects are dropped at the end of their loop turn.
                 f->exchange = std::move(*ex);
                 return out;
               }
             }});

  // The body: over the page's byte path as a stream of the bytes themselves, else over the
  // channel the page passed.
  CommandSpec read_body{"plugin:http|fetch_read_body", Runs::blocking, {}};
  read_body.deferred = [fetches](CommandContext& ctx, std::shared_ptr<Responder> responder) {
    auto rid = ctx.args().opt_whole("rid");
    if (!rid || !*rid) return responder->answer(fail(std::string("invalid args `rid` for command `fetch_read_body`")));
    // The entry stays in the table while the body streams, so that a cancel can still find it; it
    // is removed once streaming returns.
    auto f = fetches->get(**rid);
    if (!f || !f->exchange) return responder->answer(fail(std::string("the request was cancelled")));
    if (auto stream = open_byte_stream(*responder, std::nullopt)) {
      stream_body(*f, *stream);
      fetches->take(**rid);
      // The outcome went through the stream, so the responder gets no separate answer here, unlike
      // on the channel path below.
      return;
    }
    auto ref = ctx.args().channel("streamChannel");
    if (!ref) return responder->answer(fail(std::move(ref).error()));
    auto opener = ctx.state<ChannelOpener>("app");
    if (!opener) return responder->answer(fail(std::move(opener).error()));
    ChannelBodyStream channel((*opener)->open(*ref));
    stream_body(*f, channel);
    fetches->take(**rid);
    responder->answer(nullptr);
  };
  table.add(std::move(read_body));

  // The body saved into the user's download folder as it arrives (a large video never gathered
  // in the page): under the name given, made safe, beside files already there, never over one.
  // Answers the path of the saved file; a failed or cancelled transfer leaves no file.
  CommandSpec save_body{"http_save_body_download", Runs::blocking, {}};
  save_body.deferred = [fetches](CommandContext& ctx, std::shared_ptr<Responder> responder) {
    auto rid = ctx.args().opt_whole("rid");
    if (!rid || !*rid) return responder->answer(fail(std::string("invalid args `rid` for command `http_save_body_download`")));
    auto name = ctx.args().text("name");
    if (!name) return responder->answer(fail(std::move(name).error()));
    // Taken at once, so the body can be saved only one time; when this handler returns, its hold
    // on the exchange ends.
    auto f = fetches->take(**rid);
    if (!f || !f->exchange) return responder->answer(fail(std::string("the request was cancelled")));
    auto saved = save_to_downloads(*f, *name);
    if (!saved) return responder->answer(fail(std::move(saved).error()));
    responder->answer(JsonValue(saved->string()));
  };
  table.add(std::move(save_body));

  // Serves both cancel commands. An id that is unknown or already finished is not an error,
  // because a cancel may cross with the end of the transfer.
  auto cancel = [fetches](CommandContext& ctx) -> Reply {
    auto rid = ctx.args().opt_whole("rid");
    if (!rid || !*rid) return fail(std::string("invalid args `rid`"));
    if (auto f = fetches->get(**rid)) f->canceller->fire();
    return nullptr;
  };
  table.add({"plugin:http|fetch_cancel", Runs::now, cancel});
  table.add({"plugin:http|fetch_cancel_body", Runs::now, cancel});
}

}  // namespace orv::host
