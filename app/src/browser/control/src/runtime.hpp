#pragma once
// Inside browser control: the I/O thread, the DevTools link and its command queue, and the
// coroutines that run on that thread. Everything here is touched on the I/O thread only, except
// what is marked otherwise; that single thread is what orders the session, its callers and the
// bridge without further locks.

#include "browser/browser_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace orv::browser {

namespace asio = boost::asio;

inline constexpr std::string_view log_target = "app_lib::browser_cdp";
// The completion token of the I/O thread's coroutines: errors come back as values.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One caller's reply: filled by the reader, or closed unanswered when the session ends. The
// caller sleeps on `timer` (its deadline) until one of these cancels it.
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<Result<std::string>> outcome;
  bool closed = false;
  void deliver(Result<std::string> r) {
    if (outcome || closed) return;
    outcome = std::move(r);
    timer.cancel();
  }
  void close() {
    if (outcome || closed) return;
    closed = true;
    timer.cancel();
  }
};

struct CdpCall {
  std::string method;
  std::string params_json;
  std::shared_ptr<ReplySlot> reply;
};
struct CdpStop {};
using CdpCommand = std::variant<CdpCall, CdpStop>;

// The session's command channel: room for 64 commands; senders wait for room on `room`, the
// session waits for work (or its next preview tick) on `wake`.
struct CommandQueue {
  static constexpr std::size_t capacity = 64;
  explicit CommandQueue(const asio::any_io_executor& ex) : wake(ex), room(ex) {
    room.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<CdpCommand> items;
  bool receiver_gone = false;  // the session has ended
  bool senders_gone = false;   // no link to it is left anywhere
  asio::steady_timer wake;
  asio::steady_timer room;
  void notify_session() { wake.cancel(); }
};

// A sending end of a session's queue. Calls in progress hold copies; when the last one goes, the
// session learns that no sender is left.
struct CdpLink {
  explicit CdpLink(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  ~CdpLink() {
    queue->senders_gone = true;
    queue->notify_session();
  }
  std::shared_ptr<CommandQueue> queue;
};

// One open bridge connection. `reading` holds until its whole request has arrived; until then it
// may be closed by its time limit or to make room for a newer connection.
struct BridgeConnection {
  explicit BridgeConnection(asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool reading = true;
};

// The bridge's open connections, oldest first. Each connection's task removes itself when it
// ends; the listener admits no more than the settings allow.
using BridgeConnections = std::list<std::shared_ptr<BridgeConnection>>;

struct BrowserControl::Impl {
  explicit Impl(BrowserSettings s);
  ~Impl();

  // Runs a coroutine on the I/O thread and waits for its result (never call on that thread).
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io, std::move(work), asio::use_future).get();
  }

  BrowserSettings settings;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::shared_ptr<CdpLink> link_cell;  // I/O thread only
  std::mutex launch_mutex;             // serialises launches

  // The bridge. Token and event sink are set by launches (any thread) under bridge_mutex.
  mutable std::mutex bridge_mutex;
  std::string bridge_token;
  EmitEvent bridge_emit;
  std::optional<std::uint16_t> bridge_bound_port;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // I/O thread only
  // I/O thread only; shared with the connection tasks, which may outlive this object's members
  // while the I/O context is torn down.
  std::shared_ptr<BridgeConnections> bridge_connections = std::make_shared<BridgeConnections>();
};

// The DevTools call: the reply's result as JSON text, or a failure text.
asio::awaitable<Result<std::string>> cdp_call_async(BrowserControl::Impl& rt, std::string method,
                                                    std::string params_json);

// Page operations.
struct Point {
  double x = 0;
  double y = 0;
};
asio::awaitable<Result<Point>> cdp_element_center(BrowserControl::Impl& rt, std::string selector);
asio::awaitable<Result<Point>> cdp_click(BrowserControl::Impl& rt, std::string selector);
asio::awaitable<Result<>> cdp_type(BrowserControl::Impl& rt, std::string selector, std::string text);
asio::awaitable<Result<std::string>> cdp_evaluate(BrowserControl::Impl& rt, std::string js);  // JSON text
asio::awaitable<Result<std::optional<std::string>>> cdp_screenshot(BrowserControl::Impl& rt);
asio::awaitable<Result<std::string>> cdp_navigate(BrowserControl::Impl& rt, std::string url);  // JSON text

// Starts the session on the I/O thread for the queue's receiving end (the one file that speaks
// WebSocket).
void start_cdp_session(BrowserControl::Impl& rt, std::string address, std::shared_ptr<CommandQueue> queue,
                       EmitEvent emit);

// Makes sure the bridge listens (binding it when it does not) and hands it the token and the
// event sink of this launch. Any thread but the I/O thread.
void ensure_bridge(BrowserControl::Impl& rt, std::string token, EmitEvent emit);

}  // namespace orv::browser
