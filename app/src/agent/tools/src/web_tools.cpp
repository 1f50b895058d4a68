// webfetch (a page as plain text), image_gen and ocr (the vendor service, with the user token).
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>

#include "args.hpp"
#include "file_io.hpp"
#include "file_tools.hpp"
#include "http/request.hpp"
#include "llm/user_token.hpp"
#include "orv/text.hpp"
#include "tools/path.hpp"
#include "vendor/vendor.hpp"

namespace orv::tools::detail {

namespace {

using nlohmann::json;

constexpr std::uint64_t kPageLimit = 2'097'152;  // 2 MiB
// Replies of the vendor service are small JSON texts; more than this is not read.
constexpr std::uint64_t kReplyLimit = 64ull << 20;
// The largest image file ocr sends; the whole file is held in memory and uploaded at once.
constexpr std::uint64_t kOcrInputLimit = 20ull << 20;
// Paths only; vendor_endpoint puts the service's origin in front when a call is made.
constexpr std::string_view kImagePath = "/desk/api/ai/image/gen";
constexpr std::string_view kOcrPath = "/desk/api/ai/ocr";

// Ties the call's cancel token to the request's canceller for as long as it lives.
struct CancelLink {
  // The callback below captures its own copy of this pointer, so the canceller stays alive for as
  // long as the callback does, even if the link is already gone.
  std::shared_ptr<orv::http::Canceller> canceller = std::make_shared<orv::http::Canceller>();
  agent::CancelToken::Subscription watch;
  explicit CancelLink(const ToolCallContext& ctx) {
    // A call without a cancel token gets a canceller that nothing here fires, so the request code
    // needs no special case for it.
    if (ctx.cancel) watch = ctx.cancel->on_fire([c = canceller] { c->fire(); });
  }
};

// Drops markup (everything from "<" to the next ">") and joins the words with single spaces.
std::string page_text(std::string_view html) {
  // Works in two passes: the first strips the tags, the second rebuilds the white space.
  // "<p>Hi</p>\n <b>you</b>" becomes "Hi\n you" and then "Hi you". A "<" that is never closed
  // drops the rest of the text, and a ">" outside a tag is dropped too.
  std::string stripped;
  stripped.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) stripped += c;
  }
  std::string out;
  out.reserve(stripped.size());
  std::size_t pos = orv::text::skip_white_space(stripped, 0);
  while (pos < stripped.size()) {
    std::size_t end = pos;
    while (end < stripped.size() && orv::text::white_space_length_at(stripped, end) == 0) {
      char32_t cp;
      const std::size_t n = orv::text::decode_utf8_at(stripped, end, cp);
      // Moves by whole characters, so that the white space test does not start in the middle of
      // one. Where nothing can be decoded it still moves one byte, or the loop would not end.
      end += n == 0 ? 1 : n;
    }
    // The space is written before a word and not after it, so the result has none at either end.
    if (!out.empty()) out += ' ';
    out.append(stripped, pos, end - pos);
    pos = orv::text::skip_white_space(stripped, end);
  }
  return out;
}

// The first `n` characters of a UTF-8 text; `cut` tells whether anything was left out.
std::string_view first_chars(std::string_view s, std::uint64_t n, bool& cut) {
  // Counts code points, not bytes: for "你好a" and n = 2 the result is the first 6 bytes, with `cut`
  // true. With n = 3 the text is used up and `cut` is false. The returned view points into `s`,
  // which must outlive it.
  std::size_t pos = 0;
  std::uint64_t count = 0;
  while (pos < s.size() && count < n) {
    char32_t cp;
    const std::size_t len = orv::text::decode_utf8_at(s, pos, cp);
    pos += len == 0 ? 1 : len;
    ++count;
  }
  cut = pos < s.size();
  return s.substr(0, pos);
}

// The body as text, by the character set the response declares (UTF-8 when none), with
// ill-formed sequences replaced.
std::string decode_body(std::string_view body, const orv::http::Head& head) {
  std::string charset;
  if (auto type = head.header("content-type")) {
    const std::string lower = orv::text::to_lower_ascii(*type);
    const auto at = lower.find("charset=");
    if (at != std::string::npos) {
      // 8 is the length of "charset=". For `text/html; charset="GBK"; x=1` this leaves `"gbk";
      // x=1`, the next line ends it at the semicolon, and the quotes are taken off last, giving
      // `gbk`.
      charset = lower.substr(at + 8);
      charset = charset.substr(0, charset.find_first_of("; \t"));
      if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return orv::text::to_valid_utf8(body);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // A character set that iconv does not know is treated like UTF-8 and does not fail the call.
  if (cd == reinterpret_cast<iconv_t>(-1)) return orv::text::to_valid_utf8(body);
  std::string out;
  // iconv takes a non-const pointer but does not write to the input.
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // iconv moves `in` and lowers `in_left` by what it consumed, so each round carries on where
    // the last one stopped. The filled part of buf is its size less `o_left`, and it is kept even
    // when the call reports an error.
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r == static_cast<std::size_t>(-1)) {
      // E2BIG only means that buf is full; the output has just been appended, so the next round
      // starts with an empty buffer.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // a sequence the character set does not have
      // Skipping one input byte makes `in_left` fall on every error, including a sequence broken
      // off at the end of the body, so the loop does end.
      ++in, --in_left;
    }
  }
  ::iconv_close(cd);
  return orv::text::to_valid_utf8(out);
}

// Reads the rest of the body into `body`; `cut` when it went on past the request's cap. Gives the
// failure text (prefix + the transport's text, or "已取消") when reading failed.
std::optional<std::string> read_body(orv::http::Exchange& ex, std::string& body, bool& cut,
                                     std::string_view failure_prefix) {
  // Passing the cap is not a failure at this level: the bytes so far stay in `body` and the caller
  // decides. webfetch_tool shows the part it has, while ocr_tool gives up, since half a JSON text
  // cannot be parsed.
  for (;;) {
    auto step = ex.read();
    switch (step.kind) {
      case orv::http::Step::Kind::data: body += step.bytes; break;
      case orv::http::Step::Kind::end: return std::nullopt;
      case orv::http::Step::Kind::too_large: cut = true; return std::nullopt;
      case orv::http::Step::Kind::waiting: break;
      case orv::http::Step::Kind::cancelled: return std::string("已取消");
      case orv::http::Step::Kind::failed: return std::string(failure_prefix) + step.failure.text;
    }
  }
}

// The reply as JSON, or the parser's complaint.
orv::Result<json> parse_reply(std::string_view body) {
  // The parser throws on bad input; the exception is turned into an error value here so that the
  // tools can report it as text.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return orv::fail(std::string("error decoding response body: ") + e.what());
  }
}

// The image file's bytes for ocr, or the call's failure text.
orv::Result<std::string> read_image(const std::string& path, const ToolCallContext& ctx) {
  auto failure = [&](std::string_view why) { return orv::fail("读取图片失败 " + path + ": " + std::string(why)); };
  const std::string too_large = "图片过大（上限 " + std::to_string(kOcrInputLimit >> 20) + "MB）";
  auto fd = open_regular(path);
  if (!fd) return failure(fd.error());
  struct stat st;
  // Refuses a file that is too large before any of it is read. If fstat fails, the cap given to
  // read_to_end still applies.
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kOcrInputLimit) return failure(too_large);
  bool over = false;
  auto bytes = read_to_end(fd->get(), ctx.cancel, kOcrInputLimit, over);
  // Tested before the read's own error, so that a stopped call is reported as cancelled and not as
  // an unreadable image.
  if (cancelled(ctx.cancel)) return orv::fail(std::string(kCancelled));
  if (!bytes) return failure(bytes.error());
  if (over) return failure(too_large);  // it grew while it was read
  return bytes;
}

orv::Result<std::string> vendor_endpoint(std::string_view path) {
  auto origin = orv::vendor::vendor_origin();
  if (!origin) return orv::fail("builder error: " + origin.error());
  return orv::vendor::vendor_url(*origin, path);
}

}  // namespace

ToolResult webfetch_tool(const json& args, const ToolCallContext& ctx, const BuiltinOptions& options) {
  auto url = text_arg(args, "url");
  if (!url) return orv::fail(missing("url"));
  const std::uint64_t max_length = count_arg(args, "max_length").value_or(10000);

  // Declared before the request and the exchange, so it is destroyed after them and a cancel can
  // reach the request for as long as it runs.
  CancelLink cancel(ctx);
  orv::http::Request request;
  request.url = *url;
  request.max_redirects = 10;
  request.decompress = true;
  request.user_agent = options.user_agent;
  request.limits.total_timeout = options.fetch_timeout;
  // Reading stops at this cap, which read_body reports through `cut_at_limit`.
  request.limits.max_body = kPageLimit;
  request.canceller = cancel.canceller;

  auto opened = orv::http::Exchange::open(std::move(request));
  if (!opened) return orv::fail("请求失败: " + opened.error());
  auto& ex = **opened;
  switch (ex.wait_head()) {
    case orv::http::Wait::ready: break;
    case orv::http::Wait::cancelled: return orv::fail("已取消");
    // Outcomes other than ready and cancelled end here, with the exchange's own account of the
    // failure.
    default: return orv::fail("请求失败: " + ex.failure().text);
  }
  const auto& head = ex.head();
  if (head.status < 200 || head.status > 299) return orv::fail("HTTP " + orv::vendor::status_text(head.status));
  // A page that declares too great a length is refused without reading it. One that declares no
  // length, or a smaller one, is still held to the cap while its body is read, and is then shown
  // in part.
  if (head.content_length && *head.content_length > kPageLimit) {
    return orv::fail("页面过大（" + std::to_string(*head.content_length / 1'048'576) + "MB，上限 2MB），已拒绝抓取");
  }
  std::string body;
  bool cut_at_limit = false;
  if (auto failed = read_body(ex, body, cut_at_limit, "读取响应失败: ")) return orv::fail(std::move(*failed));

  std::string text = page_text(orv::text::to_valid_utf8(body));
  bool cut = false;
  const std::string_view shown = first_chars(text, max_length, cut);
  // `shown` points into `text`. The right-hand side copies it into a new string before the
  // assignment replaces `text`, so the view is still valid when it is used.
  if (cut) text = std::string(shown) + "...（已截断到 " + std::to_string(max_length) + " 字符）";
  // Both notes can appear together: the character limit applies to the stripped text, this one to
  // the page as it was received.
  if (cut_at_limit) text += "\n…（原始页面超过 2MB，仅抓取了前 2MB）";
  return text;
}

ToolResult image_gen_tool(const json& args, const ToolCallContext& ctx, const BuiltinOptions& options) {
  auto prompt = text_arg(args, "prompt");
  if (!prompt) return orv::fail(missing("prompt"));
  const std::string size = text_arg(args, "size").value_or("1024x1024");
  const std::string token = orv::llm::current_user_token();
  auto url = vendor_endpoint(kImagePath);
  if (!url) return orv::fail("图片生成请求失败: " + url.error());

  // {"prompt","size"} in that order.
  json body = json::object();
  body["prompt"] = *prompt;
  body["size"] = size;

  CancelLink cancel(ctx);
  orv::http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // With `replace`, ill-formed UTF-8 in the prompt becomes a replacement character; the default
  // handler would throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.limits.total_timeout = options.image_timeout;
  request.limits.max_body = kReplyLimit;
  request.canceller = cancel.canceller;
  auto done = orv::http::perform(std::move(request));
  using Stage = orv::http::Performed::Stage;
  // The order of these tests matters. Without a head there is no status to look at, so those two
  // stages come first. A bad status is then reported ahead of a failed body, because it says more
  // about what went wrong.
  if (done.stage == Stage::cancelled) return orv::fail("已取消");
  if (done.stage == Stage::before_head) return orv::fail("图片生成请求失败: " + done.failure.text);
  const long status = done.response.head.status;
  if (status < 200 || status > 299) {
    // The service's explanation is used only if its body arrived complete; otherwise the message
    // carries the status and nothing after the colon. It is kept short by the limit of 200.
    const std::string text = done.stage == Stage::done ? decode_body(done.response.body, done.response.head) : std::string();
    return orv::fail("图片生成失败 " + orv::vendor::status_text(status) + ": " +
                     std::string(orv::text::cut_at_char_boundary(text, 200)));
  }
  if (done.stage == Stage::in_body) return orv::fail("解析响应失败: " + done.failure.text);
  auto parsed = parse_reply(done.response.body);
  if (!parsed) return orv::fail("解析响应失败: " + parsed.error());
  const json& reply = *parsed;
  if (reply.is_object()) {
    // A link is preferred over inline data when the reply has both, and is returned as a Markdown
    // image.
    if (auto it = reply.find("url"); it != reply.end() && it->is_string()) {
      return "图片已生成：![图片](" + it->get<std::string>() + ")";
    }
    if (auto it = reply.find("b64_json"); it != reply.end() && it->is_string()) {
      // Only the length of the base64 text is given, which keeps the image data itself out of the
      // tool result.
      return "图片已生成（base64，长度 " + std::to_string(it->get_ref<const std::string&>().size()) + "）";
    }
  }
  // A reply in neither shape still counts as success and is passed on as JSON text.
  return "图片生成响应: " + reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

ToolResult ocr_tool(const json& args, const ToolCallContext& ctx, const BuiltinOptions& options) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return orv::fail(missing("path"));
  auto resolved = tool_file_path(*path_arg, ctx.work_dir);
  if (!resolved) return orv::fail("读取图片失败 " + *path_arg + ": " + resolved.error());
  const std::string& path = *resolved;
  const std::string token = orv::llm::current_user_token();
  auto bytes = read_image(path, ctx);
  // read_image has already put the path and the reason into its message, so nothing is added here.
  if (!bytes) return orv::fail(std::move(bytes).error());
  // The bytes are moved into the form, which saves a copy of up to 20 MiB; `bytes` must not be
  // used after this.
  auto form = orv::http::multipart_form({{"file", "image.png", "image/png", std::move(*bytes)}});
  auto url = vendor_endpoint(kOcrPath);
  if (!url) return orv::fail("OCR 请求失败: " + url.error());

  CancelLink cancel(ctx);
  orv::http::Request request;
  request.method = "POST";
  request.url = *url;
  // The type has to come from the form, because it names the boundary that separates the parts of
  // the body.
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", form.content_type}};
  request.body = std::move(form.body);
  request.limits.total_timeout = options.ocr_timeout;
  request.limits.max_body = kReplyLimit;
  request.canceller = cancel.canceller;
  auto opened = orv::http::Exchange::open(std::move(request));
  if (!opened) return orv::fail("OCR 请求失败: " + opened.error());
  auto& ex = **opened;
  switch (ex.wait_head()) {
    case orv::http::Wait::ready: break;
    case orv::http::Wait::cancelled: return orv::fail("已取消");
    default: return orv::fail("OCR 请求失败: " + ex.failure().text);
  }
  const long status = ex.head().status;
  if (status < 200 || status > 299) return orv::fail("OCR 失败: HTTP " + orv::vendor::status_text(status));
  std::string body;
  bool too_large = false;
  if (auto failed = read_body(ex, body, too_large, "解析响应失败: ")) return orv::fail(std::move(*failed));
  if (too_large) return orv::fail("解析响应失败: error decoding response body: reply too large");
  auto parsed = parse_reply(body);
  if (!parsed) return orv::fail("解析响应失败: " + parsed.error());
  const json& reply = *parsed;
  if (reply.is_object()) {
    // Two reply shapes are accepted, tried in this order: {"text":"A"} and {"data":{"text":"A"}}
    // both give "A". A "text" that is not a string is passed over.
    if (auto it = reply.find("text"); it != reply.end() && it->is_string()) return it->get<std::string>();
    if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
      if (auto it = data->find("text"); it != data->end() && it->is_string()) return it->get<std::string>();
    }
  }
  // Valid JSON without a text in either place gives an empty result, not an error.
  return std::string();
}

}  // namespace orv::tools::detail
