// The request layer against a scripted loopback server: bodies, limits, cancel, redirects.
#include <gtest/gtest.h>

#include <thread>

#include "http/request.hpp"
#include "loopback_server.hpp"
#include "vendor/vendor.hpp"

using namespace orv::http;
using namespace std::chrono_literals;
using orv::testing::Connection;
using orv::testing::LoopbackServer;
using orv::testing::ReceivedRequest;

namespace {

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// Sets just the URL and leaves the rest at Request's defaults, so each test changes only the limit
// or option it is about.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST(HttpRequest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  LoopbackServer server([](const ReceivedRequest& req, Connection& c) {
    c.respond(201, "text/plain", "got " + req.method + " " + req.body, "X-Thing: a b\r\n");
  });
  Request r;
  r.method = "PUT";
  r.url = server.url("/p?q=1");
  r.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  r.user_agent = "Test/1";
  auto done = perform(r);
  ASSERT_EQ(done.stage, Performed::Stage::done) << done.failure.text;
  EXPECT_EQ(done.response.head.status, 201);
  // The server sends "X-Thing" and the lookup asks for "x-thing", so header names must match
  // without regard to case, while the space inside the value survives.
  EXPECT_EQ(done.response.head.header("x-thing").value_or(""), "a b");
  // The body is 15 bytes. A missing Content-Length would fall back to 0 and fail here, so this
  // also proves that the header was parsed.
  EXPECT_EQ(done.response.head.content_length.value_or(0), done.response.body.size());
  EXPECT_EQ(done.response.body, R"(got PUT {"a":1})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/p?q=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("user-agent"), "Test/1");
}

TEST(HttpRequest, ErrorStatusIsAnAnswerNotAFailure) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { c.respond(404, "text/plain", "nope"); });
  auto done = perform(get(server.url("/")));
  // Stage tells how far the transfer got, not whether the server was pleased: a complete 404 is
  // done, and callers must look at the status themselves.
  ASSERT_EQ(done.stage, Performed::Stage::done);
  EXPECT_EQ(done.response.head.status, 404);
  EXPECT_EQ(done.response.body, "nope");
}

TEST(HttpRequest, BodyCapHoldsForChunkedAndLyingBodies) {
  const std::string big(300'000, 'x');
  // The handler runs on server threads and holds big by reference. This works because the server
  // is declared after big, so it is destroyed first and joins its threads while big still exists.
  LoopbackServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/chunked") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 10; ++i) {
        // Once the client has its fill it may hang up, and send then returns false. Stopping here
        // is expected and not a test failure.
        if (!c.send(chunk(big))) return;
      }
      c.send("0\r\n\r\n");
    } else if (req.target == "/until-close") {
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 10; ++i) {
        if (!c.send(big)) break;
      }
      // With neither a length nor chunking, closing the connection is the only mark of the body's
      // end, so this path has to close.
      c.close();
    } else {  // declares less than it sends
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + big);
    }
  });
  for (const char* path : {"/chunked", "/until-close"}) {
    Request r = get(server.url(path));
    // Both paths offer 10 x 300000 = 3000000 bytes. Three pieces make 900000, so the cap falls
    // inside the fourth, and the body must be cut to exactly 1000000 rather than at a piece
    // boundary.
    r.limits.max_body = 1'000'000;
    auto done = perform(r);
    ASSERT_EQ(done.stage, Performed::Stage::done) << path << done.failure.text;
    EXPECT_TRUE(done.response.body_cut) << path;
    EXPECT_EQ(done.response.body.size(), 1'000'000u) << path;
  }
  // A declared length shorter than what is sent: only the declared bytes are the body.
  auto lied = perform(get(server.url("/short")));
  ASSERT_EQ(lied.stage, Performed::Stage::done);
  EXPECT_EQ(lied.response.body, std::string(10, 'x'));
  // The surplus bytes lie outside the declared body, so dropping them does not count as a cut.
  EXPECT_FALSE(lied.response.body_cut);
}

TEST(HttpRequest, ASlowReaderLosesNothing) {
  std::string body;
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  // The body is captured by reference and outlives the server, which is declared after it.
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) { c.respond(200, "text/plain", body); });
  auto ex = Exchange::open(get(server.url("/")));
  ASSERT_TRUE(ex.has_value());
  ASSERT_EQ((*ex)->wait_head(), Wait::ready);
  std::string got;
  // Reads until the end step. Any step other than data or end fails the test, so a pause in the
  // transfer must not show up as an error or a false end.
  for (int reads = 0;; ++reads) {
    auto s = (*ex)->read();
    if (s.kind == Step::Kind::end) break;
    ASSERT_EQ(s.kind, Step::Kind::data);
    EXPECT_LE(s.bytes.size(), 512u * 1024u);  // the transfer pauses instead of buffering it all
    got += s.bytes;
    // Five sleeps of 50 ms give the server time to fill whatever buffers exist before the reader
    // catches up. The later reads run at full speed, so both a full and a drained buffer are
    // exercised.
    if (reads < 5) std::this_thread::sleep_for(50ms);  // the server runs ahead meanwhile
  }
  EXPECT_EQ(got.size(), body.size());
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two strings of about 3
  // MB.
  EXPECT_TRUE(got == body);
  EXPECT_EQ((*ex)->body_bytes(), body.size());
}

TEST(HttpRequest, DeclaredLengthLongerThanTheBodyFailsInTheBody) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    // Promises 100 bytes, sends 9 and closes, so the client sees the connection end 91 bytes
    // early.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c.close();
  });
  auto done = perform(get(server.url("/")));
  ASSERT_EQ(done.stage, Performed::Stage::in_body);
  // A failure in the body still hands over the bytes that came before it, next to the failure
  // text.
  EXPECT_EQ(done.response.body, "only this");
  EXPECT_NE(done.failure.text.find("decoding"), std::string::npos) << done.failure.text;
}

TEST(HttpRequest, HeadAndTotalTimeLimits) {
  LoopbackServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/silent") {
      c.pause_ms(3000);
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 300 ticks with at least 10 ms after each take 3 s or more, so the 300 ms total limit has to
    // strike in the middle of the body.
    for (int i = 0; i < 300; ++i) {
      if (!c.send(chunk("tick")) || !c.pause_ms(10)) return;
    }
  });
  Request silent = get(server.url("/silent"));
  // Far below the server's 3 s of silence, so the limit must end the wait, not the server.
  silent.limits.head_timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto h = perform(silent);
  EXPECT_EQ(h.stage, Performed::Stage::before_head);
  EXPECT_EQ(h.failure.kind, Failure::Kind::head_timeout);
  EXPECT_NE(h.failure.text.find("timeout"), std::string::npos);
  // The 2 s bound leaves room for a busy machine yet stays under the 3 s pause. Raising it past 3
  // s would let a client without a working limit pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  Request slow = get(server.url("/slow"));
  slow.limits.total_timeout = 300ms;
  t0 = std::chrono::steady_clock::now();
  auto s = perform(slow);
  EXPECT_EQ(s.stage, Performed::Stage::in_body);
  EXPECT_EQ(s.failure.kind, Failure::Kind::total_timeout) << s.failure.text;
  // Ticks that arrived before the deadline are kept, which also shows that data was flowing and
  // the limit is not an idle timeout.
  EXPECT_FALSE(s.response.body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(HttpRequest, CancelWakesAWaitAtOnceAndWaitsCanBeResumed) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first"));
    // Holds the body open with no more data, so the reads that follow have something to wait for.
    c.pause_ms(3000);
  });
  auto ex = Exchange::open(get(server.url("/")));
  ASSERT_TRUE(ex.has_value()) << ex.error();
  ASSERT_EQ((*ex)->wait_head(), Wait::ready);
  auto first = (*ex)->read();
  ASSERT_EQ(first.kind, Step::Kind::data);
  EXPECT_EQ(first.bytes, "first");
  // A read with its own time limit reports waiting when nothing comes. That is no failure of the
  // exchange, and the same exchange is read again below.
  EXPECT_EQ((*ex)->read(50ms).kind, Step::Kind::waiting);  // nothing lost: the exchange goes on

  auto cancel = (*ex)->canceller();
  // The thread takes its own copy of the canceller handle, so it does not depend on the exchange
  // staying alive.
  std::thread firer([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel->fire();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // This read has no limit of its own and the server is silent for about 3 s, so returning within
  // 1 s can only come from the cancel fired after 100 ms.
  EXPECT_EQ((*ex)->read().kind, Step::Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  firer.join();
  // Destroys the exchange inside the result while cancel still holds the canceller, which sets up
  // the late fire below.
  ex->reset();
  cancel->fire();  // after the exchange is gone: nothing happens

  // One canceller stops several exchanges at once.
  auto shared = std::make_shared<Canceller>();
  std::vector<std::unique_ptr<Exchange>> both;
  for (int i = 0; i < 2; ++i) {
    Request r = get(server.url("/"));
    r.canceller = shared;
    auto x = Exchange::open(r);
    ASSERT_TRUE(x.has_value());
    ASSERT_EQ((*x)->wait_head(), Wait::ready);
    // Taking the first chunk of each exchange leaves both with nothing to read, so the next reads
    // really block.
    ASSERT_EQ((*x)->read().kind, Step::Kind::data);
    both.push_back(std::move(*x));
  }
  // One exchange is already blocked in read when the canceller fires, and the other starts its
  // read afterwards. Both must see the cancel, so it has to be remembered and not merely
  // signalled.
  std::thread waiter([&] { EXPECT_EQ(both[0]->read().kind, Step::Kind::cancelled); });
  std::this_thread::sleep_for(50ms);
  const auto t1 = std::chrono::steady_clock::now();
  shared->fire();
  EXPECT_EQ(both[1]->read().kind, Step::Kind::cancelled);
  // Joined before the time check, so the 1 s bound covers both exchanges.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);

  // A canceller fired before the request starts stops it at once.
  auto early = std::make_shared<Canceller>();
  early->fire();
  Request r = get(server.url("/"));
  r.canceller = early;
  EXPECT_EQ(perform(r).stage, Performed::Stage::cancelled);
}

TEST(HttpRequest, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  LoopbackServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/to-file") {
      // A server must not be able to steer the client to a local file, so this target has to be
      // refused even when redirects are on.
      c.respond(302, "text/plain", "moved", "Location: file:///etc/passwd\r\n");
    } else if (req.target == "/to-page") {
      c.respond(301, "text/plain", "moved", "Location: /page\r\n");
    } else if (req.target == "/loop") {
      c.respond(302, "text/plain", "again", "Location: /loop\r\n");
    } else {
      c.respond(200, "text/plain", "the page");
    }
  });
  auto not_followed = perform(get(server.url("/to-page")));
  // With max_redirects left at its default the 301 itself is the answer.
  EXPECT_EQ(not_followed.response.head.status, 301);

  Request follow = get(server.url("/to-page"));
  follow.max_redirects = 5;
  auto followed = perform(follow);
  ASSERT_EQ(followed.stage, Performed::Stage::done) << followed.failure.text;
  EXPECT_EQ(followed.response.head.status, 200);
  EXPECT_EQ(followed.response.body, "the page");
  // The relative Location is resolved against the first URL, and the head reports the address that
  // finally answered.
  EXPECT_EQ(followed.response.head.effective_url, server.url("/page"));

  Request to_file = get(server.url("/to-file"));
  to_file.max_redirects = 5;
  auto refused = perform(to_file);
  // The refused hop counts as a failure before any head: the 302 and its "moved" body are not
  // passed on.
  EXPECT_EQ(refused.stage, Performed::Stage::before_head);
  EXPECT_TRUE(refused.response.body.empty());

  // Past the limit the request fails; the last hop's 302 is no answer.
  Request loop = get(server.url("/loop"));
  loop.max_redirects = 5;
  auto looped = perform(loop);
  EXPECT_EQ(looped.stage, Performed::Stage::before_head);
  EXPECT_TRUE(looped.failure.text.starts_with("error following redirect: ")) << looped.failure.text;
  EXPECT_EQ(looped.response.head.status, 0);
  std::size_t hops = 0;
  // Adds 1 for each request to /loop. The first request plus five followed redirects makes 6; a
  // seventh would mean that the limit is off by one.
  for (const auto& seen : server.requests()) hops += seen.target == "/loop";
  EXPECT_EQ(hops, 6u) << "followed five times, then given up";
}

TEST(HttpRequest, RefusesUnusableRequestsBeforeSending) {
  // Other schemes and an empty URL are turned down by open itself, so no exchange exists and there
  // is nothing to wait for.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://x", ""}) {
    auto r = Exchange::open(get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().starts_with("builder error")) << r.error();
  }
  Request bad_header = get("http://127.0.0.1:9/");
  // A line break in a value would let it add a header line of its own, so the whole request is
  // refused.
  bad_header.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto r = Exchange::open(bad_header);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("a\r\n"), std::string::npos);  // the value itself is never shown
  Request bad_method = get("http://127.0.0.1:9/");
  // A space in the method would shift the parts of the request line, so it must be rejected as
  // well.
  bad_method.method = "GET /x";
  EXPECT_FALSE(Exchange::open(bad_method).has_value());
  // Contrast with the cases above: this request is well formed, so it gets as far as connecting
  // and fails there.
  auto refused = perform(get("http://127.0.0.1:9/"));  // nothing listens on port 9
  EXPECT_EQ(refused.stage, Performed::Stage::before_head);
  EXPECT_NE(refused.failure.text.find("connection"), std::string::npos) << refused.failure.text;
}

TEST(HttpRequest, MultipartFormKeepsTheBytesAndEscapesNames) {
  // The explicit length of 13 is needed because the data holds a zero byte, where a plain C string
  // would stop after 6 bytes.
  const std::string data("\x89PNG\r\n\0binary", 13);
  auto form = multipart_form({{"file", "image.png", "image/png", data}, {"na\"me", "", "", "v"}});
  ASSERT_TRUE(form.content_type.starts_with("multipart/form-data; boundary="));
  const std::string boundary = form.content_type.substr(form.content_type.find('=') + 1);
  // Searches for headers, data and next boundary as one run, so any byte changed, added or lost
  // between them breaks the match.
  EXPECT_NE(form.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"image.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + data + "\r\n--" + boundary),
            std::string::npos);
  // A raw quote would end the name early, so it must appear as %22.
  EXPECT_NE(form.body.find("name=\"na%22me\""), std::string::npos);
  EXPECT_TRUE(form.body.ends_with("--" + boundary + "--\r\n"));
}

TEST(VendorOrigin, NormalFormsAndRefusals) {
  // The normal form keeps the port and drops the trailing slash, so vendor_url can append a path
  // that starts with one.
  EXPECT_EQ(orv::vendor::normalize_vendor_origin("https://api.example.com:8443/").value_or(""),
            "https://api.example.com:8443");
  EXPECT_FALSE(orv::vendor::normalize_vendor_origin("http://example.com").has_value());
  EXPECT_EQ(orv::vendor::vendor_url("http://127.0.0.1:5", "/desk/api/ai/ocr"), "http://127.0.0.1:5/desk/api/ai/ocr");
  EXPECT_EQ(orv::vendor::status_text(404), "404 Not Found");
  // A code without a known reason phrase still gives a text with its number in it.
  EXPECT_EQ(orv::vendor::status_text(299), "299 <unknown status code>");
}
