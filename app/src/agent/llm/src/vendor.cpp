#include "llm/vendor.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#ifndef ORV_VENDOR_ORIGIN
#define ORV_VENDOR_ORIGIN "https://vendor.orvanta.example"
#endif

namespace orv::llm {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartFree {
  void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartFree>;

Part get_part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return Part();
  return Part(out);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

orv::Result<std::string> normalize_vendor_origin(std::string_view origin) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return orv::fail("out of memory");
  const std::string text(origin);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return orv::fail("not a URL: " + text);
  }
  auto scheme = get_part(url.get(), CURLUPART_SCHEME);
  auto host = get_part(url.get(), CURLUPART_HOST);
  auto port = get_part(url.get(), CURLUPART_PORT);
  auto path = get_part(url.get(), CURLUPART_PATH);
  if (!scheme || !host) return orv::fail("not a URL: " + text);
  const std::string s = scheme.get();
  if (s != "https" && s != "http") return orv::fail("only https (or http on loopback) is allowed: " + text);
  if (get_part(url.get(), CURLUPART_USER) || get_part(url.get(), CURLUPART_QUERY) ||
      get_part(url.get(), CURLUPART_FRAGMENT) || (path && std::string_view(path.get()) != "/")) {
    return orv::fail("an origin has no user, path, query or fragment: " + text);
  }
  if (s == "http" && !is_loopback_host(host.get())) {
    return orv::fail("plain http is allowed only for a loopback address: " + text);
  }
  std::string out = s + "://" + host.get();
  if (port) out += std::string(":") + port.get();
  return out;
}

orv::Result<std::string> vendor_origin() {
  const char* env = std::getenv("QV_VENDOR_ORIGIN");
  if (env && *env) return normalize_vendor_origin(env);
  return normalize_vendor_origin(ORV_VENDOR_ORIGIN);
}

std::string chat_completions_url(std::string_view origin) {
  std::string url(origin);
  url += kChatBasePath;
  url += "/chat/completions";
  return url;
}

}  // namespace orv::llm
