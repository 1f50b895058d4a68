/*
 * Runs a real nginx as a child process for as long as one object lives. The constructor picks a
 * free port, writes the folders and configuration under the given prefix, starts the server and
 * waits for the port; the destructor stops and reaps it. Callers put files under www(), request
 * them through origin() and read the log back.
 */
#pragma once
// nginx serving a folder on 127.0.0.1 (real Range and 206 answers), logging each request's
// target, Range header and status; for the download tests and benchmarks.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../common/free_port.hpp"
#include "../common/temp_dir.hpp"
#include "orv/port_wait.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

class Nginx {
 public:
  explicit Nginx(const fs::path& prefix) : prefix_(prefix) {
    port_ = free_port();
    fs::create_directories(prefix / "www");
    fs::create_directories(prefix / "logs");
    // nginx started as root would switch its workers to an unprivileged user, which might not be
    // able to read files below the prefix, so root is named explicitly.
    write_text(prefix / "nginx.conf",
               std::string(::geteuid() == 0 ? "user root root;\n" : "") +
                   "worker_processes 1;\npid " + (prefix / "nginx.pid").string() +
                   ";\nerror_log " + (prefix / "logs/error.log").string() +
                   ";\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format ranges '$request_uri $http_range $status';\n"
                   "  access_log " + (prefix / "logs/access.log").string() + " ranges;\n"
                   "  client_body_temp_path " + (prefix / "tmp").string() + ";\n"
                   "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + (prefix / "www").string() +
                   "; }\n}\n");
    // With daemon off, nginx stays in the foreground as this very process, so pid_ is the server
    // the destructor signals and waits for.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-e", (prefix / "logs/error.log").c_str(), "-p", prefix.c_str(), "-c",
               (prefix / "nginx.conf").c_str(), "-g", "daemon off;", nullptr);
      ::_exit(127);
    }
    orv::net::wait_for_port(static_cast<std::uint16_t>(port_), {std::chrono::seconds(10), std::chrono::seconds(1), std::chrono::milliseconds(20)});
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path www() const { return prefix_ / "www"; }
  std::string access_log() const { return read_text(prefix_ / "logs/access.log"); }

 private:
  fs::path prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orv::testing
