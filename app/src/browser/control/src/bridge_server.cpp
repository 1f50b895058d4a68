// The bridge's listener and connections on the I/O thread: one request per connection, read with
// BridgeRequestReader, checked, served by the page operations, answered and closed.
#include "browser/bridge_protocol.hpp"
#include "browser/cdp_messages.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace orv::browser {
namespace {

using tcp = asio::ip::tcp;

// JSON has no way to write NaN or infinity, so these become null.
std::string number_or_null(double v) { return std::isfinite(v) ? json::format_number(v) : "null"; }

// The route's "data" as JSON text, or its failure text.
asio::awaitable<Result<std::string>> serve_route(BrowserControl::Impl& rt, BridgeRoute route, const std::string& body) {
  // Each call parses the body anew. A body that is not valid JSON therefore shows up as the first
  // required member missing.
  auto member = [&](std::string_view key) { return json_str_field(body, key); };
  auto missing = [](std::string_view key) { return fail(fmt::format("缺少 {}", key)); };
  switch (route) {
    case BridgeRoute::status:
      // Answers without asking the browser anything, so it tells only that the bridge itself is
      // up.
      co_return std::string(R"({"ok":true})");
    case BridgeRoute::eval: {
      auto js = member("js");
      if (!js) co_return missing("js");
      // The outcome is passed on as it is, and its success text becomes "data" unquoted.
      co_return co_await cdp_evaluate(rt, std::move(*js));
    }
    case BridgeRoute::type: {
      auto selector = member("selector");
      if (!selector) co_return missing("selector");
      // Both members are read before cdp_type starts, so a missing text leaves the page untouched.
      auto text = member("text");
      if (!text) co_return missing("text");
      auto typed = co_await cdp_type(rt, std::move(*selector), std::move(*text));
      if (!typed) co_return fail(std::move(typed).error());
      co_return std::string(R"({"typed":true})");
    }
    case BridgeRoute::click: {
      auto selector = member("selector");
      if (!selector) co_return missing("selector");
      auto at = co_await cdp_click(rt, std::move(*selector));
      if (!at) co_return fail(std::move(at).error());
      co_return fmt::format(R"({{"clicked":true,"x":{},"y":{}}})", number_or_null(at->x), number_or_null(at->y));
    }
    case BridgeRoute::navigate: {
      auto url = member("url");
      if (!url) co_return missing("url");
      auto address = check_bridge_address(*url);
      if (!address.url) co_return fail(std::move(address.refusal));
      // The browser gets the cleaned address, while the answer below repeats the text the caller
      // sent.
      auto done = co_await cdp_navigate(rt, std::move(*address.url));
      if (!done) co_return fail(std::move(done).error());
      std::string out = R"({"navigated":)";
      json::append_quoted(out, *url);
      co_return out + "}";
    }
    case BridgeRoute::screenshot: {
      auto shot = co_await cdp_screenshot(rt);
      if (!shot) co_return fail(std::move(shot).error());
      // The outer result tells whether the capture worked, the inner one whether it brought image
      // data; both must hold.
      if (!*shot) co_return fail("截图无 data");
      std::string out = R"({"data":)";
      json::append_quoted(out, **shot);
      co_return out + "}";
    }
  }
  co_return fail("not found");
}

// Takes the connection out of the open list when its task ends, however it ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<BridgeConnections> open, std::shared_ptr<BridgeConnection> connection)
      : open_(std::move(open)), connection_(std::move(connection)) {}
  // A copy would take the connection off the list a second time, or while it is still being
  // served.
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { open_->remove(connection_); }

 private:
  std::shared_ptr<BridgeConnections> open_;
  std::shared_ptr<BridgeConnection> connection_;
};

// Closes a connection whose request has not fully arrived; its task then ends unanswered.
void drop(BridgeConnection& connection) {
  boost::system::error_code ignored;
  // Ends the timer's wait, so that its handler lets go of its reference to the connection.
  connection.deadline.cancel();
  // Makes the pending read finish with an error; serve_connection then finds the socket closed and
  // returns.
  connection.socket.close(ignored);
}

asio::awaitable<void> serve_connection(BrowserControl::Impl& rt, std::shared_ptr<BridgeConnections> open,
                                       std::shared_ptr<BridgeConnection> connection) {
  // Declared first, so it is destroyed after the other locals on every way out.
  const ConnectionSlot slot(open, connection);
  tcp::socket& socket = connection->socket;
  // A peer that never finishes its request must not hold its connection for ever.
  connection->deadline.expires_after(rt.settings.bridge_request_time);
  // The handler's copy of the pointer keeps the connection alive while the timer runs. `reading`
  // is tested because a timer that has already expired cannot be recalled by cancel(): without the
  // test, a late handler could close the socket in the middle of the answer.
  connection->deadline.async_wait([connection](const boost::system::error_code& ec) {
    if (!ec && connection->reading) drop(*connection);
  });

  BridgeRequestReader reader;
  std::array<char, bridge_read_chunk> chunk{};
  std::string read_error;
  while (reader.state() == BridgeRequestReader::State::need_more) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // Comes before the look at `ec`, since a drop also shows up as a read error and would
    // otherwise lead to an answer on a closed socket.
    if (!socket.is_open()) co_return;  // dropped: out of time, or making room
    if (ec == asio::error::eof) {
      // The empty chunk tells the reader that the stream has ended, which fails the request with a
      // text for the unfinished head or body.
      reader.feed({});
    } else if (ec) {
      read_error = ec.message();
      break;
    } else {
      reader.feed(std::string_view(chunk.data(), n));
    }
  }
  // From here on neither make_room nor the deadline closes this connection, however long the page
  // operation takes.
  connection->reading = false;
  connection->deadline.cancel();

  BridgeResponse response;
  if (!read_error.empty() || reader.state() == BridgeRequestReader::State::failed) {
    response = {"400 Bad Request", "bad request: " + (read_error.empty() ? reader.error() : read_error)};
  } else {
    const BridgeRequest request = reader.request();
    std::string token;
    EmitEvent emit;
    {
      // ensure_bridge can replace both values, so they are copied together under the lock. The
      // lock ends with this block because a mutex must not stay held across the co_await below.
      std::lock_guard lock(rt.bridge_mutex);
      token = rt.bridge_token;
      emit = rt.bridge_emit;
    }
    const CheckedRequest checked = check_bridge_request(request.head, token);
    if (checked.refusal) {
      response = *checked.refusal;
    } else {
      auto outcome = co_await serve_route(rt, *checked.route, request.body);
      if (outcome) {
        response = {"200 OK", bridge_success(*outcome)};
      } else {
        if (emit) {
          emit(event_log, browser_log_payload("error", "工具调用失败：" + outcome.error(), std::nullopt, unix_millis_now()));
        }
        // A failed tool still answers 200, with "ok":false in the body; the 4xx statuses are kept
        // for requests that were refused or broken.
        response = {"200 OK", bridge_failure(outcome.error())};
      }
    }
  }
  const std::string text = bridge_response_text(response);
  // `text` lives in the coroutine's frame until the write ends. A write error comes back as a
  // value and is ignored, since the connection is closed next either way.
  co_await asio::async_write(socket, asio::buffer(text), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Makes room for one more connection: below the cap there is room; at the cap the oldest
// connection whose request has not fully arrived is closed. When every open connection is being
// served, waits (briefly, again and again) until one ends. False when the listener was closed.
asio::awaitable<bool> make_room(BrowserControl::Impl& rt, tcp::acceptor& acceptor, BridgeConnections& open) {
  // With a cap of 0 the loop condition would hold even for an empty list and the wait would never
  // end, so the cap is at least 1.
  const std::size_t cap = std::max<std::size_t>(1, rt.settings.bridge_max_connections);
  asio::steady_timer pause(acceptor.get_executor());
  while (open.size() >= cap) {
    // New connections are added at the back, so the first one still reading is the oldest.
    const auto idle = std::find_if(open.begin(), open.end(), [](const auto& c) { return c->reading; });
    if (idle != open.end()) {
      drop(**idle);
      // Taken out here because the dropped task leaves the list only when it next runs; until then
      // it would still count against the cap.
      open.erase(idle);
      break;
    }
    pause.expires_after(rt.settings.bridge_accept_pause);
    co_await pause.async_wait(use_tuple);
    // The listener may have been closed during the pause.
    if (!acceptor.is_open()) co_return false;
  }
  co_return true;
}

asio::awaitable<void> accept_loop(BrowserControl::Impl& rt, tcp::acceptor& acceptor) {
  const auto open = rt.bridge_connections;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // These two mean that the listener was stopped; other errors are taken as passing and
      // retried after a pause.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory: the waiting connection stays queued, and accepting again
      // at once would only spin.
      pause.expires_after(rt.settings.bridge_accept_pause);
      co_await pause.async_wait(use_tuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // No further connection is accepted while this waits, so later ones stay in the system's
    // queue.
    if (!co_await make_room(rt, acceptor, *open)) co_return;
    auto connection = std::make_shared<BridgeConnection>(std::move(socket));
    open->push_back(connection);
    // The list and the task share the connection, so erasing it from the list does not destroy it
    // under a running task.
    asio::co_spawn(acceptor.get_executor(), serve_connection(rt, open, std::move(connection)), asio::detached);
  }
}

// The acceptor is kept in `rt` only once it is listening. A failure is logged and leaves nothing
// behind, so the next ensure_bridge tries again.
asio::awaitable<void> bind_bridge(BrowserControl::Impl& rt) {
  if (rt.acceptor && rt.acceptor->is_open()) co_return;
  const std::uint16_t port = rt.settings.bridge_port;
  auto acceptor = std::make_unique<tcp::acceptor>(rt.io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if those before it worked, so `ec` keeps the first error. The option
  // allows binding again soon after a restart, while old connections still linger in the system.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(log_target, "[browser-cdp] MCP HTTP 桥监听 {} 失败：{}", port, ec.message());
    co_return;
  }
  // Asked of the socket because a configured port of 0 lets the system choose one.
  const std::uint16_t bound = acceptor->local_endpoint(ec).port();
  log::info(log_target, "[browser-cdp] MCP HTTP 桥已监听 127.0.0.1:{}（已启用 token 鉴权）", bound);
  {
    std::lock_guard lock(rt.bridge_mutex);
    rt.bridge_bound_port = bound;
  }
  // Stored before the loop starts, since the loop holds a reference to the acceptor.
  rt.acceptor = std::move(acceptor);
  asio::co_spawn(rt.io, accept_loop(rt, *rt.acceptor), asio::detached);
}

}  // namespace

// May be called repeatedly: the token and the event sink are replaced, while an open listener is
// kept and checks later requests against the new token. Both are set before binding, so the first
// request already finds them.
void ensure_bridge(BrowserControl::Impl& rt, std::string token, EmitEvent emit) {
  {
    std::lock_guard lock(rt.bridge_mutex);
    rt.bridge_token = std::move(token);
    rt.bridge_emit = std::move(emit);
  }
  rt.run(bind_bridge(rt));
}

}  // namespace orv::browser
