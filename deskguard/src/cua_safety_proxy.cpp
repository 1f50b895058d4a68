#include "deskguard/cua_safety_proxy.hpp"

#include "deskguard/screening.hpp"
#include "driver_process.hpp"
#include "orv/line_reader.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <unistd.h>

namespace deskguard {

bool SharedOutput::write_line(std::string_view line) {
  std::lock_guard guard(lock);
  return orv::process::write_all(fd, line);  // unbuffered: written is flushed
}

void relay_driver_output(const std::shared_ptr<SharedOutput>& out, int driver_stdout) {
  orv::LineReader reader(driver_stdout);
  std::string line;
  while (reader.read_line(line) == orv::LineReader::Status::line) {
    if (!orv::text::is_valid_utf8(line)) break;
    if (!out->write_line(line)) break;
  }
  ::close(driver_stdout);
}

namespace {

// The main loop: client lines in, screened, on to the driver. Returns when the client's input
// ends or fails, a line is not UTF-8, or the driver no longer accepts input.
void serve_client(SharedOutput& out, int driver_stdin) {
  orv::LineReader reader(STDIN_FILENO);
  std::string line;
  while (reader.read_line(line) == orv::LineReader::Status::line) {
    if (!orv::text::is_valid_utf8(line)) break;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (trimmed.empty()) {
      orv::process::write_all(driver_stdin, "\n");  // failure ignored: the next forwarded line tells
      continue;
    }
    const LineScreening screening = screen_line(line);
    for (const std::string& reply : screening.replies) out.write_line(reply);
    bool written = true;
    switch (screening.forward) {
      case LineScreening::Forward::original:
        written = orv::process::write_all(driver_stdin, line);
        break;
      case LineScreening::Forward::rewritten:
        written = orv::process::write_all(driver_stdin, screening.rewritten);
        break;
      case LineScreening::Forward::nothing:
        break;
    }
    if (!written) break;
  }
}

}  // namespace

orv::Result<> run_proxy(const std::string& driver_path, const std::vector<std::string>& driver_args) {
  auto driver = DriverProcess::spawn(driver_path, driver_args);
  if (!driver) return orv::fail("启动 cua-driver 失败（" + driver_path + "）：" + driver.error());
  const int driver_stdin = driver->take_stdin();
  const int driver_stdout = driver->take_stdout();
  if (driver_stdin < 0) {
    if (driver_stdout >= 0) ::close(driver_stdout);
    return orv::fail("无法获取 driver stdin");
  }
  if (driver_stdout < 0) {
    ::close(driver_stdin);
    return orv::fail("无法获取 driver stdout");
  }

  auto out = std::make_shared<SharedOutput>(STDOUT_FILENO);
  std::thread relay;
  try {
    relay = std::thread([out, driver_stdout] { relay_driver_output(out, driver_stdout); });
  } catch (const std::exception& e) {
    ::close(driver_stdin);
    ::close(driver_stdout);
    return orv::fail(std::string("无法启动转发线程：") + e.what());
  }

  serve_client(*out, driver_stdin);

  ::close(driver_stdin);  // the driver sees the end of its input
  relay.join();
  auto status = driver->wait();
  if (!status) return orv::fail("等待 driver 退出失败：" + status.error());
  return {};
}

int deskguard_main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("[deskguard] 缺少参数：用法 deskguard <cua-driver.exe> [mcp]\n", stderr);
    return 2;
  }
  // A driver that has gone away must show as a failed write, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> driver_args(argv + 2, argv + argc);
  auto done = run_proxy(argv[1], driver_args);
  if (!done) {
    std::fprintf(stderr, "[deskguard] %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace deskguard
