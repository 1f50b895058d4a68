// Sign-in end to end: headless Chromium opens the stand-in provider's page, which redirects to
// the loopback listener; the code comes back and the browser shows the success page.
#include "workspace/oauth.hpp"

#include "../common/temp_dir.hpp"
#include "standin_vendor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <future>

using namespace orv::workspace;

TEST(SignInChromium, RedirectBringsTheCodeBack) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  const auto port = oauth_loopback_begin("st-chromium").value();
  // The redirect target contains the port, so the listener has to exist before the provider is
  // configured.
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback?code=c0de&state=st-chromium";
  // The provider has one route, which answers 302 with the callback as its location; the browser
  // does the rest.
  auto vendor = orv::standin::StandinVendor::start(
      nlohmann::json{{"routes", {{"GET /oauth/authorize", {{{"status", 302}, {"headers", {{"location", callback}}}}}}}}}.dump());
  ASSERT_TRUE(vendor) << vendor.error();
  const auto started = std::chrono::steady_clock::now();
  // The wait needs its own thread, because the reading loop below blocks this one until the
  // browser has finished. No scaled timings are passed here.
  auto waiting = std::async(std::launch::async, [] { return oauth_loopback_wait("st-chromium", 60); });

  // A fresh profile keeps the run independent of an existing browser profile and its lock.
  orv::testing::TempDir profile;
  // --dump-dom prints the page reached after the redirect, which brings the success page into the
  // pipe. Error output is discarded so that it cannot mix with the page.
  const std::string command = "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
                              "--disable-component-update --disable-sync --user-data-dir='" +
                              profile.path().string() + "' --dump-dom '" + (*vendor)->origin() + "/oauth/authorize' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dom;
  char buffer[4096];
  // Draining the pipe before pclose keeps the browser from blocking on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
  ::pclose(pipe);

  auto code = waiting.get();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "c0de");
  EXPECT_NE(dom.find("<h1>Sign-in complete</h1>"), std::string::npos) << dom;
  std::printf("time from browser start to the code and page: %lld ms\n", static_cast<long long>(ms));
}
