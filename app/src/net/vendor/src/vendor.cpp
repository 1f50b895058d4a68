/*
 * Checks and normalises the vendor service's origin, joins request URLs onto it and words HTTP
 * status codes. libcurl's URL parser splits the text; normalize_vendor_origin judges the parts and
 * rebuilds scheme, host and port from them. vendor_origin picks the source text and sends it
 * through that same check, so the environment value and the build's default obey one set of rules.
 * vendor_url joins without checking, so it relies on an origin that has already been normalised.
 */
#include "vendor/vendor.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#ifndef ORV_VENDOR_ORIGIN
// A build may define this itself. The value is still parsed when vendor_origin runs, so a
// malformed one shows up as that call's error, not at compile time.
#define ORV_VENDOR_ORIGIN "https://vendor.orvanta.example"
#endif

namespace orv::vendor {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// curl_url_get hands out strings from curl's own allocator, so they go back through curl_free, not
// delete.
struct PartFree {
  void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartFree>;

// An empty Part means that curl has no such part or could not give it, so callers test for
// presence as with a plain pointer.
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
  // With flags 0 curl guesses no scheme, so a bare host name is refused here.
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
  // curl reports the path as "/" when the text has none, so an origin with or without the closing
  // slash is accepted and both give the same result.
  if (get_part(url.get(), CURLUPART_USER) || get_part(url.get(), CURLUPART_QUERY) ||
      get_part(url.get(), CURLUPART_FRAGMENT) || (path && std::string_view(path.get()) != "/")) {
    return orv::fail("an origin has no user, path, query or fragment: " + text);
  }
  if (s == "http" && !is_loopback_host(host.get())) {
    return orv::fail("plain http is allowed only for a loopback address: " + text);
  }
  std::string out = s + "://" + host.get();
  // The port is there when the text names one: a written :443 is kept, a missing one adds nothing.
  if (port) out += std::string(":") + port.get();
  return out;
}

orv::Result<std::string> vendor_origin() {
  const char* env = std::getenv("QV_VENDOR_ORIGIN");
  // An empty variable counts as unset. One that is set but refused returns its error; the default
  // does not step in.
  if (env && *env) return normalize_vendor_origin(env);
  return normalize_vendor_origin(ORV_VENDOR_ORIGIN);
}

std::string vendor_url(std::string_view origin, std::string_view path) {
  std::string url(origin);
  url += path;
  return url;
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

}  // namespace orv::vendor
