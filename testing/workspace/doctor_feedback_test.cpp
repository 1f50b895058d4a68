#include "workspace/diagnostics.hpp"
#include "workspace/doctor.hpp"
#include "workspace/feedback.hpp"

#include "../common/temp_dir.hpp"
#include "standin_vendor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orv::workspace;
using namespace std::chrono_literals;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// EXPECT is used because a function returning a value cannot use ASSERT. On failure the caller
// gets nullptr and has to check it before use.
std::unique_ptr<orv::standin::StandinVendor> start_vendor(const nlohmann::json& scenario) {
  auto v = orv::standin::StandinVendor::start(scenario.dump());
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? std::move(*v) : nullptr;
}

// A listening loopback socket on a free port.
struct Listener {
  // Nothing ever calls accept: the kernel completes connections into the listen backlog, which is
  // enough for a check that only connects.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    // Zero initialisation leaves the port at 0, which makes bind choose a free one; getsockname
    // then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The route key holds method and path, and its value is a list of replies, here with a single
// entry.
nlohmann::json health(const nlohmann::json& reply) {
  return {{"routes", {{"HEAD /desk/api/health", {reply}}}}};
}

// After SetUp the local checks can all pass, so a test changes only what it is about.
// vendor_origin is not set here; each test that relies on the remote check sets it first.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root / "agent.db", "db");
    fs::create_directories(root / "rag" / "bin");
    write_text(root / "rag" / "bin" / "calvane-rag-mcp", "");
    write_text(local / "Programs" / "Cua" / "cua-driver" / "bin" / "cua-driver", "");
    // These callbacks read the fixture when they are called, not when they are set, so a test may
    // change the directories or replace a callback between two reports.
    in.data_root = [this] { return std::optional<fs::path>(root); };
    in.app_data_dir = [] { return std::optional<fs::path>(); };
    in.default_work_dir = [this]() -> orv::Result<std::string> { return (tmp / "Documents" / "Orvanta").string(); };
    in.local_app_data = local.string();
    in.rag_dir = [this] { return std::optional<fs::path>(root / "rag"); };
    // The disk is looked at on each call, so deleting the rag folder is enough to make the engine
    // count as missing.
    in.rag_engine_exe = [this]() -> std::optional<fs::path> {
      if (fs::exists(root / "rag" / "bin" / "calvane-rag-mcp")) return root / "rag" / "bin" / "calvane-rag-mcp";
      return std::nullopt;
    };
    // The check is named after port 8888, but the port tried is the listener's own, so the tests
    // do not depend on 8888 being free or in use.
    in.memory_port = memory.port;
    in.health_timeout = 500ms;
    in.collected_at = "2026-01-01 08:00:00";
  }
  nlohmann::json report() {
    auto text = doctor_report(in);
    EXPECT_TRUE(text);
    return nlohmann::json::parse(text.value());
  }
  // An unknown name gives null, and a key looked up in null gives null again, so a plain
  // comparison in the test fails instead of throwing.
  nlohmann::json check(const nlohmann::json& r, const char* name) {
    for (const auto& c : r["checks"])
      if (c["name"] == name) return c;
    return nullptr;
  }

  // tmp has to stay ahead of root and local: members are initialised in declaration order, and
  // both paths are built from it.
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path local = tmp / "local";
  Listener memory;
  DoctorInputs in;
};

TEST_F(Doctor, EverythingInPlace) {
  auto vendor = start_vendor(health({{"status", 200}}));
  ASSERT_TRUE(vendor);
  in.vendor_origin = vendor->origin();
  auto text = doctor_report(in).value();
  EXPECT_TRUE(text.starts_with(R"({"app_version":"0.9.9","arch":")")) << text;
  // The raw text is searched because the order of members is part of the check; the closing braces
  // show that summary is the report's last member.
  EXPECT_NE(text.find(R"("os":"linux","summary":{"passed":7,"total":7}})"), std::string::npos) << text;
  auto r = nlohmann::json::parse(text);
  std::vector<std::string> names;
  for (const auto& c : r["checks"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"engine_db", "mem0_port_8888", "remote_calvane", "workdir_writable",
                                             "cua_driver_ready", "rag_data_dir", "rag_engine_present"}));
  EXPECT_EQ(check(r, "engine_db")["detail"], "AI引擎存储就绪（" + (root / "agent.db").string() + "）");
  EXPECT_TRUE(check(r, "engine_db")["latency_ms"].is_number());
  EXPECT_EQ(check(r, "remote_calvane")["detail"], "服务器可达（HTTP 200）");
  EXPECT_TRUE(check(r, "remote_calvane")["latency_ms"].is_number());
  EXPECT_EQ(check(r, "workdir_writable")["detail"], "工作目录可写：" + (tmp / "Documents" / "Orvanta").string());
  // Testing whether the folder is writable must not leave its probe file behind.
  EXPECT_FALSE(fs::exists(tmp / "Documents" / "Orvanta" / ".doctor-probe"));
  EXPECT_NE(text.find(R"({"detail":"mem0 记忆服务端口在线","latency_ms":null,"name":"mem0_port_8888","ok":true})"),
            std::string::npos);
  // HEAD, no authorisation, no body.
  auto requests = nlohmann::json::parse(vendor->requests_json().value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "HEAD");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST_F(Doctor, HealthAnswers) {
  // A 405 still counts as reachable while a 503 does not. Latency is given whenever a status
  // arrived, so the 503 has one too, and only the request that never got its headers has none.
  struct Case {
    nlohmann::json reply;
    bool ok;
    std::string detail;  // prefix
    bool latency;
  } cases[] = {
      {{{"status", 405}}, true, "服务器可达（HTTP 405）", true},
      {{{"status", 503}}, false, "服务器不可达：HTTP 503", true},
      {{{"no_headers", true}}, false, "服务器不可达：请求失败：", false},
  };
  for (const auto& c : cases) {
    auto vendor = start_vendor(health(c.reply));
    ASSERT_TRUE(vendor);
    in.vendor_origin = vendor->origin();
    auto r = check(report(), "remote_calvane");
    EXPECT_EQ(r["ok"], c.ok) << c.reply;
    EXPECT_TRUE(r["detail"].get<std::string>().starts_with(c.detail)) << r["detail"];
    EXPECT_EQ(r["latency_ms"].is_number(), c.latency) << c.reply;
  }
}

TEST_F(Doctor, Findings) {
  in.vendor_origin = orv::fail(std::string("no origin"));
  fs::remove(root / "agent.db");
  fs::create_directories(root / "agent.db");  // a folder still passes
  // A folder occupying the probe's name makes writing the probe file fail whatever the user's
  // rights, whereas permission bits would not stop a test run as root.
  fs::create_directories(tmp / "Documents" / "Orvanta" / ".doctor-probe");
  fs::remove_all(local);
  fs::remove_all(root / "rag");
  ::close(memory.fd);
  // The fixture's destructor closes fd again; with -1 that call merely fails, while the old number
  // could by then belong to another descriptor.
  memory.fd = -1;
  auto r = report();
  EXPECT_EQ(check(r, "engine_db")["ok"], true);
  EXPECT_EQ(check(r, "mem0_port_8888")["detail"], "mem0(8888) 未监听（服务器侧记忆代理可能未起，非致命）");
  EXPECT_TRUE(check(r, "workdir_writable")["detail"].get<std::string>().starts_with(
      "工作目录不可写（" + (tmp / "Documents" / "Orvanta").string() + "）："));
  EXPECT_EQ(check(r, "cua_driver_ready")["ok"], false);
  EXPECT_EQ(check(r, "rag_data_dir")["detail"], "RAG 数据目录未初始化（首次使用知识库时创建）");
  EXPECT_EQ(check(r, "rag_engine_present")["detail"], "知识库引擎未下载（开启知识库时会自动下载，约 163MB）");
  // Only engine_db passes, as the folder named agent.db satisfies it. The other six were each
  // broken above.
  EXPECT_EQ(r["summary"], (nlohmann::json{{"passed", 1}, {"total", 7}}));

  in.data_root = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(check(report(), "engine_db")["detail"], "AI引擎存储缺失（./agent.db 未找到，引擎未初始化）");
  in.default_work_dir = []() -> orv::Result<std::string> { return orv::fail(std::string("无法定位任何可用基础目录")); };
  EXPECT_EQ(check(report(), "workdir_writable")["detail"], "无法解析默认工作目录：无法定位任何可用基础目录");
}

TEST(Feedback, PayloadKeysAndOptionalMembers) {
  // Members that are nullopt are left out of the payload altogether, not sent as null.
  EXPECT_EQ(feedback_payload({"bug", "it broke", std::nullopt, std::nullopt}),
            R"({"app_version":"0.9.9","category":"bug","content":"it broke","platform":"linux-)" +
                std::string(reported_arch) + R"("})");
  // An empty contact is still present and so is sent as "". The diagnostics travel as a string
  // holding JSON text, not as a nested object.
  EXPECT_EQ(nlohmann::json::parse(feedback_payload({"a", "b", "", "{\"x\":1}"})),
            (nlohmann::json{{"app_version", "0.9.9"}, {"category", "a"}, {"contact", ""}, {"content", "b"},
                            {"diagnostics", "{\"x\":1}"}, {"platform", "linux-" + std::string(reported_arch)}}));
}

TEST(Feedback, ServiceAnswers) {
  auto vendor = start_vendor({});  // an empty (null) scenario scripts nothing
  ASSERT_TRUE(vendor);
  // Both 200 and 201 count as accepted, and the body may be any JSON value, such as an array. An
  // empty body is not JSON, so even with status 200 it becomes a parse error.
  struct Case {
    nlohmann::json reply;
    std::string expect;  // the answer's JSON text, or "!" + the error (prefix)
  } cases[] = {
      {{{"status", 201}, {"body", R"({"ok":true,"id":7})"}}, R"({"ok":true,"id":7})"},
      {{{"status", 200}, {"body", "[1,2]"}}, "[1,2]"},
      {{{"status", 200}, {"body", ""}}, "!解析响应失败："},
      {{{"status", 500}, {"body", "oops"}}, "!服务器返回 500：oops"},
      {{{"no_headers", true}}, "!提交反馈网络失败："},
  };
  for (const auto& c : cases) {
    // One vendor serves all cases; each round replaces its script before submitting.
    ASSERT_TRUE(vendor->set_scenario(nlohmann::json{{"routes", {{"POST /desk/api/feedback/desktop", {c.reply}}}}}.dump()));
    auto r = submit_feedback({"bug", "text", std::nullopt, std::nullopt}, vendor->origin(), 400ms);
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.reply;
      // substr(1) removes the "!" marker. Only the beginning is compared, since the rest of a
      // parse or network message comes from the failure itself.
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.expect);
    }
  }
  auto requests = nlohmann::json::parse(vendor->requests_json().value());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["headers"]["content-type"], "application/json");
  // The recorded body is compared as parsed JSON, so both sides are values and the order of
  // members plays no part.
  EXPECT_EQ(requests.back()["body"], nlohmann::json::parse(feedback_payload({"bug", "text", std::nullopt, std::nullopt})));
}

}  // namespace
