// webfetch against a scripted loopback server; image_gen and ocr against the stand-in vendor.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cancel_token.hpp"

#include "llm/user_token.hpp"
#include "loopback_server.hpp"
#include "standin_vendor.hpp"
#include "tool_test_support.hpp"
#include "tools/builtins.hpp"

using namespace orv::tools;
using namespace std::chrono_literals;
using nlohmann::json;
using orv::testing::Connection;
using orv::testing::LoopbackServer;
using orv::testing::ReceivedRequest;

namespace {

// Runs the webfetch, image_gen and ocr tools through run_builtin and checks their result text,
// error text and the requests they send. webfetch reads from a LoopbackServer whose handler
// chooses a scripted reply by request target. The other two reach a StandinVendor through the
// QV_VENDOR_ORIGIN variable, and it hands out the scenario's replies in list order, so the order
// of the calls in those tests matters. Calls made through tool() get 800 ms limits; the cancel and
// input-cap tests pass default options instead.
BuiltinOptions quick() {
  BuiltinOptions o;
  o.fetch_timeout = 800ms;
  o.image_timeout = 800ms;
  o.ocr_timeout = 800ms;
  return o;
}

// The arguments are dumped because run_builtin takes JSON text. With no work_dir the context
// carries none, so ocr calls made that way give the full path.
ToolResult tool(std::string_view name, const json& args, std::optional<std::string> work_dir = std::nullopt) {
  ToolCallContext ctx;
  ctx.work_dir = std::move(work_dir);
  return run_builtin(name, args.dump(), ctx, quick());
}

// One piece of an HTTP chunked body: the size in hex, CRLF, the data, CRLF. "tick " becomes
// "5\r\ntick \r\n". Empty data would give "0\r\n\r\n", which ends the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An unknown target gets a 500 that names it, so a wrongly resolved redirect shows up in the
// tool's error.
void page_server_handler(const ReceivedRequest& req, Connection& c) {
  const std::string& t = req.target;
  if (t == "/page") {
    // The bare "< 2 and 3 >" is dropped like a tag, leaving "1 1" at the end of the expected text.
    // Runs of spaces, the tab and the newlines shrink to one space, and the entity stays as
    // written.
    c.respond(200, "text/html", "<html><head><title>T</title></head>\n<body><h1>Hi</h1>\n<p>a  &amp;\tb</p> 1 < 2 and 3 > 1</body></html>");
  } else if (t == "/ua") {
    c.respond(200, "text/plain", req.header("user-agent"));
  } else if (t == "/twelve") {
    c.respond(200, "text/plain", "abcdefghijkl");
  } else if (t == "/cjk") {
    c.respond(200, "text/plain", "一二三四五六七八九十十一");
  } else if (t == "/404") {
    c.respond(404, "text/html", "<h1>missing</h1>");
  } else if (t == "/599") {
    c.respond(599, "text/plain", "odd");
  } else if (t == "/declared-3mb") {
    // No body follows: the declared length alone, above 2,097,152, must be enough for the refusal.
    // The message shows whole megabytes, so 3,000,000 bytes read as 2MB.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n");
    c.close();
  } else if (t == "/exactly-2mib") {
    // 2 * 1024 * 1024 bytes, exactly the cap: still accepted, and without the note about an
    // oversized page.
    c.respond(200, "text/plain", std::string(2'097'152, 'a'));
  } else if (t == "/chunked-5mb") {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 5 * 20,000 = 100,000 bytes per chunk, 5,000,000 over the 50 rounds. No length is declared,
    // so the client can find out only while reading.
    const std::string piece = repeat("word ", 20'000);
    for (int i = 0; i < 50; ++i) {
      // A failed send means the client has gone, as it may once it has read its 2 MiB; the script
      // then just ends.
      if (!c.send(chunk(piece))) return;
    }
    c.send("0\r\n\r\n");
  } else if (t == "/lying-length") {
    // Only the first 1000 bytes belong to the body by HTTP framing; the surplus must not reach the
    // result.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(5'000'000, 'x'));
    c.close();
  } else if (t == "/invalid-utf8") {
    // The four high bytes are not valid UTF-8 and each becomes one U+FFFD. The charset in the
    // header does not change that.
    c.respond(200, "text/html; charset=gbk", "ok \xC4\xE3\xBA\xC3 end");
  } else if (t == "/slow-body") {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A chunk every 100 ms for about 10 s: no single wait comes near 800 ms, so only a limit on
    // the whole fetch can stop this one.
    for (int i = 0; i < 100; ++i) {
      if (!c.send(chunk("tick ")) || !c.pause_ms(100)) return;
    }
  } else if (t == "/slow-head") {
    c.pause_ms(5000);
  } else if (t == "/to-file") {
    c.respond(302, "text/plain", "", "Location: file:///etc/passwd\r\n");
  } else if (t == "/to-page") {
    c.respond(301, "text/plain", "", "Location: /page\r\n");
  } else if (t == "/loop") {
    c.respond(302, "text/plain", "", "Location: /loop\r\n");
  } else if (t.starts_with("/hop/")) {
    // /hop/n redirects n more times, then lands on the page.
    const int left = std::stoi(t.substr(5));
    // Counting the last jump to /page, /hop/9 answers with ten redirects and /hop/10 with eleven.
    c.respond(302, "text/plain", "", left > 0 ? "Location: /hop/" + std::to_string(left - 1) + "\r\n" : "Location: /page\r\n");
  } else {
    c.respond(500, "text/plain", "unexpected " + t);
  }
}

}  // namespace

TEST(WebFetch, PagesBecomeText) {
  LoopbackServer server(page_server_handler);
  struct Case {
    const char* path;
    json extra;
    std::string want;
  };
  // A text exactly as long as max_length gets no mark. The limit counts characters, not bytes:
  // /cjk has 12 characters in 36 bytes and is cut after the tenth. A max_length that is a string
  // or negative is ignored, while 0 is honoured and leaves only the mark.
  const std::vector<Case> cases = {
      {"/page", json::object(), "T Hi a &amp; b 1 1"},
      {"/to-page", json::object(), "T Hi a &amp; b 1 1"},
      {"/ua", json::object(), "Calvane/0.8"},
      {"/twelve", {{"max_length", 12}}, "abcdefghijkl"},
      {"/twelve", {{"max_length", 10}}, "abcdefghij...（已截断到 10 字符）"},
      {"/twelve", {{"max_length", 0}}, "...（已截断到 0 字符）"},
      {"/twelve", {{"max_length", "5"}}, "abcdefghijkl"},
      {"/twelve", {{"max_length", -5}}, "abcdefghijkl"},
      {"/cjk", {{"max_length", 10}}, "一二三四五六七八九十...（已截断到 10 字符）"},
      {"/invalid-utf8", json::object(), "ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"/exactly-2mib", {{"max_length", 3}}, "aaa...（已截断到 3 字符）"},
      {"/lying-length", {{"max_length", 5000}}, std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    json args = c.extra;
    args["url"] = server.url(c.path);
    auto r = tool("webfetch", args);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.path;
  }
}

TEST(WebFetch, LimitsAndFailures) {
  LoopbackServer server(page_server_handler);
  auto fetch = [&](const char* path) { return tool("webfetch", {{"url", server.url(path)}}); };

  EXPECT_EQ(fetch("/404").error(), "HTTP 404 Not Found");
  // 599 has no registered reason phrase, so a fixed placeholder takes its place. As with 404, the
  // page body stays out of the error.
  EXPECT_EQ(fetch("/599").error(), "HTTP 599 <unknown status code>");
  EXPECT_EQ(fetch("/declared-3mb").error(), "页面过大（2MB，上限 2MB），已拒绝抓取");

  auto big = fetch("/chunked-5mb");
  ASSERT_TRUE(big.has_value()) << big.error();
  // 2000 * 5 = 10,000 characters, the limit when max_length is absent. Both notes appear, the
  // character cut first and the 2 MB cut after it.
  EXPECT_EQ(*big, repeat("word ", 2000) + "...（已截断到 10000 字符）\n…（原始页面超过 2MB，仅抓取了前 2MB）");

  const auto t0 = std::chrono::steady_clock::now();
  auto slow = fetch("/slow-body");
  ASSERT_FALSE(slow.has_value());
  // The head arrived in time here, so the timeout counts as a failed read; /slow-head never
  // answers and fails as a request.
  EXPECT_TRUE(slow.error().starts_with("读取响应失败: connection timeout")) << slow.error();
  auto silent = fetch("/slow-head");
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().starts_with("请求失败: connection timeout")) << silent.error();
  // Two limits of 800 ms make about 1.6 s. Served to the end, the two targets would take about 15
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);

  // A redirect loop is a request that failed, not the answer of its last hop; ten hops are followed.
  auto loop = fetch("/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().starts_with("请求失败: error following redirect")) << loop.error();
  EXPECT_TRUE(fetch("/hop/9").has_value());
  auto eleven = fetch("/hop/10");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_TRUE(eleven.error().starts_with("请求失败: error following redirect")) << eleven.error();

  auto to_file = fetch("/to-file");
  ASSERT_FALSE(to_file.has_value());
  EXPECT_TRUE(to_file.error().starts_with("请求失败: ")) << to_file.error();
  for (const char* url : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto r = tool("webfetch", {{"url", url}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("请求失败: ")) << r.error();
  }
}

TEST(WebFetch, CancelStopsARunningFetch) {
  LoopbackServer server(page_server_handler);
  orv::agent::CancelToken cancel;
  ToolCallContext ctx;
  ctx.cancel = &cancel;
  BuiltinOptions slow_limits;  // the real 30 s limit: only the cancel can end it early
  // run_builtin blocks the test's thread, so the cancel has to come from another one.
  std::thread firer([&] {
    std::this_thread::sleep_for(200ms);
    cancel.fire();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_builtin("webfetch", json{{"url", server.url("/slow-body")}}.dump(), ctx, slow_limits);
  // Joined before the checks: destroying a joinable std::thread ends the process, and the thread
  // uses the local cancel token.
  firer.join();
  EXPECT_FALSE(r.has_value());
  // The cancel fires at 200 ms, which leaves 1.3 s for the fetch to notice it; the body alone
  // lasts about 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// A test calls start() before any tool, because the origin and the token are process-wide settings
// that the tools pick up. Each test gets its own fixture and so its own vendor and request log.
class VendorTools : public ::testing::Test {
 protected:
  void start(std::string_view scenario) {
    auto v = orv::standin::StandinVendor::start(scenario);
    ASSERT_TRUE(v.has_value()) << v.error();
    vendor = std::move(*v);
    ::setenv("QV_VENDOR_ORIGIN", vendor->origin().c_str(), 1);
    orv::llm::set_user_token("tok");
  }
  // Runs after a failed assertion too, so neither the origin nor the token carries over into the
  // next test.
  void TearDown() override {
    ::unsetenv("QV_VENDOR_ORIGIN");
    orv::llm::set_user_token("");
  }
  // The vendor's log of received requests, in order of arrival. A log that cannot be fetched reads
  // as an empty list.
  json requests() { return json::parse(vendor->requests_json().value_or("[]")); }
  std::unique_ptr<orv::standin::StandinVendor> vendor;
};

TEST_F(VendorTools, ImageGeneration) {
  const std::string long_body = repeat("中", 100);
  start(json{{"require_token", "tok"},
             {"image_gen",
              {{{"body", {{"url", "https://img/1.png"}, {"b64_json", "QUJD"}}}},
               {{"body", {{"b64_json", "QUJDRA=="}}}},
               {{"body", {{"data", {{{"url", "https://img/2.png"}}}}, {"created", 1}}}},
               {{"status", 503}, {"body", "down"}},
               {{"status", 401}, {"body", long_body}},
               {{"body", "<html>not json</html>"}},
               {{"header_delay_ms", 5000}},
               {{"body_delay_ms", 5000}}}}}
                .dump());
  // With both url and b64_json present, the url wins.
  EXPECT_EQ(*tool("image_gen", {{"prompt", "a cat"}}), "图片已生成：![图片](https://img/1.png)");
  // The length is that of the base64 text, 8 characters, not of the decoded bytes. The numeric
  // size is not taken either: the request carries the default, as checked below.
  EXPECT_EQ(*tool("image_gen", {{"prompt", "p"}, {"size", 512}}), "图片已生成（base64，长度 8）");
  // A url inside the data list is not looked up; a reply with neither member at the top level is
  // returned whole as JSON text.
  EXPECT_EQ(*tool("image_gen", {{"prompt", "p"}, {"size", "512x512"}}),
            R"(图片生成响应: {"created":1,"data":[{"url":"https://img/2.png"}]})");
  EXPECT_EQ(tool("image_gen", {{"prompt", "p"}}).error(), "图片生成失败 503 Service Unavailable: down");
  // The quoted body is cut by bytes, on a character boundary: 66 characters of 3 bytes are 198,
  // and a 67th would make 201.
  EXPECT_EQ(tool("image_gen", {{"prompt", "p"}}).error(), "图片生成失败 401 Unauthorized: " + repeat("中", 66));
  EXPECT_TRUE(tool("image_gen", {{"prompt", "p"}}).error().starts_with("解析响应失败: error decoding response body"));
  // The delay before the headers fails the request; the next call gets its headers and times out
  // in the body, which counts as a failure to parse the reply.
  EXPECT_TRUE(tool("image_gen", {{"prompt", "p"}}).error().starts_with("图片生成请求失败: connection timeout"));
  EXPECT_TRUE(tool("image_gen", {{"prompt", "p"}}).error().starts_with("解析响应失败: connection timeout"));

  const auto seen = requests();
  // Eight calls, eight requests: neither the 503 nor a timeout is retried.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0]["body"], (json{{"prompt", "a cat"}, {"size", "1024x1024"}}));
  EXPECT_EQ(seen[1]["body"]["size"], "1024x1024");
  EXPECT_EQ(seen[2]["body"]["size"], "512x512");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_FALSE(seen[0]["headers"].contains("user-agent"));

  // Without a token the request still goes out, and the service's answer decides.
  orv::llm::set_user_token("");
  EXPECT_EQ(tool("image_gen", {{"prompt", "p"}}).error(),
            R"(图片生成失败 401 Unauthorized: {"error":{"message":"invalid token"}})");
  // The eight scripted replies are used up by now; this 401 comes from the vendor's token check.
  EXPECT_EQ(requests().size(), 9u);
}

TEST_F(VendorTools, TextRecognition) {
  start(json{{"require_token", "tok"},
             {"ocr",
              {{{"body", {{"text", "发票 No.1"}}}},
               {{"body", {{"data", {{"text", "nested"}}}}}},
               {{"body", {{"text", 5}}}},
               {{"status", 500}, {"body", "boom"}},
               {{"body", "not json"}},
               {{"header_delay_ms", 5000}}}}}
                .dump());
  orv::testing::TempDir dir;
  // The explicit length keeps the NUL bytes, where a plain C string would end. The "\r\n--" looks
  // like the start of a multipart boundary and must still arrive as data.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00 and more \r\n-- bytes", 30);
  orv::testing::write_file(dir / "scan.jpg", jpeg);
  // The relative path is resolved against work_dir; the calls after it use full paths without one.
  EXPECT_EQ(*tool("ocr", {{"path", "scan.jpg"}}, dir.path()), "发票 No.1");
  EXPECT_EQ(*tool("ocr", {{"path", dir / "scan.jpg"}}), "nested");
  // A text member that is not a string gives an empty result, not an error.
  EXPECT_EQ(*tool("ocr", {{"path", dir / "scan.jpg"}}), "");
  EXPECT_EQ(tool("ocr", {{"path", dir / "scan.jpg"}}).error(), "OCR 失败: HTTP 500 Internal Server Error");
  EXPECT_TRUE(tool("ocr", {{"path", dir / "scan.jpg"}}).error().starts_with("解析响应失败: "));
  EXPECT_TRUE(tool("ocr", {{"path", dir / "scan.jpg"}}).error().starts_with("OCR 请求失败: connection timeout"));

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  // Size 3 is two digits and the terminator, which the next round overwrites.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // The upload is named image.png with type image/png even for scan.jpg. The size and hash show
  // that the bytes went out unchanged.
  EXPECT_EQ(seen[0]["form"],
            (json::array({{{"name", "file"}, {"filename", "image.png"}, {"content_type", "image/png"},
                           {"size", jpeg.size()}, {"sha256", hex}}})));
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");

  auto missing = tool("ocr", {{"path", dir / "none.png"}});
  EXPECT_EQ(missing.error(), "读取图片失败 " + (dir / "none.png") + ": No such file or directory (os error 2)");
  orv::llm::set_user_token("wrong");
  EXPECT_EQ(tool("ocr", {{"path", dir / "scan.jpg"}}).error(), "OCR 失败: HTTP 401 Unauthorized");
  EXPECT_EQ(requests().size(), 7u);  // the missing file sent nothing
}

// The whole image is held in memory and sent at once: a file past the cap is refused before any
// of it is read or sent; one at the cap goes out.
TEST_F(VendorTools, TextRecognitionInputCap) {
  start(json{{"ocr", {{{"body", {{"text", "ok"}}}}}}}.dump());
  orv::testing::TempDir dir;
  // truncate() grows the empty file to the wanted size, so no 20 MiB buffer is needed here; the
  // added bytes read as zeros.
  const auto sized = [&](const std::string& name, off_t size) {
    orv::testing::write_file(dir / name, "");
    EXPECT_EQ(::truncate((dir / name).c_str(), size), 0);
    return dir / name;
  };
  auto ocr = [&](const std::string& path) { return run_builtin("ocr", json{{"path", path}}.dump(), {}, {}); };
  // 20 << 20 is 20,971,520 bytes, so this file is one byte over.
  const std::string over = sized("over.png", (20 << 20) + 1);
  EXPECT_EQ(ocr(over).error(), "读取图片失败 " + over + ": 图片过大（上限 20MB）");
  EXPECT_TRUE(requests().empty());

  const std::string at_cap = sized("at-cap.png", 20 << 20);
  auto sent = ocr(at_cap);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, "ok");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["form"][0]["size"], 20 << 20);
}

TEST_F(VendorTools, TextRecognitionStopsAtTheCancel) {
  // The reply is held back for 20 s, well inside the tool's own limit, so a prompt end can come
  // only from the cancel.
  start(json{{"ocr", {{{"header_delay_ms", 20000}}}}}.dump());
  orv::testing::TempDir dir;
  orv::testing::write_file(dir / "scan.png", "png bytes");
  auto run = [&](orv::agent::CancelToken& cancel) {
    ToolCallContext ctx;
    ctx.cancel = &cancel;
    BuiltinOptions slow;  // the real 60 s limit: only the cancel can end it early
    return run_builtin("ocr", json{{"path", dir / "scan.png"}}.dump(), ctx, slow);
  };
  // Abandoned before it starts: nothing is sent.
  orv::agent::CancelToken before;
  before.fire();
  EXPECT_EQ(run(before).error(), "已取消");
  EXPECT_EQ(requests().size(), 0u);

  // Abandoned while the service has not answered.
  orv::agent::CancelToken during;
  std::thread firer([&] {
    // Until the request has reached the service (polled, at most 20 s).
    bool arrived = false;
    for (int i = 0; i < 400 && !(arrived = !requests().empty()); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(arrived);
    // Fires even if the request never arrived, so run() is not left waiting for its own limit.
    during.fire();
  });
  auto r = run(during);
  firer.join();
  EXPECT_EQ(r.error(), "已取消");
}
