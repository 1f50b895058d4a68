/*
 * Runs a script under Node as a child process and talks to it over loopback HTTP. start writes the
 * scenario to a temporary file, forks, and reads the child's standard output until a line has
 * arrived, from which it takes the port and builds the origin that requests_json and set_scenario
 * use later. The destructor ends and reaps the child, then removes the scenario file. Since the
 * handle exists before the first step, an early failure return goes through that same cleanup.
 */
#include "standin_vendor.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orv::standin {

namespace {

// libcurl may hand over one body in several pieces, so each is appended. Returning anything but
// the full byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

orv::Result<std::string> http_call(const std::string& url, const char* method, std::string_view body) {
  CURL* e = curl_easy_init();
  if (!e) return orv::fail("curl init failed");
  std::string out;
  // CURLOPT_POSTFIELDS keeps the pointer without copying, so this string has to live until the
  // transfer is done.
  std::string payload(body);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
  if (!payload.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) return orv::fail(std::string("stand-in call failed: ") + curl_easy_strerror(rc));
  if (status != 200) return orv::fail("stand-in answered " + std::to_string(status) + ": " + out);
  return out;
}

}  // namespace

orv::Result<std::unique_ptr<StandinVendor>> StandinVendor::start(std::string_view scenario_json) {
  std::unique_ptr<StandinVendor> self(new StandinVendor());
  char path_template[] = "/tmp/orv-standin-scenario-XXXXXX";
  const int fd = mkstemp(path_template);
  if (fd < 0) return orv::fail("cannot create the scenario file");
  // Stored before the write, so that the destructor removes the file on the failure returns below
  // as well.
  self->scenario_path_ = path_template;
  if (write(fd, scenario_json.data(), scenario_json.size()) != static_cast<ssize_t>(scenario_json.size())) {
    close(fd);
    return orv::fail("cannot write the scenario file");
  }
  close(fd);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return orv::fail("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return orv::fail("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that dies after prctl. One that died between fork and prctl
    // shows up here as a changed parent id.
    if (getppid() != parent) _exit(1);
    // The duplicate does not inherit close-on-exec, so standard output survives execv while both
    // pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {ORV_NODE_EXECUTABLE, ORV_STANDIN_VENDOR_SCRIPT, "--scenario", self->scenario_path_.c_str(),
                          nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  // With the write end still open here, a child that exits early would never give end of file, and
  // the loop would wait out its whole limit.
  close(out[1]);
  self->pid_ = pid;

  // The first line of output names the port.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    // One deadline spans all the reads: if the first piece takes 3 s, the next poll waits at most
    // 17 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const auto key = line.find("\"port\":");
  if (key == std::string::npos) return orv::fail("the stand-in vendor did not start: " + line);
  // 7 is the length of the key with its quotes and colon. atoi stops at the first non-digit, so
  // "port":4321} gives 4321.
  self->port_ = std::atoi(line.c_str() + key + 7);
  self->origin_ = "http://127.0.0.1:" + std::to_string(self->port_);
  return self;
}

StandinVendor::~StandinVendor() {
  // pid_ stays -1 until fork has succeeded, and kill with -1 would signal every process this user
  // may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it has exited before its scenario file is removed.
    waitpid(pid_, &status, 0);
  }
  if (!scenario_path_.empty()) std::remove(scenario_path_.c_str());
}

orv::Result<std::string> StandinVendor::requests_json() const { return http_call(origin_ + "/__requests", "GET", {}); }

orv::Result<void> StandinVendor::set_scenario(std::string_view scenario_json) const {
  auto r = http_call(origin_ + "/__scenario", "POST", scenario_json);
  if (!r) return orv::fail(r.error());
  return {};
}

}  // namespace orv::standin
