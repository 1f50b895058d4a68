/*
 * Starts helper processes, talks to local ports and inspects running processes for the browser
 * tests. A Python child reports through its first output line, which is how PageServer learns the
 * port it serves on. The process checks read /proc and so need Linux; the search by profile folder
 * passes its matches through process_alive, so a zombie isn't reported as a running browser.
 * raw_request returns its failures as text in angle brackets, which then show up in a failed
 * comparison.
 */
#include "support.hpp"

#include "orv/safe_file.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orv::browser::testing {
namespace {

// A /proc file's text; empty when the process ended while it was read.
std::string proc_text(const std::string& path) { return safe_file::read_whole(path).value_or(std::string()); }

}  // namespace

// Calls done about every 20 ms on the caller's thread. The last call after the deadline catches a
// condition that came true during the final sleep, and gives even a zero limit one check.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Returns once the script has printed a full line or closed its output; in the second case
// first_line holds only what came before, perhaps nothing. Reading byte by byte leaves later
// output in the pipe for the caller.
process::Child run_python(const std::string& script, const std::vector<std::string>& args, std::string& first_line) {
  process::SpawnOptions o;
  o.argv = {"python3", "-u", "-c", script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = process::Stdio::null;
  o.stderr_mode = process::Stdio::null;
  auto child = process::spawn(o);
  if (!child) throw std::runtime_error("python3: " + child.error());
  first_line.clear();
  char c = 0;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') first_line.push_back(c);
  return std::move(*child);
}

// Port 0 lets the system pick a free port. The script prints it after the server object is bound
// and listening, so a request sent right after construction is not refused.
PageServer::PageServer(const std::filesystem::path& folder) {
  std::string line;
  child_ = run_python(
      "import http.server,functools,sys\n"
      "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
      "h.func.log_message=lambda *a:None\n"
      "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
      "print(s.server_address[1],flush=True)\n"
      "s.serve_forever()\n",
      {folder.string()}, line);
  // atoi gives 0 for an empty or non-numeric line, so a script that died early is caught by the
  // check below.
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) throw std::runtime_error("the page server did not start");
}

// The slash is added here, so path comes without a leading one.
std::string PageServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::string raw_request(std::uint16_t port, std::string_view bytes, bool shut_write) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  process::UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<connect failed>";
  if (!process::write_all(fd, bytes)) return "<write failed>";
  // Ends only the sending side: the server sees the end of the request while its answer can still
  // be read.
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 s apply to each wait, not to the whole answer. What arrived before is kept in front
    // of the marker.
    if (::poll(&p, 1, 30'000) <= 0) return out + "<timed out>";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<int> processes_on_profile(const std::filesystem::path& profile) {
  std::vector<int> out;
  const std::string wanted = "--user-data-dir=" + profile.string();
  DIR* dir = ::opendir("/proc");
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries such as "self", whose names aren't entirely a number.
    if (pid <= 0 || *end != '\0') continue;
    const std::string cmdline = proc_text("/proc/" + std::string(e->d_name) + "/cmdline");
    std::size_t start = 0;
    while (start < cmdline.size()) {
      const auto stop = cmdline.find('\0', start);
      // The arguments in cmdline are separated by NUL bytes and compared whole, so a search for
      // /tmp/a doesn't match a browser on /tmp/ab.
      if (cmdline.substr(start, stop - start) == wanted && process_alive(static_cast<int>(pid))) {
        out.push_back(static_cast<int>(pid));
        break;
      }
      if (stop == std::string::npos) break;
      start = stop + 1;
    }
  }
  if (dir) ::closedir(dir);
  return out;
}

bool process_alive(int pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may contain ")" itself, so the last one is taken:
  // in "12 (a) b) S 1" the state is the S two characters after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The final 0 keeps an ORV_BROWSER_ARGS that is already set. The variable must be in place before
// settings_from_environment reads it.
BrowserSettings test_settings() {
  // Chromium as the tests run it (as root it needs --no-sandbox); the program never adds it.
  ::setenv("ORV_BROWSER_ARGS",
           "--no-sandbox --headless --disable-gpu --disable-quic --disable-background-networking "
           "--disable-component-update --disable-sync",
           0);
  BrowserSettings s = settings_from_environment();
  s.bridge_port = 0;
  return s;
}

}  // namespace orv::browser::testing
