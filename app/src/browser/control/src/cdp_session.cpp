// The DevTools session: one WebSocket to the page, the command loop with its preview timer, and
// the reader that hands replies to their callers and turns events into page events. The only
// file that speaks WebSocket.
#include "browser/cdp_messages.hpp"
#include "browser/session_schedule.hpp"
#include "orv/log.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <random>

namespace orv::browser {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;

// A frame of a large page in base64 is several megabytes; allow far more.
constexpr std::size_t max_message_bytes = 256u << 20;

struct Address {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Address> parse_ws_address(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  Address a;
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = authority;
    a.port = "80";
  } else {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return std::nullopt;
  return a;
}

// Shared by the session and its reader.
struct SessionShared {
  explicit SessionShared(Socket s) : ws(std::move(s)) {}
  Socket ws;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiters;
  bool reader_done = false;
};

asio::awaitable<void> read_loop(std::shared_ptr<SessionShared> shared, std::shared_ptr<CommandQueue> queue,
                                EmitEvent emit) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await shared->ws.async_read(buffer, use_tuple);
    if (ec) break;  // end of stream, a Close frame, or an error after which nothing more comes
    if (shared->ws.got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      log::trace(log_target, "[browser-cdp] ← {}", text.substr(0, 300));
      auto inbound = interpret_cdp_message(text, unix_millis_now());
      if (auto* reply = std::get_if<CdpReply>(&inbound)) {
        if (const auto it = shared->waiters.find(reply->id); it != shared->waiters.end()) {
          auto slot = std::move(it->second);
          shared->waiters.erase(it);
          slot->deliver(std::move(reply->outcome));
        }
      } else if (auto* event = std::get_if<PageEvent>(&inbound)) {
        if (emit) emit(event->name, std::move(event->payload));
      }
    }
    buffer.consume(buffer.size());
  }
  shared->reader_done = true;
  queue->notify_session();
}

asio::awaitable<void> run_session(std::string address, std::shared_ptr<CommandQueue> queue, EmitEvent emit,
                                  std::chrono::milliseconds preview_period, std::chrono::milliseconds call_limit) {
  auto ex = co_await asio::this_coro::executor;
  // However the session ends, its callers learn it: those waiting for a reply and those queued
  // get "no reply", later callers "the session has ended".
  struct EndGuard {
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<SessionShared> shared;
    ~EndGuard() { finish(); }
    void finish() {
      queue->receiver_gone = true;
      if (shared) {
        for (auto& [id, slot] : shared->waiters) slot->close();
        shared->waiters.clear();
      }
      for (auto& item : queue->items) {
        if (auto* call = std::get_if<CdpCall>(&item)) call->reply->close();
      }
      queue->items.clear();
      queue->room.cancel();
    }
  } guard{queue, nullptr};

  auto connect = [&]() -> asio::awaitable<std::pair<beast::error_code, std::shared_ptr<SessionShared>>> {
    const auto parsed = parse_ws_address(address);
    if (!parsed) co_return std::pair{beast::error_code(asio::error::invalid_argument), nullptr};
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(parsed->host, parsed->port, use_tuple);
    if (rec) co_return std::pair{rec, nullptr};
    auto shared = std::make_shared<SessionShared>(Socket(ex));
    auto& ws = shared->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
    if (cec) co_return std::pair{cec, nullptr};
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A plain handshake: no Origin, no User-Agent.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws.read_message_max(max_message_bytes);
    ws.auto_fragment(false);
    ws.text(true);
    auto [hec] = co_await ws.async_handshake(parsed->host + ":" + parsed->port, parsed->target, use_tuple);
    if (hec) co_return std::pair{hec, nullptr};
    co_return std::pair{beast::error_code{}, shared};
  };
  auto [ec, shared] = co_await connect();
  if (ec || !shared) {
    log::error(log_target, "[browser-cdp] 连接 CDP ws 失败：{}", ec.message());
    co_return;
  }
  guard.shared = shared;
  log::info(log_target, "[browser-cdp] CDP ws 已连接：{}", address);
  auto& ws = shared->ws;

  // The enable replies are awaited before any command goes out: a page that is still starting
  // answers Page.enable late, and a navigation sent meanwhile would commit unseen (no event).
  std::vector<std::shared_ptr<ReplySlot>> enabled;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    static constexpr std::string_view enables[] = {"Page.enable", "Log.enable", "Runtime.enable"};
    auto slot = std::make_shared<ReplySlot>(ex);
    slot->timer.expires_after(call_limit);
    shared->waiters[id] = slot;
    enabled.push_back(slot);
    const std::string text = cdp_request_text(id, enables[id - 1], "{}");
    auto [wec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (wec) co_return;
  }
  asio::co_spawn(ex, read_loop(shared, queue, emit), asio::detached);
  for (const auto& slot : enabled) {
    if (!slot->outcome && !slot->closed) co_await slot->timer.async_wait(use_tuple);
  }

  std::uint64_t command_id = 4;
  std::uint64_t preview_id = first_preview_id;
  SessionSchedule schedule(std::chrono::steady_clock::now(), preview_period);
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    if (shared->reader_done) break;
    const bool command_ready = !queue->items.empty() || queue->senders_gone;
    const auto step = schedule.next(std::chrono::steady_clock::now(), command_ready, (coin() & 1) != 0);
    if (step.kind == SessionSchedule::Step::Kind::wait) {
      queue->wake.expires_at(step.wake_at);
      co_await queue->wake.async_wait(use_tuple);
      continue;
    }
    std::string text;
    if (step.kind == SessionSchedule::Step::Kind::command) {
      if (queue->items.empty()) break;  // no sender is left
      CdpCommand item = std::move(queue->items.front());
      queue->items.pop_front();
      queue->room.cancel();
      auto* call = std::get_if<CdpCall>(&item);
      if (call == nullptr) break;  // the stop message
      const std::uint64_t id = command_id;
      command_id = next_command_id(command_id);
      // The waiter is in the table before the request can reach the browser.
      shared->waiters[id] = call->reply;
      text = cdp_request_text(id, call->method, call->params_json);
    } else {
      text = cdp_request_text(preview_id, "Page.captureScreenshot", R"({"format":"png"})");
      preview_id = next_preview_id(preview_id);
    }
    auto [wec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (wec) break;
  }
  guard.finish();
  if (!shared->reader_done) {
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  log::info(log_target, "[browser-cdp] CDP 后台任务退出");
}

}  // namespace

void start_cdp_session(BrowserControl::Impl& rt, std::string address, std::shared_ptr<CommandQueue> queue,
                       EmitEvent emit) {
  asio::co_spawn(rt.io, run_session(std::move(address), std::move(queue), std::move(emit), rt.settings.preview_period,
                                         rt.settings.call_limit),
                 asio::detached);
}

}  // namespace orv::browser
