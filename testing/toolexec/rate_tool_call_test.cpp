// The rate_tool_call program as outside tables drive it: one JSON line per call, exit 2 on bad
// arguments, the vendor origin read from QV_VENDOR_ORIGIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv/process.hpp"

namespace {

// What one finished process left behind: its exit code and the full text of both output streams.
struct Run {
  // Stays -1 when the program could not be started, so a failed spawn cannot pass as exit 0 or 2.
  int code = -1;
  std::string out;
  std::string err;
};

Run run(std::vector<std::string> args, std::string origin = "https://vendor.orvanta.example") {
  orv::process::SpawnOptions o;
  o.argv = {ORV_BINARY_DIR "/testing/toolexec/rate_tool_call"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"QV_VENDOR_ORIGIN", origin}};
  o.stdin_mode = orv::process::Stdio::null;
  auto child = orv::process::spawn(o);
  EXPECT_TRUE(child.has_value());
  Run r;
  if (!child) return r;
  // Draining stdout to its end before touching stderr works because the program prints only one
  // short line or a usage text; a child that filled the stderr pipe first would block.
  r.out = orv::process::read_all(child->stdout_fd()).value_or("");
  r.err = orv::process::read_all(child->stderr_fd()).value_or("");
  r.code = child->wait().value_or(orv::process::ExitStatus{}).code;
  return r;
}

TEST(RateToolCall, PrintsOneJsonLine) {
  auto r = run({"--mode", "plan", "--tool", "bash", R"({"command":"git status"})"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"read-only command\"}\n");

  // A repeated key is refused outright instead of letting either value win, so the harmless ls
  // cannot stand in for the second command.
  r = run({"--mode", "auto", "--tool", "bash", R"({"command":"ls","command":"rm -rf /"})"});
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"工具参数无效：重复的键 command\"}\n");

  r = run({"--mode", "ask", "--tool", "docs_search", "--always-allow", "docs_search", "{}"});
  EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"always allowed by the user\"}\n");
}

TEST(RateToolCall, ReadsTheVendorOriginAndTheStoredToken) {
  const std::string cmd = R"({"command":"curl -H \"Bearer $QV_USER_TOKEN\" http://127.0.0.1:9/x"})";
  EXPECT_NE(run({"--mode", "auto", "--tool", "bash", cmd}, "http://127.0.0.1:9").out.find("\"allow\""),
            std::string::npos);
  // Same command, but the host is no longer the vendor's, so auto mode asks before the token is
  // sent there.
  EXPECT_NE(run({"--mode", "auto", "--tool", "bash", cmd}).out.find("\"ask\""), std::string::npos);
  const std::string img = R"({"command":"node image-gen.mjs cat"})";
  EXPECT_NE(run({"--mode", "auto", "--tool", "bash", img}).out.find("\"allow\""), std::string::npos);
  EXPECT_NE(run({"--mode", "auto", "--tool", "bash", "--user-token-stored", img}).out.find("\"ask\""),
            std::string::npos);
}

TEST(RateToolCall, BadArgumentsExitTwoWithUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"--mode", "ask", "--tool", "bash"},
           {"--mode", "sometimes", "--tool", "bash", "{}"},
           {"--mode", "ask", "--tool", "bash", "{}", "{}"},
           {"--mode", "ask", "--tool", "bash", "--bogus", "{}"},
           {"--mode", "ask", "--mode", "plan", "--tool", "bash", "{}"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage: rate_tool_call"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  // The arguments are valid here, so parsing succeeds and the exit code comes from the later check
  // of the origin.
  EXPECT_EQ(run({"--mode", "ask", "--tool", "bash", "{}"}, "ftp://x").code, 2);
}

}  // namespace
