#include "http_plugin.hpp"

#include "host/page_link.hpp"
#include "http/request.hpp"
#include "orv/base64.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <map>
#include <mutex>

namespace orv::host {

namespace {

constexpr int max_redirects = 10;

struct Fetch {
  orv::http::Request request;
  std::shared_ptr<orv::http::Canceller> canceller = std::make_shared<orv::http::Canceller>();
  std::unique_ptr<orv::http::Exchange> exchange;
};

class Fetches {
 public:
  std::uint64_t add(std::shared_ptr<Fetch> f) {
    std::lock_guard lock(mutex_);
    const auto rid = next_++;
    map_[rid] = std::move(f);
    return rid;
  }
  std::shared_ptr<Fetch> get(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(rid);
    return it == map_.end() ? nullptr : it->second;
  }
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
  curl_free(text);
  curl_url_cleanup(u);
  if (out.empty()) return fail(fmt::format("invalid redirect location: {}", location));
  return out;
}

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

}  // namespace

void register_http_plugin(CommandTable& table, const Capability& capability) {
  auto fetches = std::make_shared<Fetches>();
  const Capability* cap = &capability;

  table.add({"plugin:http|fetch", Runs::now, [fetches, cap](CommandContext& ctx) -> Reply {
               auto config = ctx.args().value("clientConfig");
               if (!config) return fail(std::move(config).error());
               if (!config->is_object() || !config->contains("url") || !(*config)["url"].is_string()) {
                 return fail(std::string("invalid args `clientConfig` for command `fetch`: missing url"));
               }
               auto f = std::make_shared<Fetch>();
               f->request.url = (*config)["url"].get<std::string>();
               if (auto ok = check_url(*cap, UrlList::http, f->request.url); !ok) return fail(std::move(ok).error());
               f->request.method = config->value("method", std::string("GET"));
               if (auto h = config->find("headers"); h != config->end() && h->is_array()) {
                 for (const auto& pair : *h) {
                   if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
                     f->request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
                   }
                 }
               }
               if (auto d = config->find("data"); d != config->end()) {
                 if (const auto text = marked_bytes(*d)) {
                   auto body = base64::decode(*text);
                   if (!body) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", body.error()));
                   f->request.body = std::move(*body);
                 } else if (d->is_binary()) {
                   f->request.body.assign(d->get_binary().begin(), d->get_binary().end());
                 } else if (d->is_array()) {
                   f->request.body.reserve(d->size());
                   for (const auto& b : *d) f->request.body.push_back(static_cast<char>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
                 }
               }
               f->request.limits.connect_timeout = std::chrono::milliseconds(30'000);
               f->request.decompress = true;
               f->request.canceller = f->canceller;
               return JsonValue(fetches->add(std::move(f)));
             }});

  table.add({"plugin:http|fetch_send", Runs::blocking, [fetches, cap](CommandContext& ctx) -> Reply {
               auto rid = ctx.args().opt_whole("rid");
               if (!rid || !*rid) return fail(std::string("invalid args `rid` for command `fetch_send`"));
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
                 if (redirect && hop < max_redirects) {
                   auto next = resolve_location(f->request.url, *location);
                   if (!next) return fail(std::move(next).error());
                   if (auto ok = check_url(*cap, UrlList::http, *next); !ok) return fail(std::move(ok).error());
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
                 f->exchange = std::move(*ex);
                 return out;
               }
             }});

  table.add({"plugin:http|fetch_read_body", Runs::blocking, [fetches](CommandContext& ctx) -> Reply {
               auto rid = ctx.args().opt_whole("rid");
               if (!rid || !*rid) return fail(std::string("invalid args `rid` for command `fetch_read_body`"));
               auto ref = ctx.args().channel("streamChannel");
               if (!ref) return fail(std::move(ref).error());
               auto opener = ctx.state<ChannelOpener>("app");
               if (!opener) return fail(std::move(opener).error());
               auto channel = (*opener)->open(*ref);
               // Pieces go as bytes where the channel carries them, and each send waits while the
               // page has not taken enough of the earlier ones: the transfer pauses meanwhile.
               auto* bytes_channel = dynamic_cast<ByteChannel*>(channel.get());
               auto f = fetches->get(**rid);
               if (!f || !f->exchange) return fail(std::string("the request was cancelled"));
               for (;;) {
                 auto step = f->exchange->read();
                 using K = orv::http::Step::Kind;
                 if (step.kind == K::data) {
                   const auto sent = bytes_channel ? bytes_channel->send_bytes(std::move(step.bytes))
                                                   : channel->send(JsonValue{{"chunk", base64::encode(step.bytes)}}.dump());
                   if (!sent) break;  // the page is gone
                   continue;
                 }
                 if (step.kind == K::end) {
                   (void)channel->send(R"({"end":true})");
                 } else if (step.kind == K::cancelled) {
                   (void)channel->send(JsonValue{{"error", "the request was cancelled"}}.dump());
                 } else {
                   (void)channel->send(JsonValue{{"error", step.kind == K::failed ? step.failure.text : "the body was too large"}}.dump());
                 }
                 break;
               }
               fetches->take(**rid);
               return nullptr;
             }});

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
