/*
 * Runs the self-check and writes its findings as a JSON report. system_doctor_inputs collects
 * folder lookups, the vendor origin and the time; doctor_report then runs the checks in a fixed
 * order on the calling thread, and check() gives their results one common shape. Folder lookups
 * are stored as functions and run when a check needs them. The doctor_check command swaps in the
 * host's own folder lookups before the report starts. A check that fails sets "ok" to false and
 * the next one still runs.
 */
#include "workspace/doctor.hpp"

#include "engines/folders.hpp"
#include "host/host_paths.hpp"
#include "http/request.hpp"
#include "vendor/vendor.hpp"
#include "orv/crash.hpp"
#include "orv/data_root.hpp"
#include "orv/process.hpp"
#include "workspace/diagnostics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are dropped: 1.9 ms is reported as 1.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// True for a file or a folder. The second test follows links, so a link whose target is gone
// counts as missing. Errors go to ec and do not throw.
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && fs::exists(fs::status(path, ec));
}

// A connect to 127.0.0.1:port within the limit; the connection is closed at once.
bool port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The socket is non-blocking, so connect normally returns at once with EINPROGRESS and the wait
  // is left to poll, which can be limited. A result of 0 means it connected straight away.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // Anything but 1 is a failure: 0 means the limit ran out, -1 that poll itself failed.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // poll also reports a socket whose connect failed, so readiness alone proves nothing. SO_ERROR
  // holds the outcome: 0 when connected, ECONNREFUSED when nothing listens on the port.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// "latency_ms" is present in every result, as null when the check measured no time, so readers can
// rely on the key.
nlohmann::json check(std::string_view name, bool ok, std::string detail, std::optional<std::uint64_t> latency) {
  return {{"name", name}, {"ok", ok}, {"detail", std::move(detail)},
          {"latency_ms", latency ? nlohmann::json(*latency) : nlohmann::json(nullptr)}};
}

nlohmann::json health_check(const DoctorInputs& in) {
  // Without an origin there is no URL to ask, so the reason it was refused becomes the finding and
  // no request is sent.
  if (!in.vendor_origin) {
    return check("remote_calvane", false, fmt::format("服务器不可达：创建 HTTP 客户端失败：{}", in.vendor_origin.error()),
                 std::nullopt);
  }
  http::Request request;
  request.method = "HEAD";
  request.url = vendor::vendor_url(*in.vendor_origin, "/desk/api/health");
  request.limits.total_timeout = in.health_timeout;
  request.limits.connect_timeout = in.health_timeout;
  const auto sent = Clock::now();
  auto performed = http::perform(std::move(request));
  // In these two stages there is no status to judge, so the failure text is reported without a
  // latency. In other stages the status decides, even if the transfer failed later.
  if (performed.stage == http::Performed::Stage::before_head || performed.stage == http::Performed::Stage::cancelled) {
    const std::string why = performed.failure.kind == http::Failure::Kind::builder
                                ? fmt::format("创建 HTTP 客户端失败：{}", performed.failure.text)
                                : fmt::format("请求失败：{}", performed.failure.text);
    return check("remote_calvane", false, fmt::format("服务器不可达：{}", why), std::nullopt);
  }
  // Covers the whole perform call, not just the wait for the first byte.
  const auto latency = whole_ms(Clock::now() - sent);
  const long status = performed.response.head.status;
  // 405 counts as reachable: a server that refuses the HEAD method has still answered. A 404 or
  // 503 is reported as not reachable, but with its latency.
  const bool ok = (status >= 200 && status <= 299) || status == 405;
  const auto inner = fmt::format("HTTP {}", status);
  return check("remote_calvane", ok, ok ? fmt::format("服务器可达（{}）", inner) : fmt::format("服务器不可达：{}", inner),
               latency);
}

nlohmann::json work_dir_check(const DoctorInputs& in) {
  constexpr std::string_view name = "workdir_writable";
  // default_work_dir must be set. It is called without a test, and an empty std::function throws.
  auto dir = in.default_work_dir();
  if (!dir) return check(name, false, fmt::format("无法解析默认工作目录：{}", dir.error()), std::nullopt);
  std::error_code ec;
  // Creates a missing folder with its parents; one that already exists is no error. The check can
  // therefore leave a new work directory behind.
  fs::create_directories(*dir, ec);
  if (ec) return check(name, false, fmt::format("创建工作目录失败（{}）：{}", *dir, ec.message()), std::nullopt);
  const fs::path probe = fs::path(*dir) / ".doctor-probe";
  // Never through a link: a probe name pointing elsewhere is not written through.
  process::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd || !process::write_all(fd.get(), "doctor probe")) {
    // Saved first, because building the message may itself change errno.
    const int e = errno;
    return check(name, false,
                 fmt::format("工作目录不可写（{}）：{}", *dir, std::error_code(e, std::generic_category()).message()),
                 std::nullopt);
  }
  fd.reset();
  // The result of the removal is ignored: the write has already proved the folder writable.
  fs::remove(probe, ec);
  return check(name, true, fmt::format("工作目录可写：{}", *dir), std::nullopt);
}

}  // namespace

DoctorInputs system_doctor_inputs() {
  DoctorInputs in;
  auto paths = host::system_paths();
  in.data_root = [paths] { return paths->resolve_data_root(); };
  in.app_data_dir = [paths] { return paths->app_data_dir(); };
  in.default_work_dir = [paths] { return paths->default_work_dir(); };
  std::error_code ec;
  // On Linux this link names the running executable. If it cannot be read, resource_dir stays
  // empty and the driver check goes straight to its second place.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) in.resource_dir = exe.parent_path();
  const auto& host = platform::system_host();
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME: with HOME=/home/u the
  // result is /home/u/.local/share. With neither, the field stays empty.
  if (auto xdg = host.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') in.local_app_data = *xdg;
  else if (auto home = host.env("HOME")) in.local_app_data = (fs::path(*home) / ".local" / "share").string();
  engines::Places places{[paths] { return paths->ensure_data_root(); }, [paths] { return paths->app_data_dir(); },
                         engines::running_program_dir()};
  in.rag_dir = [places] { return engines::rag_dir(places); };
  in.rag_engine_exe = [places] { return engines::rag_engine_exe(places); };
  in.vendor_origin = vendor::vendor_origin();
  in.collected_at = crash::local_time_text();
  return in;
}

Result<std::string> doctor_report(const DoctorInputs& in) {
  // Taken before the folder lookups, so the latency of the first check includes them.
  const auto started = Clock::now();
  nlohmann::json checks = nlohmann::json::array();

  // An unset lookup counts as one that found nothing. If both give no folder, the check looks for
  // agent.db in the current directory.
  std::optional<fs::path> folder = in.data_root ? in.data_root() : std::nullopt;
  if (!folder && in.app_data_dir) folder = in.app_data_dir();
  const fs::path db = (folder ? *folder : fs::path(".")) / "agent.db";
  const bool db_ok = has_metadata(db);
  const auto db_text = data_root::path_text(db);
  checks.push_back(check("engine_db", db_ok,
                         db_ok ? fmt::format("AI引擎存储就绪（{}）", db_text)
                               : fmt::format("AI引擎存储缺失（{} 未找到，引擎未初始化）", db_text),
                         whole_ms(Clock::now() - started)));

  const bool port_ok = port_accepts(in.memory_port, in.port_timeout);
  checks.push_back(check("mem0_port_8888", port_ok,
                         port_ok ? "mem0 记忆服务端口在线" : "mem0(8888) 未监听（服务器侧记忆代理可能未起，非致命）",
                         std::nullopt));

  checks.push_back(health_check(in));
  checks.push_back(work_dir_check(in));

  bool driver = false;
  // The program's own folder is tried first; the per-user install is looked at only if the driver
  // is not there.
  if (in.resource_dir) driver = has_metadata(*in.resource_dir / "cua-driver");
  if (!driver && in.local_app_data) {
    driver = has_metadata(fs::path(*in.local_app_data) / "Programs" / "Cua" / "cua-driver" / "bin" / "cua-driver");
  }
  checks.push_back(check("cua_driver_ready", driver,
                         driver ? "cua-driver 已就绪（GUI 操控可用）" : "cua-driver 未找到（GUI 操控将降级，其余能力不受影响）",
                         std::nullopt));

  const auto rag = in.rag_dir ? in.rag_dir() : std::nullopt;
  const bool rag_ok = rag && has_metadata(*rag);
  checks.push_back(check("rag_data_dir", rag_ok,
                         rag_ok ? "RAG 知识库数据目录就绪" : "RAG 数据目录未初始化（首次使用知识库时创建）", std::nullopt));
  // Here the lookup itself decides: a returned path counts as present, with no further test of the
  // file.
  const bool engine_ok = in.rag_engine_exe && in.rag_engine_exe().has_value();
  checks.push_back(check("rag_engine_present", engine_ok,
                         engine_ok ? "知识库引擎已就绪" : "知识库引擎未下载（开启知识库时会自动下载，约 163MB）",
                         std::nullopt));

  // Counted before the report is built, because the array is moved into it. The total of 7 is
  // written by hand and must change along with the number of checks pushed above.
  std::size_t passed = 0;
  for (const auto& c : checks) passed += c["ok"].get<bool>() ? 1 : 0;
  nlohmann::json report = {
      {"app_version", reported_version}, {"os", reported_os},         {"arch", reported_arch},
      {"collected_at", in.collected_at}, {"checks", std::move(checks)},
      {"summary", {{"passed", passed}, {"total", 7}}},
  };
  try {
    // Check details contain folder paths, and strict mode throws on any that are not valid UTF-8.
    // That is turned into an error of the report as a whole.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(std::string("序列化 doctor 报告失败：") + e.what());
  }
}

void register_doctor_commands(host::CommandTable& table) {
  table.add({"doctor_check", host::Runs::task, [](host::CommandContext& ctx) -> host::Reply {
               DoctorInputs in = system_doctor_inputs();
               // Without this shared state the system's own folders stay in use. The other inputs,
               // among them the knowledge-base lookups and the driver's places, come from
               // system_doctor_inputs either way.
               if (auto paths = ctx.state<host::HostPaths>("app")) {
                 // Copied into the lambdas because paths ends with this block, while doctor_report
                 // calls them after it.
                 auto p = *paths;
                 in.data_root = [p] { return p->resolve_data_root(); };
                 in.app_data_dir = [p] { return p->app_data_dir(); };
                 in.default_work_dir = [p] { return p->default_work_dir(); };
               }
               auto report = doctor_report(in);
               if (!report) return fail(std::move(report).error());
               return host::JsonValue(std::move(*report));
             }});
}

}  // namespace orv::workspace
