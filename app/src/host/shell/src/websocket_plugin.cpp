/*
 * Gives the page WebSocket connections through a connect and a send command. Connecting checks the
 * URL, opens the page's channel and starts a coroutine on one I/O thread, which resolves,
 * connects, upgrades and answers with an id. A read loop then turns frames into JSON messages on
 * the channel, while sending finds the link by id and posts into its write queue. Link state is
 * touched on the I/O thread alone and needs no lock; the id table is also read by the send
 * command, so it has a mutex.
 */
#include "websocket_plugin.hpp"

#include "host/page_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace orv::host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each step can turn a failure into an answer or leave its loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 64 MiB for one incoming message; a larger one makes the read fail, which ends the connection's
// read loop.
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;

// What connecting needs from a URL: the port as text, as the resolver takes it, and the target as
// path plus query.
struct Address {
  bool secure = false;
  std::string host, port, target;
};

Result<Address> parse_address(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail(std::string("out of memory"));
  Address out;
  // Returns an empty string for a part the URL lacks. Flags of 0 mean that curl does not fill in a
  // default port, so an absent port shows up as empty below.
  auto part = [&](CURLUPart p) -> std::string {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  // The flag lets curl parse schemes it has no support for itself; the scheme is checked right
  // after.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    const auto scheme = part(CURLUPART_SCHEME);
    out.secure = scheme == "wss";
    ok = scheme == "ws" || scheme == "wss";
    out.host = part(CURLUPART_HOST);
    out.port = part(CURLUPART_PORT);
    if (out.port.empty()) out.port = out.secure ? "443" : "80";
    out.target = part(CURLUPART_PATH);
    if (out.target.empty()) out.target = "/";
    // Path "/feed" with query "x=1" gives the target "/feed?x=1".
    if (const auto q = part(CURLUPART_QUERY); !q.empty()) out.target += "?" + q;
    // The resolver takes an IPv6 address without its brackets: "[::1]" becomes "::1".
    if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  }
  curl_url_cleanup(u);
  if (!ok || out.host.empty()) return fail(fmt::format("not a WebSocket URL: {}", url));
  return out;
}

// A message waiting to be written. The code counts for a close alone, where data is the reason;
// 1000 is the normal closure.
struct Outgoing {
  enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
  std::string data;
  std::uint16_t code = 1000;
};

JsonValue bytes_json(std::string_view data) {
  JsonValue out = JsonValue::array();
  // Going through unsigned char makes the byte 0xFF the number 255 instead of -1.
  for (unsigned char c : data) out.push_back(c);
  return out;
}

// Hides the stream type, so plain and TLS links can share one table.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send(Outgoing message) = 0;
};

// One socket: a read loop that forwards to the page's channel and a write queue, both on the
// plugin's one I/O thread.
template <class Stream>
class Link final : public Connection, public std::enable_shared_from_this<Link<Stream>> {
 public:
  Link(Stream stream, std::shared_ptr<Channel> channel) : ws_(std::move(stream)), channel_(std::move(channel)) {}

  Stream& ws() { return ws_; }

  // Needs a shared_ptr to exist already, so it cannot run in the constructor. The coroutine holds
  // that pointer and keeps the link alive until reading ends.
  void start() { asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), asio::detached); }

  void send(Outgoing message) override {
    // May be called from another thread: the queue is touched after the post, on the I/O thread.
    // The captured pointer keeps the link alive until then.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message)]() mutable {
      self->outbox_.push_back(std::move(m));
      // One write loop at a time, since Beast allows no second write while one is pending. A
      // message that arrives during a write is picked up by the running loop.
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->ws_.get_executor(), write_loop(self), asio::detached);
      }
    });
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<Link> self) {
    beast::flat_buffer buffer;
    // The stream stores this callback and is itself part of the link, so a strong pointer here
    // would be a cycle that never frees the link. Close frames are skipped because the end of the
    // read loop reports them.
    self->ws_.control_callback([weak = std::weak_ptr<Link>(self)](websocket::frame_type kind, beast::string_view payload) {
      auto s = weak.lock();
      if (!s || kind == websocket::frame_type::close) return;
      s->forward({{"type", kind == websocket::frame_type::ping ? "Ping" : "Pong"}, {"data", bytes_json(payload)}});
    });
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
      if (ec) break;
      const std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Beast has checked a text message as UTF-8, which a JSON string needs. Binary data may hold
      // any bytes, so it travels as an array of numbers.
      if (self->ws_.got_text()) self->forward({{"type", "Text"}, {"data", data}});
      else self->forward({{"type", "Binary"}, {"data", bytes_json(data)}});
    }
    // The page gets one Close message however reading ended: with code and reason if the peer's
    // close frame carried a code, otherwise with null data, as after a broken connection.
    const auto& reason = self->ws_.reason();
    if (reason.code != websocket::close_code::none) {
      self->forward({{"type", "Close"}, {"data", {{"code", static_cast<int>(reason.code)}, {"reason", std::string(reason.reason.c_str())}}}});
    } else {
      self->forward({{"type", "Close"}, {"data", nullptr}});
    }
    // Stops the write loop at its next check; messages still queued are dropped.
    self->closed_ = true;
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Link> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      // The message moves into the coroutine's frame, so its buffer stays valid while the write is
      // pending and the queue can grow meanwhile.
      Outgoing m = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      beast::error_code ec;
      switch (m.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          self->ws_.text(m.kind == Outgoing::Kind::text);
          auto [wec, n] = co_await self->ws_.async_write(asio::buffer(m.data), use_tuple);
          ec = wec;
          break;
        }
        case Outgoing::Kind::ping: {
          // A control frame carries at most 125 bytes of payload, so longer data is cut.
          auto [wec] = co_await self->ws_.async_ping(websocket::ping_data(m.data.substr(0, 125)), use_tuple);
          ec = wec;
          break;
        }
        case Outgoing::Kind::pong: {
          auto [wec] = co_await self->ws_.async_pong(websocket::ping_data(m.data.substr(0, 125)), use_tuple);
          ec = wec;
          break;
        }
        case Outgoing::Kind::close: {
          // The two-byte close code shares the 125 bytes, which leaves 123 for the reason.
          auto [wec] = co_await self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(m.code), m.data.substr(0, 123)), use_tuple);
          ec = wec;
          break;
        }
      }
      if (ec) break;
    }
    // Nothing is awaited between leaving the loop and clearing the flag, so no posted message can
    // slip in between and be left without a writer.
    self->outbox_.clear();
    self->writing_ = false;
  }

  void forward(const JsonValue& message) { (void)channel_->send(message.dump()); }

  Stream ws_;
  std::shared_ptr<Channel> channel_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The plugin's I/O thread and its connections.
class Sockets {
 public:
  // The work guard keeps run() from returning while no connection exists. The TLS settings are
  // complete before the thread starts.
  Sockets() : work_(asio::make_work_guard(ioc_)), tls_(ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The thread must be joined before the members go, since its coroutines use them. Stopping
  // abandons pending operations instead of waiting for them.
  ~Sockets() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // Connects and answers through `done` (the id, or the failure) on the I/O thread.
  void connect(Address address, std::shared_ptr<Channel> channel, std::function<void(Result<std::uint64_t>)> done) {
    asio::co_spawn(ioc_, open(std::move(address), std::move(channel), std::move(done)), asio::detached);
  }

  // Returns null for an unknown id and for a link that is already gone. The strong pointer keeps a
  // found link alive while the caller uses it.
  std::shared_ptr<Connection> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second.lock();
  }

 private:
  template <class Stream>
  static void prepare(Stream& ws) {
    // These options must be set before the handshake; the suggested ones bring a handshake timeout
    // of their own.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(max_message_bytes);
  }

  std::uint64_t keep(const std::shared_ptr<Connection>& link) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused. Each new connection also sweeps out the entries of links
    // that have gone, so the table does not grow with every connection ever made.
    const auto id = ++last_;
    links_[id] = link;
    for (auto it = links_.begin(); it != links_.end();) it = it->second.expired() ? links_.erase(it) : std::next(it);
    return id;
  }

  // Each failure calls `done` once and returns; success hands it on to the upgrade. The parameters
  // are taken by value because they must live in the coroutine's frame across the awaits.
  asio::awaitable<void> open(Address a, std::shared_ptr<Channel> channel, std::function<void(Result<std::uint64_t>)> done) {
    tcp::resolver resolver(ioc_);
    auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, use_tuple);
    if (rec) {
      done(fail(fmt::format("WebSocket connection failed: {}", rec.message())));
      co_return;
    }
    const auto host_header = a.host + ":" + a.port;
    if (!a.secure) {
      PlainStream ws(ioc_);
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
      auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
      if (cec) {
        done(fail(fmt::format("WebSocket connection failed: {}", cec.message())));
        co_return;
      }
      co_await upgrade(std::move(ws), host_header, a.target, std::move(channel), std::move(done));
      co_return;
    }
    TlsStream ws(ioc_, tls_);
    // Sends the host name in the TLS handshake, so a server with several names can pick the right
    // certificate. It has to be set before the handshake.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), a.host.c_str())) {
      done(fail(std::string("WebSocket connection failed: cannot set the TLS server name")));
      co_return;
    }
    // Verifying the chain alone would accept a valid certificate of another host; this also
    // compares the name.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(a.host));
    // One deadline of 30 seconds covers both the connect and the TLS handshake, as it is not
    // renewed between them.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
    if (cec) {
      done(fail(fmt::format("WebSocket connection failed: {}", cec.message())));
      co_return;
    }
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (tec) {
      done(fail(fmt::format("WebSocket TLS handshake failed: {}", tec.message())));
      co_return;
    }
    co_await upgrade(std::move(ws), host_header, a.target, std::move(channel), std::move(done));
  }

  // The WebSocket handshake over a connected stream; the connection is kept under a new id.
  template <class Stream>
  asio::awaitable<void> upgrade(Stream ws, std::string host_header, std::string target, std::shared_ptr<Channel> channel,
                                std::function<void(Result<std::uint64_t>)> done) {
    // The stream's own deadline must be off before the WebSocket timeouts take over, or it would
    // later cut an open connection.
    beast::get_lowest_layer(ws).expires_never();
    prepare(ws);
    auto [hec] = co_await ws.async_handshake(host_header, target, use_tuple);
    if (hec) {
      done(fail(fmt::format("WebSocket handshake failed: {}", hec.message())));
      co_return;
    }
    auto link = std::make_shared<Link<Stream>>(std::move(ws), std::move(channel));
    // From here the read loop owns the link; the table gets a weak reference, and the id is
    // answered after the entry exists.
    link->start();
    done(keep(link));
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context tls_;
  std::thread thread_;
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  // Held by their own loops while open; the table only finds them.
  std::map<std::uint64_t, std::weak_ptr<Connection>> links_;
};

Result<Outgoing> read_message(const JsonValue& m) {
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return fail(std::string("invalid WebSocket message"));
  const auto type = m["type"].get<std::string>();
  const JsonValue data = m.contains("data") ? m["data"] : JsonValue(nullptr);
  Outgoing out;
  // Accepts null as empty, a string as it is, or an array of integers from 0 to 255: [72, 105]
  // becomes "Hi", while 256 or -1 is refused.
  auto bytes = [&](const JsonValue& v) -> Result<std::string> {
    if (v.is_null()) return std::string();
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_array()) return fail(std::string("invalid WebSocket message data"));
    std::string s;
    for (const auto& b : v) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
        return fail(std::string("invalid WebSocket message data"));
      }
      s.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return s;
  };
  if (type == "Text") {
    if (!data.is_string()) return fail(std::string("invalid WebSocket message data"));
    out.kind = Outgoing::Kind::text;
    out.data = data.get<std::string>();
  } else if (type == "Binary" || type == "Ping" || type == "Pong") {
    auto b = bytes(data);
    if (!b) return fail(std::move(b).error());
    out.kind = type == "Binary" ? Outgoing::Kind::binary : type == "Ping" ? Outgoing::Kind::ping : Outgoing::Kind::pong;
    out.data = std::move(*b);
  } else if (type == "Close") {
    // Missing data, or a code that is not an integer, leaves 1000 and an empty reason. An integer
    // code outside 1000 to 4999 is refused.
    out.kind = Outgoing::Kind::close;
    if (data.is_object()) {
      if (data.contains("code") && data["code"].is_number_integer()) {
        const auto code = data["code"].get<std::int64_t>();
        if (code < 1000 || code > 4999) return fail(fmt::format("invalid WebSocket close code: {}", code));
        out.code = static_cast<std::uint16_t>(code);
      }
      if (data.contains("reason") && data["reason"].is_string()) out.data = data["reason"].get<std::string>();
    }
  } else {
    return fail(fmt::format("unknown WebSocket message type: {}", type));
  }
  return out;
}

}  // namespace

// Both commands share one set of connections through a shared pointer. The capability is captured
// by reference, so it must outlive the connect command.
void register_websocket_plugin(CommandTable& table, const Capability& capability) {
  auto sockets = std::make_shared<Sockets>();
  CommandSpec connect{"plugin:websocket|connect", Runs::now, {}};
  connect.deferred = [sockets, &capability](CommandContext& ctx, std::shared_ptr<Responder> responder) {
    auto url = ctx.args().text("url");
    if (!url) return responder->answer(fail(std::move(url).error()));
    // The allow list is consulted before the URL is parsed or a channel opened, so a refused URL
    // causes no network traffic.
    if (auto allowed = check_url(capability, UrlList::websocket, *url); !allowed) {
      return responder->answer(fail(std::move(allowed).error()));
    }
    auto address = parse_address(*url);
    if (!address) return responder->answer(fail(std::move(address).error()));
    auto ref = ctx.args().channel("onMessage");
    if (!ref) return responder->answer(fail(std::move(ref).error()));
    auto opener = ctx.state<ChannelOpener>("app");
    if (!opener) return responder->answer(fail(std::move(opener).error()));
    auto channel = (*opener)->open(*ref);
    if (!channel) return responder->answer(fail(std::string("channel not available")));
    // The responder is captured to keep it until the outcome is known. This answer comes from the
    // I/O thread, the refusals above from the calling one.
    sockets->connect(std::move(*address), std::move(channel), [responder](Result<std::uint64_t> id) {
      if (!id) return responder->answer(fail(std::move(id).error()));
      responder->answer(JsonValue(*id));
    });
  };
  table.add(std::move(connect));

  table.add({"plugin:websocket|send", Runs::now, [sockets](CommandContext& ctx) -> Reply {
               auto id = ctx.args().value("id");
               if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
                 return fail(std::string("invalid args `id` for command `send`"));
               }
               auto m = ctx.args().value("message");
               if (!m) return fail(std::move(m).error());
               auto message = read_message(*m);
               if (!message) return fail(std::move(message).error());
               auto link = sockets->find(id->get<std::uint64_t>());
               if (!link) return fail(std::string("WebSocket connection not found"));
               // This only queues, so the null answer means accepted, not sent. A connection that
               // breaks later is reported through the channel's Close message.
               link->send(std::move(*message));
               return nullptr;
             }});
}

}  // namespace orv::host
