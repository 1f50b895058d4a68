// Browser control on a real Chromium: the live preview (frames per minute and bytes per second as
// the pages get them, CPU of this process, which holds browser control as the program does, and of
// the Chromium tree) on a static and an animated page; and the eval round trip, p50/p99 with 1
// and 8 callers, through the command layer, through the bridge's /eval (one connection per call,
// as webhand makes them), through the real webhand (one tool server per caller), and, on the same
// page, a direct DevTools client (npm `ws`, bench_ws_eval.mjs).
//
// The bridge's port is fixed (9300): run it in a network namespace of its own, from the build tree:
//   sh ../testing/toolservers/in_netns.sh testing/browser/browser_bench
// ORV_BROWSER_ARGS as for the tests (see README); ORV_BENCH_SECONDS sets the preview window (60).
#include "support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "orv/line_reader.hpp"

namespace orv::browser::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measures a running Chromium through orv's browser control and hands the numbers to Google
// Benchmark as counters. One shared Bench launches the browser and serves two small pages. The
// preview benchmarks open a page, sleep for the window and compare frames, bytes and CPU time
// before and after it. The eval benchmarks send the same tiny script along four routes through
// run_callers or, for the direct client, a node process, and pass the result to report. Bench must
// have launched without a failure before a benchmark uses its browser, token or ports, so they
// check that first.
constexpr std::string_view static_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>static</title></head><body>
<h1>A page that does not change</h1><p>Some text, a list and a table.</p>
<ul><li>one</li><li>two</li><li>three</li></ul>
<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>
</body></html>)";

// Changes on every animation frame in two ways, a CSS rotation and 40 canvas rectangles per draw,
// so the preview has new content to capture throughout the window.
constexpr std::string_view animated_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>animated</title>
<style>#box{width:200px;height:200px;background:linear-gradient(90deg,red,blue);animation:spin 2s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}</style></head><body>
<div id="box"></div><canvas id="c" width="600" height="300"></canvas>
<script>
const c = document.getElementById('c').getContext('2d');
function draw(t) {
  for (let i = 0; i < 40; i++) {
    c.fillStyle = `hsl(${(t / 10 + i * 9) % 360},80%,50%)`;
    c.fillRect((i * 37 + t / 5) % 600, (i * 53) % 300, 30, 30);
  }
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
</script></body></html>)";

// CPU seconds (user + system) from a /proc/<pid>/stat line; with `children`, those of reaped
// children too.
double cpu_seconds(int pid, bool children) {
  // A process that has ended has no stat file; it then counts as 0 instead of failing the
  // measurement.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last closing one. Skipping two characters passes it and the space after
  // it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14)
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  // The kernel counts in clock ticks: with 100 ticks per second, 150 user and 100 system ticks
  // give 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Gives -1 when the process is gone, which ends the climb in tree_cpu_seconds.
int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// CPU seconds of a process tree: the live processes under `root` and what the root reaped.
double tree_cpu_seconds(int root) {
  // The parent links are read once, up front, so each climb below works on the same picture of the
  // processes even while some of them start or end.
  std::map<int, int> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; the rest, such as "meminfo", would make
    // stoi throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    parents[std::stoi(name)] = parent_of(std::stoi(name));
  }
  // The root is counted with its reaped children, so the time of a helper that the root has reaped
  // between two readings is not lost from the difference.
  double total = cpu_seconds(root, true);
  for (const auto& [pid, _] : parents) {
    if (pid == root) continue;
    // Climbs from the process towards its ancestors until it meets the root. With 50 started by 40
    // and 40 by root 30, the climb from 50 visits 40, then 30, and adds the time of 50. It gives
    // up at process 1, at 0 or at a parent that is not in the map.
    for (int p = parents[pid]; p > 1; p = parents.contains(p) ? parents[p] : -1) {
      if (p == root) {
        total += cpu_seconds(pid, false);
        break;
      }
    }
  }
  return total;
}

struct Percentiles {
  double p50 = 0, p99 = 0, per_second = 0;
};
// Takes the samples by value because it sorts them. The list must hold at least one sample.
Percentiles percentiles(std::vector<double> samples, double seconds) {
  std::ranges::sort(samples);
  // Nearest-rank lookup without interpolation: of 800 sorted samples, p50 is the one at index 400
  // and p99 the one at index 792.
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  // The rate uses the wall time of the whole run, not the sum of the samples, so calls that
  // overlap between callers raise it.
  return {at(0.5), at(0.99), static_cast<double>(samples.size()) / seconds};
}

// Runs `call` from `callers` threads, `calls` times each; milliseconds per call.
Percentiles run_callers(int callers, int calls, const std::function<bool(int caller)>& call, std::string& error) {
  // Each caller appends to its own vector, so recording a sample needs no lock that would disturb
  // the timing.
  std::vector<std::vector<double>> per(static_cast<std::size_t>(callers));
  std::atomic<bool> failed{false};
  const auto begin = Clock::now();
  {
    // The inner block ends the threads' lifetime: jthread joins in its destructor, so the end time
    // and the samples are read after the last caller has finished.
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        // One failed call stops the other callers before their next call. The failed call's time
        // is still recorded, so the percentiles have a sample, and report drops the figures when
        // it sees the error.
        for (int i = 0; i < calls && !failed; ++i) {
          const auto start = Clock::now();
          if (!call(c)) failed = true;
          per[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) error = "a call failed";
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return percentiles(std::move(all), seconds);
}

// webhand as a tool server on its standard streams, after its handshake.
class Webhand {
 public:
  // The handshake is part of construction: initialize is answered first, then the notification
  // goes out, which has no id and gets no reply to wait for.
  Webhand() {
    process::SpawnOptions o;
    o.argv = {WEBHAND_BIN, "mcp"};
    o.stderr_mode = process::Stdio::null;
    child_ = std::move(*process::spawn(o));
    reader_ = std::make_unique<LineReader>(child_.stdout_fd());
    request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                           {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    (void)process::write_all(child_.stdin_fd(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  // Sends one message and blocks until its reply arrives. The id counter and the reader are not
  // locked, so one object serves one caller at a time.
  json request(const std::string& method, json params) {
    const json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    (void)process::write_all(child_.stdin_fd(), message.dump() + "\n");
    std::string line;
    while (reader_->read_line(line) == LineReader::Status::line) {
      // Text that is not JSON gives a discarded value instead of an exception, and lines without
      // the wanted id, such as notifications, are passed over. Ids start at 1, so the default of 0
      // for an absent id cannot match.
      auto reply = json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0) == id_) return reply;
    }
    // The stream ended before the reply came; eval reports the null value as a failed call.
    return nullptr;
  }
  bool eval(const std::string& js) {
    const auto reply = request("tools/call", {{"name", "browser_eval"}, {"arguments", {{"js", js}}}});
    // A tool can fail inside a successful JSON-RPC reply, which isError marks, so both levels are
    // checked.
    return reply.is_object() && reply.contains("result") && !reply["result"].value("isError", false);
  }

 private:
  // Declared before the reader, which works on this child's output descriptor, so the reader is
  // destroyed first.
  process::Child child_;
  std::unique_ptr<LineReader> reader_;
  int id_ = 0;
};

// One Chromium on a folder of its own, for the whole run.
struct Bench {
  // Declared first and so destroyed last: the folder with the pages and the profile outlives the
  // server and the browser control.
  TempDir dir;
  std::unique_ptr<PageServer> server;
  std::unique_ptr<BrowserControl> control;
  BrowserState state;
  RecordingEvents events;
  LaunchPlaces places;
  std::string token;
  // A constructor cannot return an error, so a failed launch leaves its text here and the
  // benchmarks skip with it.
  std::string failure;

  // The environment is set before the launch, so that the browser works in this run's own folders.
  Bench() {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("QV_DATA_ROOT", (dir / "data").c_str(), 1);  // webhand finds the token there
    write_text(dir / "pages" / "static.html", static_page);
    write_text(dir / "pages" / "animated.html", animated_page);
    server = std::make_unique<PageServer>(dir / "pages");
    places.app_data_dir = dir / "config" / "com.orvanta.desktop";
    places.data_root = dir / "data";
    std::filesystem::create_directories(*places.data_root);
    auto settings = test_settings();
    settings.bridge_port = 9300;
    control = std::make_unique<BrowserControl>(settings);
    if (auto launched = control->launch(state, places, events.sink()); !launched) {
      failure = "launch: " + launched.error();
      return;
    }
    // Read after the launch, since the data root starts out as an empty folder.
    token = read_text(dir / "data" / ".mcp-http-token");
  }
  ~Bench() {
    if (control) control->close(state);
  }
  bool open(std::string_view page) {
    if (!control->navigate(state, server->url(page))) return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // loaded and painting
    return true;
  }
  int browser_pid() { return static_cast<int>(state.pid.get().value_or(0)); }
};

// Built on first use, so a run that only lists the benchmarks starts no browser. It is destroyed
// at program exit, which closes the browser.
Bench& bench() {
  static Bench b;
  return b;
}

int bench_seconds() {
  const char* s = std::getenv("ORV_BENCH_SECONDS");
  // Text that is not a number becomes 0 in atoi and is raised to 1, so the window is never empty
  // and the rates never divide by zero.
  return s ? std::max(1, std::atoi(s)) : 60;
}

void preview(benchmark::State& st, std::string_view page) {
  auto& b = bench();
  if (!b.failure.empty()) return st.SkipWithError(b.failure.c_str());
  for (auto _ : st) {
    if (!b.open(page)) return st.SkipWithError("navigate failed");
    // Drops the frames that came while the page loaded, so the count covers the window alone.
    b.events.clear();
    // Without reaped children, so that Chromium's time is not charged to this process.
    const double self_before = cpu_seconds(::getpid(), false);
    const double browser_before = tree_cpu_seconds(b.browser_pid());
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(bench_seconds()));
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto frames = b.events.payloads("browser-frame");
    double bytes = 0;
    // Counts the event payload as the page gets it, which is JSON with the image in base64 and
    // therefore larger than the image itself.
    for (const auto& f : frames) bytes += static_cast<double>(f.size());
    // Scaled by the measured time, since a sleep may overrun: 61 frames in 61 seconds are 60 per
    // minute.
    st.counters["frames_per_min"] = static_cast<double>(frames.size()) * 60.0 / wall;
    st.counters["bytes_per_s"] = bytes / wall;
    // Percent of one core, so several busy threads can push it above 100.
    st.counters["app_cpu_pct"] = 100.0 * (cpu_seconds(::getpid(), false) - self_before) / wall;
    st.counters["chromium_cpu_pct"] = 100.0 * (tree_cpu_seconds(b.browser_pid()) - browser_before) / wall;
  }
}
void BM_PreviewStatic(benchmark::State& st) { preview(st, "static.html"); }
void BM_PreviewAnimated(benchmark::State& st) { preview(st, "animated.html"); }
// One iteration, because the sleep sets the length of the measurement and the library would
// otherwise choose a repeat count. The reported time also holds the page load; the counters do
// not.
BENCHMARK(BM_PreviewStatic)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PreviewAnimated)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Shared out among the callers, so the sample count stays the same: 800 calls for one caller, 100
// each for eight.
constexpr int total_calls = 800;

// A run with an error is marked as skipped and gets no counters, so partial figures are not
// mistaken for results.
void report(benchmark::State& st, const Percentiles& p, const std::string& error) {
  if (!error.empty()) return st.SkipWithError(error.c_str());
  st.counters["p50_ms"] = p.p50;
  st.counters["p99_ms"] = p.p99;
  st.counters["calls_per_s"] = p.per_second;
}

void BM_EvalCommandLayer(benchmark::State& st) {
  auto& b = bench();
  if (!b.failure.empty() || !b.open("static.html")) return st.SkipWithError("no browser");
  const int callers = static_cast<int>(st.range(0));
  for (auto _ : st) {
    std::string error;
    // The callers share one BrowserControl and thus one browser session. The script is trivial, so
    // the time is that of the trip and not of the evaluation.
    auto p = run_callers(callers, total_calls / callers, [&](int) { return b.control->evaluate("1 + 1").has_value(); }, error);
    report(st, p, error);
  }
}

void BM_EvalBridge(benchmark::State& st) {
  auto& b = bench();
  if (!b.failure.empty() || !b.open("static.html")) return st.SkipWithError("no browser");
  // The request goes to port 9300 whatever port the bridge really got, so with another port the
  // calls would reach some other program or none.
  if (b.control->bridge_port() != 9300) return st.SkipWithError("the bridge is not on 9300 (run in in_netns.sh)");
  const int callers = static_cast<int>(st.range(0));
  const std::string body = R"({"js":"1 + 1"})";
  // Built once, outside the timed calls. Content-Length is taken from the body, here 14 bytes, and
  // must follow it if the script changes.
  const std::string request = "POST /eval HTTP/1.1\r\nHost: 127.0.0.1:9300\r\nContent-Type: application/json\r\n"
                              "Authorization: Bearer " + b.token + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (auto _ : st) {
    std::string error;
    auto p = run_callers(callers, total_calls / callers, [&](int) {
      return raw_request(9300, request, false).find("\"ok\":true") != std::string::npos;
    }, error);
    report(st, p, error);
  }
}

void BM_EvalWebhand(benchmark::State& st) {
  auto& b = bench();
  if (!b.failure.empty() || !b.open("static.html")) return st.SkipWithError("no browser");
  if (b.control->bridge_port() != 9300) return st.SkipWithError("the bridge is not on 9300 (run in in_netns.sh)");
  const int callers = static_cast<int>(st.range(0));
  std::vector<std::unique_ptr<Webhand>> servers;
  // Processes are started and shaken hands with before the timed loop, so their start is not
  // measured. Each caller has its own, because a Webhand handles one request at a time.
  for (int c = 0; c < callers; ++c) servers.push_back(std::make_unique<Webhand>());
  for (auto _ : st) {
    std::string error;
    auto p = run_callers(callers, total_calls / callers, [&](int c) {
      return servers[static_cast<std::size_t>(c)]->eval("1 + 1");
    }, error);
    report(st, p, error);
  }
}

// The peer: the same calls over a DevTools connection of its own per caller (npm `ws`).
void BM_EvalDirectWs(benchmark::State& st) {
  auto& b = bench();
  if (!b.failure.empty() || !b.open("static.html")) return st.SkipWithError("no browser");
  const int callers = static_cast<int>(st.range(0));
  for (auto _ : st) {
    process::SpawnOptions o;
    // The script connects to the DevTools port of the shared browser, so it meets the same page as
    // the other routes.
    o.argv = {"node", ORV_SOURCE_DIR "/testing/browser/bench_ws_eval.mjs", std::to_string(*b.state.port.get()),
              std::to_string(callers), std::to_string(total_calls / callers)};
    o.env_set = {{"NODE_PATH", ORV_SOURCE_DIR "/testing/node_modules"}};
    o.stdin_mode = process::Stdio::null;
    auto child = process::spawn(o);
    if (!child) return st.SkipWithError(child.error().c_str());
    // The output is read to its end before the wait; the other way round, a child blocked on a
    // full pipe would never exit.
    auto out = process::read_all(child->stdout_fd());
    (void)child->wait();
    const auto line = json::parse(out ? *out : "", nullptr, false);
    // Output that is not a JSON object is shown in the skip message, as it is the best hint at
    // what went wrong in node.
    if (!line.is_object()) return st.SkipWithError(("node: " + (out ? *out : std::string())).c_str());
    // The figures are the script's own. The time the library reports for this benchmark also
    // includes the start of node.
    report(st, {line["p50_ms"], line["p99_ms"], line["calls_per_s"]}, "");
  }
}

// The argument is the number of callers, which the benchmarks read back with range(0).
BENCHMARK(BM_EvalCommandLayer)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvalBridge)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvalWebhand)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvalDirectWs)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv::browser::testing

// Supplies main, which reads the library's flags such as --benchmark_filter and runs the
// benchmarks registered above.
BENCHMARK_MAIN();
