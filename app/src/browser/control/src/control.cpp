// BrowserControl: the I/O thread, the launch, the blocking faces of the page operations, status,
// close and the profile commands.
#include "browser/bridge_token.hpp"
#include "http/request.hpp"
#include "orv/data_root.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/platform.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace orv::browser {
namespace {

constexpr std::string_view text_no_browser =
    "未检测到 Chrome 或 Edge。请先安装 Chrome（推荐）或确认系统自带的 Edge 可用。";
constexpr std::string_view text_no_config_dir = "无法获取应用配置目录";
constexpr std::string_view text_start_timeout =
    "浏览器启动超时（CDP 端口 20 秒内未就绪）。可能是杀毒软件拦截，请重试或在设置里放行。";
constexpr std::string_view text_no_devtools =
    "浏览器已启动但无法连接 CDP（/json/version 无响应）。请确认 Chrome/Edge 版本 ≥ 100。";

// /json/version and /json/list are small; a browser that sends more is not one we can use.
constexpr std::uint64_t max_devtools_list_bytes = 8 * 1024 * 1024;

// A browser released without ending it is waited for in the background, so it never lingers as
// a zombie and its id is never taken for another process while we could still use it.
void hand_to_reaper(process::Child child) {
  if (!child.valid()) return;
  std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
}

// Picks a free port: bind 127.0.0.1:0, read the port, close.
Result<std::uint16_t> pick_free_port() {
  // Close-on-exec keeps this socket out of processes started meanwhile, and UniqueFd below closes
  // it on every return path, so the port is free again for the browser to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("分配 CDP 调试端口失败：{}", std::strerror(errno)));
  process::UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 makes the kernel choose a free port at bind; getsockname then reads the choice back, in
  // network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    return fail(fmt::format("分配 CDP 调试端口失败：{}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(fmt::format("读取 CDP 调试端口失败：{}", std::strerror(errno)));
  }
  return ntohs(addr.sin_port);
}

// GET http://127.0.0.1:<port><path> with a total time limit; the body, whatever the status.
Result<std::string> http_get(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit) {
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.limits.connect_timeout = limit;
  request.limits.total_timeout = limit;
  request.limits.max_body = max_devtools_list_bytes;
  // The address is loopback, so a configured proxy must not be used for it.
  request.no_proxy = true;
  auto done = http::perform(std::move(request));
  if (done.stage != http::Performed::Stage::done) return fail(done.failure.text);
  // A body cut at the limit is a failure, so callers do not parse half a JSON document.
  if (done.response.body_cut) return fail(fmt::format("answer over {} bytes", max_devtools_list_bytes));
  return std::move(done.response.body);
}

// The profile text as the browser's argument: the path with backslashes as forward slashes.
std::string profile_text(const std::filesystem::path& dir) {
  // launch gives this same text to end_stale_browsers and to --user-data-dir, so both name the
  // profile in identical form. Change them together.
  std::string text = dir.string();
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace

BrowserSettings settings_from_environment() {
  BrowserSettings s;
  if (const auto extra = platform::system_host().env("ORV_BROWSER_ARGS")) {
    // Splits on spaces, tabs and newlines, treating a run of them as one separator: " --a  --b "
    // gives --a and --b. Quotes have no special meaning, so one argument cannot contain a space.
    std::string_view rest = *extra;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\n");
      s.extra_browser_args.emplace_back(rest.substr(0, end));
      // The last word has no separator after it; the loop must end here, because removing npos
      // characters from the view would be undefined.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  return s;
}

BrowserControl::Impl::Impl(BrowserSettings s) : settings(std::move(s)) {
  // The work guard has to exist before the thread starts; with nothing to do, io.run() would
  // return at once and the thread would end.
  work.emplace(io.get_executor());
  thread = std::thread([this] { io.run(); });
}

BrowserControl::Impl::~Impl() {
  // Close what lives on the I/O thread there, then stop it.
  try {
    run([this]() -> asio::awaitable<void> {
      link_cell.reset();
      if (acceptor) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      }
      co_return;
    }());
  } catch (...) {
  }
  // The order matters: the guard is released and the loop stopped so that run() returns, then the
  // thread is joined. Only after that is the acceptor destroyed, when no handler can be running on
  // it.
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
  acceptor.reset();
}

BrowserControl::BrowserControl(BrowserSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
BrowserControl::~BrowserControl() = default;

std::optional<std::uint16_t> BrowserControl::bridge_port() const {
  std::lock_guard lock(impl_->bridge_mutex);
  return impl_->bridge_bound_port;
}

// Starts the browser, or re-attaches to a running one, and blocks the calling thread meanwhile.
// The launch results are written to state only after DevTools has answered, so an earlier failure
// stores none of them.
Result<nlohmann::ordered_json> BrowserControl::launch(BrowserState& state, const LaunchPlaces& places, EmitEvent emit) {
  Impl& rt = *impl_;
  // Launches run one at a time: a second caller waits here and then finds the first one's browser
  // alive instead of starting another on the same profile.
  std::lock_guard serial(rt.launch_mutex);
  const auto& s = rt.settings;

  // Re-attach while the browser of the last launch still runs.
  if (browser_child_alive(state)) {
    // Answers from the stored state. No new session starts and emit is not used, so events keep
    // going to the emitter of the earlier launch. The version is not stored, hence the empty text.
    nlohmann::ordered_json info;
    info["kind"] = kind_name(state.kind.get().value_or(BrowserKind::chrome));
    info["port"] = state.port.get().value_or(9222);
    info["debug_url"] = state.debug_url.get().value_or("");
    info["version"] = "";
    return info;
  }

  const auto found = find_browser(s.discovery);
  if (!found) return fail(std::string(text_no_browser));

  const std::optional<std::filesystem::path> profile =
      places.app_data_dir ? std::optional(cdp_profile_dir(*places.app_data_dir)) : std::nullopt;
  // Must come before the spawn: Chrome started on a profile that is already in use hands over to
  // the running instance and exits, and the new debugging port would then never open.
  if (profile) end_stale_browsers(profile_text(*profile), s.stale);

  auto port = pick_free_port();
  if (!port) return fail(std::move(port).error());
  if (!profile) return fail(std::string(text_no_config_dir));
  // create_directories also returns false when the directory already exists, so only false
  // together with an error code is a failure.
  if (std::error_code ec; !std::filesystem::create_directories(*profile, ec) && ec) {
    return fail(fmt::format("创建浏览器数据目录失败：{}", ec.message()));
  }

  process::SpawnOptions options;
  options.argv = {found->path.string(),
                  fmt::format("--remote-debugging-port={}", *port),
                  "--user-data-dir=" + profile_text(*profile),
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-features=DialMediaRouteProvider",
                  "--restore-last-session=false",
                  "--new-window"};
  options.argv.insert(options.argv.end(), s.extra_browser_args.begin(), s.extra_browser_args.end());
  options.stdin_mode = process::Stdio::inherit;
  // Output is discarded rather than piped; nobody reads it, and a full pipe would block the
  // browser.
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  options.own_process_group = true;
  auto child = process::spawn(options);
  if (!child) return fail(fmt::format("启动浏览器失败：{}（{}）", child.error(), found->path.string()));
  const std::uint32_t pid = child->pid();
  // The hook gets the process id before the port wait, so it also runs for a browser that never
  // becomes ready.
  if (s.after_browser_start) s.after_browser_start(pid);

  if (!net::wait_for_port(*port, s.port_wait)) {
    child->kill_tree();  // held unreaped: the id still names our browser
    return fail(std::string(text_start_timeout));
  }

  // The browser-level address and version.
  std::string debug_url;
  std::string version;
  {
    // No body, invalid JSON and a missing address all end in an empty ws, and so in the same
    // error.
    auto body = http_get(*port, "/json/version", s.http_timeout);
    auto parsed = body ? json::parse(*body) : Result<nlohmann::json>(fail("no body"));
    const auto ws = parsed ? json::get_string(*parsed, "webSocketDebuggerUrl") : std::nullopt;
    if (!ws) {
      hand_to_reaper(std::move(*child));  // left running; the next launch's stale step ends it
      return fail(std::string(text_no_devtools));
    }
    debug_url = *ws;
    version = json::get_string(*parsed, "Browser").value_or("");
  }

  // The page target, falling back to the browser-level address.
  std::string page_url = debug_url;
  // The page target may appear later than the port, so the list is polled. The deadline is checked
  // only before a try, so the last request can run past it. If no page turns up in time, page_url
  // keeps the browser-level address.
  const auto deadline = std::chrono::steady_clock::now() + s.page_target_window;
  while (std::chrono::steady_clock::now() < deadline) {
    auto body = http_get(*port, "/json/list", s.http_timeout);
    if (body) {
      if (auto list = json::parse(*body); list && list->is_array()) {
        // Takes the first target of type page and passes over others, such as workers. A page
        // without a debugger address is not accepted, and polling goes on.
        const auto page = std::find_if(list->begin(), list->end(), [](const nlohmann::json& t) {
          return t.is_object() && json::get_string(t, "type") == std::optional<std::string>("page");
        });
        if (page != list->end()) {
          if (auto address = json::get_string(*page, "webSocketDebuggerUrl")) {
            page_url = *address;
            break;
          }
        }
      }
    }
    std::this_thread::sleep_for(s.page_target_pause);
  }

  state.kind.set(found->kind);
  state.port.set(*port);
  state.debug_url.set(debug_url);
  state.pid.set(pid);
  // put returns the child that was held before, if any. It goes to the reaper, since nothing else
  // would wait for it any more.
  if (auto previous = state.child.put(std::move(*child))) hand_to_reaper(std::move(*previous));

  // A new session; the old link is dropped (its session ends once its calls have returned).
  rt.run([&rt, page_url, emit]() -> asio::awaitable<void> {
    // Runs on the I/O thread, where the link and the queue are used. The captures live in a
    // temporary closure that ends with this statement, so the coroutine relies on run blocking
    // until it has finished.
    auto queue = std::make_shared<CommandQueue>(rt.io.get_executor());
    rt.link_cell = std::make_shared<CdpLink>(queue);
    // This only spawns the session, so launch does not wait for the WebSocket. Commands queued
    // before it is connected stay in the queue; a failed connection is logged and closes them, and
    // launch does not report it.
    start_cdp_session(rt, page_url, queue, emit);
    co_return;
  }());

  ensure_bridge(rt, settle_bridge_token(places.data_root), emit);

  nlohmann::ordered_json info;
  info["kind"] = kind_name(found->kind);
  info["port"] = *port;
  info["debug_url"] = debug_url;
  info["version"] = version;
  return info;
}

Result<nlohmann::json> BrowserControl::cdp_call(std::string_view method, const nlohmann::json& params) {
  // The calling thread blocks until the coroutine has finished on the I/O thread. Called from the
  // I/O thread itself, it would wait for work that only that thread can do. The other page
  // operations follow the same pattern.
  auto reply = impl_->run(cdp_call_async(*impl_, std::string(method), json::to_text(params)));
  if (!reply) return fail(std::move(reply).error());
  return json::parse(*reply);
}

Result<nlohmann::json> BrowserControl::navigate(BrowserState& state, const std::string& url) {
  auto reply = impl_->run(cdp_navigate(*impl_, url));
  if (!reply) return fail(std::move(reply).error());
  // Stored only after a successful reply, and it is the address asked for: a redirect does not
  // show in status.
  state.current_url.set(url);
  return json::parse(*reply);
}

Result<nlohmann::ordered_json> BrowserControl::click(const std::string& selector) {
  auto at = impl_->run(cdp_click(*impl_, selector));
  if (!at) return fail(std::move(at).error());
  nlohmann::ordered_json out;
  out["clicked"] = true;
  out["x"] = at->x;
  out["y"] = at->y;
  return out;
}

Result<nlohmann::ordered_json> BrowserControl::type(const std::string& selector, const std::string& text) {
  auto typed = impl_->run(cdp_type(*impl_, selector, text));
  if (!typed) return fail(std::move(typed).error());
  nlohmann::ordered_json out;
  out["typed"] = true;
  return out;
}

Result<nlohmann::json> BrowserControl::evaluate(const std::string& js) {
  auto value = impl_->run(cdp_evaluate(*impl_, js));
  if (!value) return fail(std::move(value).error());
  return json::parse(*value);
}

Result<std::string> BrowserControl::screenshot() {
  auto shot = impl_->run(cdp_screenshot(*impl_));
  // Two levels of failure: the outer result says the call failed, while an empty optional inside
  // it means that the reply came without image data.
  if (!shot) return fail(std::move(shot).error());
  if (!*shot) return fail("截图无 data 字段");
  return std::move(**shot);
}

nlohmann::ordered_json BrowserControl::status(BrowserState& state) {
  nlohmann::ordered_json out;
  // Liveness is checked on every call, while kind, port and url are the values stored earlier. A
  // value that is not set is reported as null, not left out.
  out["running"] = browser_child_alive(state);
  const auto kind = state.kind.get();
  const auto port = state.port.get();
  const auto url = state.current_url.get();
  out["kind"] = kind ? nlohmann::ordered_json(kind_name(*kind)) : nlohmann::ordered_json(nullptr);
  out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  out["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
  return out;
}

void BrowserControl::close(BrowserState& state) {
  Impl& rt = *impl_;
  // Take the link out of the cell (every later call fails at once) and queue the stop message.
  rt.run([&rt]() -> asio::awaitable<void> {
    // The local link keeps the queue alive while this coroutine waits below. An empty cell means
    // there is no session to stop, so a repeated close passes straight through.
    auto link = std::exchange(rt.link_cell, nullptr);
    if (!link) co_return;
    CommandQueue& queue = *link->queue;
    // The session cancels the room timer after each command it takes and again when it ends, which
    // wakes this wait; the loop then checks both conditions afresh, so a session that ends cannot
    // leave close waiting.
    while (!queue.receiver_gone && queue.items.size() >= CommandQueue::capacity) {
      co_await queue.room.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The session may have ended during the wait. Otherwise the stop goes in behind the commands
    // already queued, and the session takes those first. This does not wait for the session to
    // finish.
    if (!queue.receiver_gone) {
      queue.items.emplace_back(CdpStop{});
      queue.notify_session();
    }
  }());
  (void)state.pid.take();
  // End the tree through the held, unreaped child: its id cannot name another process. Once the
  // browser was seen ended, its old id is used for nothing.
  state.child.with([](std::optional<process::Child>& child) {
    if (child) child->kill_tree();
    child.reset();
  });
  state.kind.set(std::nullopt);
  state.port.set(std::nullopt);
  state.debug_url.set(std::nullopt);
  state.current_url.set(std::nullopt);
}

Result<> BrowserControl::clear_data(BrowserState& state, const std::optional<std::filesystem::path>& app_data_dir) {
  if (browser_child_alive(state)) {
    close(state);
    // The pause gives the closed browser time to let go of its profile before the files are
    // removed.
    std::this_thread::sleep_for(impl_->settings.clear_pause);
  }
  if (!app_data_dir) return fail(std::string(text_no_config_dir));
  const auto dir = cdp_profile_dir(*app_data_dir);
  // Looks at the entry itself without following it, so a profile path that is a dangling link is
  // still found and removed.
  std::error_code ec;
  (void)std::filesystem::symlink_status(dir, ec);
  if (ec) return {};  // nothing there
  // remove_all deletes links themselves, never what they point at.
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail(fmt::format("清除浏览器数据失败：{}", ec.message()));
  return {};
}

std::uint64_t profile_size_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  // An explicit stack replaces recursion, so deep folders cost no call depth. Links are skipped,
  // which rules out cycles and keeps files outside the profile from being counted.
  std::vector<std::filesystem::path> stack{dir};
  while (!stack.empty()) {
    const auto folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // An error ends only the current folder, and the folders still on the stack are visited. What
    // cannot be read adds nothing, so the total may be too low but the function does not fail.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec || std::filesystem::is_symlink(status)) continue;
      if (std::filesystem::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

double size_in_mb(std::uint64_t bytes) {
  // Decimal megabytes to one place, with halves rounded up: 1,250,000 bytes is 1.25, times ten
  // 12.5, rounded to 13, giving 1.3. Anything under 50,000 bytes shows as 0.
  return std::round(static_cast<double>(bytes) / 1'000'000.0 * 10.0) / 10.0;
}

Result<nlohmann::ordered_json> BrowserControl::data_info(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return fail(std::string(text_no_config_dir));
  const auto dir = cdp_profile_dir(*app_data_dir);
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  const bool exists = !ec;
  const std::uint64_t size = exists ? profile_size_bytes(dir) : 0;
  nlohmann::ordered_json out;
  out["dir"] = data_root::path_text(dir);
  out["exists"] = exists;
  // The test uses the exact byte count, not the rounded size: 1,000,000 bytes gives false and
  // 1,000,001 gives true, though both show as 1.0 MB.
  out["persistent"] = exists && size > 1'000'000;
  out["size_mb"] = size_in_mb(size);
  return out;
}

}  // namespace orv::browser
