/*
 * Connects to remote MCP servers over HTTP, with one POST for each message. RemoteChannel sends a
 * request and reads the reply from that same response, either as plain JSON or as an event stream
 * that may also carry requests from the server. connect_remote_server tries this channel first,
 * changes to the older event-stream transport when the address ends in /sse or the POST is
 * answered with 404 or 405, and then finishes the handshake. Session id and running exchanges are
 * shared between calling threads, each under its own mutex. Registration with the manager comes
 * last, so only a server that completed the handshake is listed.
 */
#include "mcp/remote.hpp"

#include "mcp/legacy_sse.hpp"
#include "remote_common.hpp"

#include "http/request.hpp"
#include "mcp/stdio_server.hpp"
#include "mcp/transport.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "vendor/vendor.hpp"

#include <fmt/format.h>

#include <set>

namespace orv::mcp {

namespace {

// A body larger than this is no reply we could use; it is refused rather than held in memory.
constexpr std::uint64_t kMaxBody = 64ull << 20;

using namespace remote_detail;

// True for a JSON number written as digits only, equal to `id`.
bool id_is(const nlohmann::json& message, std::uint64_t id) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  // Unsigned and signed integers are compared separately, so that a negative id is ruled out
  // before the cast instead of wrapping to a large number. The string "7" and the number 7.0 don't
  // match 7.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
}

// One remote endpoint as a connection: every message is one POST.
class RemoteChannel final : public Channel {
 public:
  RemoteChannel(std::string url, HeaderList headers, McpTimings timings)
      : url_(std::move(url)), headers_(std::move(headers)), timings_(timings) {}

  Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params,
                                 const CallControl* control) override {
    const std::uint64_t id = next_id_.fetch_add(1);
    // Declared before the hook because the hook takes its canceller; that canceller also serves
    // terminate(), so either one can cut this exchange off.
    InFlight flight(*this);
    CallControl::Hook hook;
    if (control) hook = control->on_fire([canceller = flight.canceller()] { canceller->fire(); });
    auto exchange = post(request_text(id, method, params), flight, control);
    // Comes before the error check: a cancel makes the POST fail too, and the caller should get
    // the cancel text.
    if (control && control->fired()) {
      tell_cancelled(id);
      return fail(cancelled_request_text(method));
    }
    if (!exchange) return fail(exchange.error());
    // connect_remote_server reads this to choose the transport, so it is stored before a bad
    // status leads to an error return.
    last_status_ = (*exchange)->head().status;
    auto& ex = **exchange;
    const auto& head = ex.head();
    const auto content_type = head.header("content-type");
    // A missing or unprintable content type becomes "", which sends the body down the JSON path
    // below.
    const std::string type = content_type && visible_ascii(*content_type) ? text::to_lower_ascii(*content_type) : "";

    if (head.status < 200 || head.status > 299) {
      auto body = read_all(ex);
      if (!body) return fail(body.error());
      return fail(fmt::format("remote MCP {} 返回 {}: {}", url_, vendor::status_text(head.status), cut(*body, 300)));
    }
    auto reply = type.find("event-stream") != std::string::npos ? read_event_stream(ex, id) : read_json_reply(ex);
    // Reading the body can take long, so the cancel is checked a second time. It wins even if a
    // reply has just arrived.
    if (control && control->fired()) {
      tell_cancelled(id);
      return fail(cancelled_request_text(method));
    }
    return reply;
  }

  // The status of the last request's response (0: none arrived).
  long last_status() const noexcept { return last_status_; }

  Result<> notify(std::string_view method, const nlohmann::json& params) override {
    InFlight flight(*this);
    auto exchange = post(notification_text(method, params), flight);
    if (!exchange) return fail(exchange.error());
    auto& ex = **exchange;
    const long status = ex.head().status;
    // The body is read to its end on success as well, but its text is used only in the error
    // message.
    auto body = read_all(ex);
    if (status < 200 || status > 299)
      return fail(fmt::format("remote MCP {} 返回 {}: {}", url_, vendor::status_text(status), cut(body.value_or(""), 300)));
    return {};
  }

  // Only fires the cancellers. The exchanges run on their callers' threads, so there is nothing to
  // join, and those calls return with an error of their own.
  void terminate() override {
    std::lock_guard lock(inflight_mutex_);
    terminated_ = true;
    for (auto& c : inflight_) c->fire();
  }

  bool remote() const override { return true; }

 private:
  // Keeps one message's canceller where terminate() finds it, for the whole exchange.
  class InFlight {
   public:
    explicit InFlight(RemoteChannel& channel) : channel_(channel) {
      std::lock_guard lock(channel_.inflight_mutex_);
      // Under the same lock as terminate(): an exchange begun afterwards gets a canceller that has
      // already fired, and one begun before is found in the set.
      if (channel_.terminated_) canceller_->fire();
      channel_.inflight_.insert(canceller_);
    }
    ~InFlight() {
      std::lock_guard lock(channel_.inflight_mutex_);
      channel_.inflight_.erase(canceller_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    const std::shared_ptr<http::Canceller>& canceller() const { return canceller_; }

   private:
    RemoteChannel& channel_;
    std::shared_ptr<http::Canceller> canceller_ = std::make_shared<http::Canceller>();
  };

  Result<nlohmann::json> read_json_reply(http::Exchange& ex) {
    auto body = read_all(ex);
    if (!body) return fail(body.error());
    // The whole body has to be one JSON value. Up to 200 bytes of it go into the error text
    // otherwise, which helps when a server sends an HTML page.
    auto reply = json::parse(*body);
    if (!reply) return fail(fmt::format("remote MCP JSON 解析失败 ({}): {} | body: {}", url_, reply.error(), cut(*body, 200)));
    return interpret(*reply, *body);
  }

  // Tells the server a request was given up; best effort, its answer is not awaited long.
  void tell_cancelled(std::uint64_t id) {
    // Needs a canceller of its own: the given-up request's canceller has fired and would end this
    // POST at once.
    InFlight flight(*this);
    auto text = notification_text("notifications/cancelled", {{"reason", "cancelled by the user"}, {"requestId", id}});
    // No control is passed, so kNoticeLimit is the bound for this exchange.
    if (auto exchange = post(std::move(text), flight, nullptr, kNoticeLimit)) (void)read_all(**exchange);
  }

  // Sends one message and waits for the response head; with a control, never past its deadline.
  Result<std::unique_ptr<http::Exchange>> post(std::string body, const InFlight& flight,
                                               const CallControl* control = nullptr,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    add_headers(req, headers_, "application/json, text/event-stream", true);
    {
      std::lock_guard lock(session_mutex_);
      // Sent as soon as the server has given out an id. The first "initialize" goes without it,
      // and later messages, answers and cancel notices carry it.
      if (session_id_) req.headers.push_back({"mcp-session-id", *session_id_});
    }
    req.body = std::move(body);
    // A limit of zero stands for "not given" and selects the usual remote_total.
    req.limits.total_timeout = limit > std::chrono::milliseconds::zero() ? limit : timings_.remote_total;
    // Zero would mean no limit at all: a deadline already passed leaves a moment instead.
    if (control) req.limits.total_timeout = std::max(control->bound(req.limits.total_timeout), std::chrono::milliseconds(1));
    req.limits.max_body = kMaxBody;
    req.canceller = flight.canceller();

    auto exchange = http::Exchange::open(std::move(req));
    if (!exchange) return fail(fmt::format("remote MCP POST 失败 ({}): {}", url_, exchange.error()));
    if (auto failed = wait_head_failure(**exchange, "POST", url_)) return fail(std::move(*failed));
    // Taken from a response of any status, since the status is checked by the callers. A newer id
    // replaces the older one.
    if (auto sid = (*exchange)->head().header("mcp-session-id"); sid && visible_ascii(*sid)) {
      std::lock_guard lock(session_mutex_);
      session_id_ = *sid;
    }
    // Only the head has arrived at this point; the caller reads the body and judges the status.
    return std::move(*exchange);
  }

  // Reads the event stream line by line and stops at the reply to `id`; the server's own requests
  // on the stream are answered, its notifications skipped.
  Result<nlohmann::json> read_event_stream(http::Exchange& ex, std::uint64_t id) {
    std::string seen;  // the whole body so far, for error texts
    std::string pending;
    std::optional<nlohmann::json> fallback;
    bool ended = false;
    while (!ended) {
      auto step = ex.read();
      switch (step.kind) {
        case http::Step::Kind::data:
          // Keeps at most the first 4096 bytes; the parsing works on pending, not on this copy.
          if (seen.size() < 4096) seen += step.bytes.substr(0, 4096 - seen.size());
          pending += step.bytes;
          break;
        case http::Step::Kind::end:
          // A last line without a newline would otherwise stay in pending unread. The added one
          // lets the loop below handle it.
          pending += '\n';
          ended = true;
          break;
        case http::Step::Kind::waiting:
          // Goes back to the while loop: no new bytes came, so there are no new lines to look for.
          continue;
        default:
          return fail(body_error(step));
      }
      std::size_t start = 0;
      // Takes the complete lines and leaves the rest. With "data: {}\nda" the first line is
      // handled and "da" waits for the next chunk.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_unicode_space(line);
        // Other lines, such as "event:", comments and blanks, are skipped. Each data line is
        // parsed by itself as a whole message, and one that isn't valid JSON is passed over.
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        const auto payload = text::trim_unicode_space(line.substr(5));
        if (payload.empty() || payload == "[DONE]") continue;
        auto message = json::parse(payload);
        if (!message) continue;
        if (message->is_object() && message->contains("method")) {
          // A method with an id is a request that expects an answer; without an id, or with null,
          // it is a notification. The answer is a separate POST made while this stream stays open.
          if (const auto mid = message->find("id"); mid != message->end() && !mid->is_null())
            (void)answer(answer_to_server_request(*message));
          continue;
        }
        // Returns without waiting for the stream to end, since a server may keep it open after the
        // reply.
        if (id_is(*message, id)) return interpret(*message, seen);
        // Remembers the first message that is no request and has another id or none. It is used
        // only if the stream ends without a match, for servers that don't repeat the id exactly.
        if (!fallback) fallback = std::move(*message);
      }
      // Erased once per chunk, not once per line, so the remaining text is moved only once.
      pending.erase(0, start);
    }
    if (!fallback) return fail(fmt::format("remote MCP SSE 流无有效 data 行 ({}): {}", url_, cut(seen, 200)));
    return interpret(*fallback, seen);
  }

  // Sends our answer to a request the server made; its response is not needed.
  Result<> answer(std::string text) {
    InFlight flight(*this);
    auto exchange = post(std::move(text), flight);
    if (!exchange) return fail(exchange.error());
    (void)read_all(**exchange);
    return {};
  }

  Result<nlohmann::json> interpret(const nlohmann::json& reply, std::string_view body) {
    return interpret_reply(reply, url_, body);
  }

  std::string url_;
  HeaderList headers_;
  McpTimings timings_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<long> last_status_{0};
  // Guards session_id_ only; inflight_mutex_ below guards inflight_ and terminated_.
  std::mutex session_mutex_;
  std::optional<std::string> session_id_;
  std::mutex inflight_mutex_;
  std::set<std::shared_ptr<http::Canceller>> inflight_;
  bool terminated_ = false;
};

}  // namespace

bool ends_in_sse_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.ends_with("/sse");
}

Result<std::shared_ptr<McpServer>> connect_remote_server(const std::string& name, const std::string& url,
                                                         const HeaderList& headers, const McpOptions& options) {
  std::shared_ptr<McpServer> server;
  // Only a starting value, since Result needs one. The empty text isn't reported: init is read
  // again only after a real request has set it.
  Result<nlohmann::json> init = fail(std::string());
  bool fell_back = false;
  if (!ends_in_sse_path(url)) {
    auto channel = std::make_shared<RemoteChannel>(url, headers, options.timings);
    server = std::make_shared<McpServer>(channel, LaunchCommand{});
    init = mcp_request(*server, "initialize", initialize_params());
    // An endpoint that takes no POST may speak the older transport: an event stream to GET and a
    // message endpoint it announces there.
    const long status = channel->last_status();
    // Only these two statuses lead to the other transport. A network failure leaves the status at
    // 0, and a 401 or 500 is returned as the error it is.
    if (!init && (status == 404 || status == 405)) {
      log::info(kBridgeTarget, "[mcp] {} (remote) POST 返回 {}，改用 HTTP+SSE 传输", name, status);
      // Drops the POST server, which makes the branch below run. init keeps its error for the case
      // that the second attempt finds no stream.
      server.reset();
      fell_back = true;
    }
  }
  if (!server) {
    bool no_stream = false;
    auto channel = open_legacy_sse_channel(url, headers, options, &no_stream);
    // No stream there either: the POST's answer says more about what is wrong.
    if (!channel) return fail(fell_back && no_stream ? init.error() : channel.error());
    server = std::make_shared<McpServer>(std::move(*channel), LaunchCommand{});
    // The new channel starts its own session, so "initialize" has to be sent again.
    init = mcp_request(*server, "initialize", initialize_params());
  }
  if (!init) return fail(init.error());
  log::info(kBridgeTarget, "[mcp] {} (remote) initialized: {}", name, server_info_text(*init));
  // Must follow an answered "initialize". On failure the local server is released, and its
  // destructor terminates the channel.
  if (auto done = finish_handshake(*server, name, name + " (remote)"); !done) return fail(done.error());
  return server;
}

void register_remote_server_task(const std::string& name, const std::string& url, const HeaderList& headers,
                                 McpManager& manager) {
  // Connects before touching the table, so a failed attempt leaves a server already registered
  // under this name running. register_server then ends the old one.
  auto server = connect_remote_server(name, url, headers, manager.options());
  if (!server) {
    log::warn(kCommandsTarget, "[mcp] 用户 remote MCP {} 注册失败: {}", name, server.error());
    return;
  }
  manager.register_server(name, std::move(*server));
  log::info(kCommandsTarget, "[mcp] 用户 remote MCP {} 注册成功 ({})", name, url);
}

}  // namespace orv::mcp
