/*
 * Speaks the older MCP transport, where one long GET carries the server's events and each outgoing
 * message is its own POST. open() starts a reader thread and waits for the "endpoint" event, which
 * names the address for the POSTs; request() then registers a slot, posts, and sleeps until the
 * reader hands it the reply. SseEventReader cuts the byte stream into events and passes data over
 * its size limit to a scanner instead of keeping it. The endpoint, the opening error and the
 * running POSTs are shared between threads under mutex_. terminate() cancels everything and joins
 * the reader.
 */
#include "mcp/legacy_sse.hpp"

#include "http/request.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "remote_common.hpp"
#include "vendor/vendor.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace orv::mcp {

namespace {

using namespace remote_detail;

// Only fills in the error texts; the waits themselves take their length from
// timings_.remote_total.
constexpr int kRemoteLimitSeconds = 60;

std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

// One server reached through the older transport.
class LegacySseChannel final : public Channel {
 public:
  LegacySseChannel(std::string url, HeaderList headers, const McpOptions& options)
      : url_(std::move(url)), headers_(std::move(headers)), timings_(options.timings),
        max_message_(options.max_reply_line) {}
  // The reader thread uses this object's members, so it has to be joined before they are
  // destroyed.
  ~LegacySseChannel() override { terminate(); }

  // Starts the stream and waits until it has named its message endpoint.
  Result<> open() {
    reader_ = std::thread([this] { read_stream(); });
    std::unique_lock lock(mutex_);
    // Wakes on an endpoint or an error, whichever the reader sets first. If neither is set when
    // the wait ends, the timeout text below is used.
    ready_.wait_for(lock, timings_.remote_total, [&] { return endpoint_ || open_error_; });
    if (endpoint_) return {};
    std::string error = open_error_ ? *open_error_
                                    : fmt::format("remote MCP 事件流未给出 endpoint ({}): 等待 {}s 超时", url_,
                                                  kRemoteLimitSeconds);
    // terminate() takes mutex_ itself and waits for the reader, which needs mutex_ to report its
    // end. Holding the lock here would deadlock.
    lock.unlock();
    terminate();
    return fail(std::move(error));
  }

  Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params,
                                 const CallControl* control) override {
    const std::uint64_t id = next_id_.fetch_add(1);
    // The slot must exist before the POST goes out, because the reply can arrive on the stream
    // before the POST has returned.
    auto slot = pending_.add(id);
    auto canceller = std::make_shared<http::Canceller>();
    CallControl::Hook hook;
    // A cancel may strike during the POST or during the wait for the reply, so the hook ends both.
    if (control) hook = control->on_fire([slot, canceller] {
      slot->cancel();
      canceller->fire();
    });
    auto posted = post(request_text(id, method, params), canceller,
                       control ? control->bound(timings_.remote_total) : timings_.remote_total);
    // Checked before the POST's own result: a cancelled POST also comes back as an error, and the
    // caller should hear of the cancel instead.
    if (control && control->fired()) return give_up(id, cancelled_request_text(method));
    if (!posted) {
      pending_.remove(id);
      return fail(posted.error());
    }
    nlohmann::json reply;
    // This wait has its own limit, separate from the POST's. Without a control, a call can
    // therefore take up to twice remote_total; with one, both parts are bounded by the control as
    // well.
    switch (slot->wait_for(control ? control->bound(timings_.remote_total) : timings_.remote_total, reply)) {
      case ReplySlot::Outcome::reply:
        return interpret_reply(reply, endpoint(), json::to_text(reply));
      case ReplySlot::Outcome::failed:
        // In this outcome the slot holds an error text instead of a JSON-RPC message.
        return fail(reply.get<std::string>());
      case ReplySlot::Outcome::closed:
        pending_.remove(id);
        return fail(fmt::format("remote MCP 事件流已断开 ({})", url_));
      case ReplySlot::Outcome::cancelled:
        return give_up(id, cancelled_request_text(method));
      case ReplySlot::Outcome::timed_out:
        break;
    }
    return give_up(id, fmt::format("remote MCP 调用 {} 超时（{}s）", method, kRemoteLimitSeconds));
  }

  Result<> notify(std::string_view method, const nlohmann::json& params) override {
    return post(notification_text(method, params), std::make_shared<http::Canceller>(), timings_.remote_total);
  }

  // May be called more than once and from several threads. The flag and the cancellers come first,
  // so that blocked work ends; the join comes last, since the reader can only finish once its
  // stream and its own POSTs are cancelled.
  void terminate() override {
    {
      std::lock_guard lock(mutex_);
      terminated_ = true;
      for (auto& c : inflight_) c->fire();
    }
    stream_canceller_->fire();
    pending_.close_all();
    // Two threads must not join the same std::thread at once. A second caller waits here and then
    // finds it no longer joinable.
    std::lock_guard join(join_mutex_);
    // A thread can't join itself, so a call made on the reader thread skips this.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  bool remote() const override { return true; }

  // After a failed open: the address answered, but with no event stream.
  bool no_stream() const noexcept { return no_stream_; }

 private:
  std::string endpoint() {
    std::lock_guard lock(mutex_);
    return endpoint_.value_or(url_);
  }

  // Ends a request that will not be answered, and tells the server so (best effort).
  Result<nlohmann::json> give_up(std::uint64_t id, std::string error) {
    // Removed before the notice is sent, so a reply that comes in meanwhile no longer has a
    // request to go to.
    pending_.remove(id);
    auto notice = notification_text("notifications/cancelled", {{"reason", "cancelled by the user"}, {"requestId", id}});
    (void)post(std::move(notice), std::make_shared<http::Canceller>(), kNoticeLimit);
    return fail(std::move(error));
  }

  // One message to the announced endpoint; its reply comes on the stream.
  Result<> post(std::string body, const std::shared_ptr<http::Canceller>& canceller, std::chrono::milliseconds limit) {
    const std::string target = endpoint();
    http::Request req;
    req.method = "POST";
    req.url = target;
    add_headers(req, headers_, "application/json, text/event-stream", true);
    req.body = std::move(body);
    // A deadline already passed can give a limit of zero; one millisecond keeps it a real, short
    // limit.
    req.limits.total_timeout = std::max(limit, std::chrono::milliseconds(1));
    req.limits.max_body = 1 << 20;
    req.canceller = canceller;
    {
      // Testing the flag and adding the canceller under one lock leaves no gap: either terminate()
      // finds this canceller in the set, or this code sees terminated_ and fires it before
      // sending.
      std::lock_guard lock(mutex_);
      if (terminated_) canceller->fire();
      inflight_.insert(canceller);
    }
    // Runs without mutex_, so the reader and other requests go on while this POST waits.
    auto result = send(std::move(req), target);
    std::lock_guard lock(mutex_);
    inflight_.erase(canceller);
    return result;
  }

  Result<> send(http::Request req, const std::string& target) {
    auto exchange = http::Exchange::open(std::move(req));
    if (!exchange) return fail(fmt::format("remote MCP POST 失败 ({}): {}", target, exchange.error()));
    auto& ex = **exchange;
    if (auto failed = wait_head_failure(ex, "POST", target)) return fail(std::move(*failed));
    const long status = ex.head().status;
    // The body is read on success too, but only used for error texts: the JSON-RPC reply comes on
    // the stream.
    auto body = read_all(ex);
    if (status < 200 || status > 299)
      return fail(fmt::format("remote MCP {} 返回 {}: {}", target, vendor::status_text(status), cut(body.value_or(""), 300)));
    return {};
  }

  // Keeps the first outcome. Once an endpoint or an error is set, later calls change nothing and
  // merely wake the waiter, so read_stream can call this at its end without checking.
  void fail_open(std::string error) {
    {
      std::lock_guard lock(mutex_);
      if (!endpoint_ && !open_error_) open_error_ = std::move(error);
    }
    ready_.notify_all();
  }

  void read_stream() {
    http::Request req;
    req.url = url_;
    add_headers(req, headers_, "text/event-stream", false);
    // Only the response head has a time limit. The stream has to stay open as long as the channel,
    // so no total limit is set.
    req.limits.head_timeout = timings_.remote_total;
    req.canceller = stream_canceller_;
    auto exchange = http::Exchange::open(std::move(req));
    if (!exchange) {
      fail_open(fmt::format("remote MCP GET 失败 ({}): {}", url_, exchange.error()));
    } else {
      follow(**exchange);
    }
    // Reached whenever the stream is over, also after follow() has reported a more exact error,
    // which then stands. close_all releases the requests still waiting for a reply.
    fail_open(fmt::format("remote MCP 事件流已断开 ({})", url_));
    pending_.close_all();
  }

  void follow(http::Exchange& ex) {
    if (auto failed = wait_head_failure(ex, "GET", url_)) return fail_open(std::move(*failed));
    const auto& head = ex.head();
    const auto type = head.header("content-type");
    // Set before any fail_open below, so the value is ready when open() returns and its caller
    // asks no_stream(). A 200 answer with "text/html" sets it, and so does a 404.
    no_stream_ = head.status < 200 || head.status > 299 || !type ||
                 text::to_lower_ascii(*type).find("event-stream") == std::string::npos;
    if (head.status < 200 || head.status > 299) {
      auto body = read_all(ex);
      return fail_open(
          fmt::format("remote MCP {} 返回 {}: {}", url_, vendor::status_text(head.status), cut(body.value_or(""), 300)));
    }
    if (no_stream_)
      return fail_open(fmt::format("remote MCP {} 没有返回事件流: {}", url_, type.value_or("")));

    // Both handlers run on the reader thread, inside feed(). A reply too large to keep is turned
    // into a failure of the request it belongs to, using what the scanner found.
    SseEventReader events(max_message_, {[this](std::string_view type, std::string data) { on_event(type, std::move(data)); },
                                         [this](const ReplyIdScanner& scanner) {
                                           fail_oversize_reply(pending_, scanner, url_);
                                         }});
    for (;;) {
      auto step = ex.read();
      if (step.kind == http::Step::Kind::data) {
        events.feed(step.bytes);
      } else if (step.kind != http::Step::Kind::waiting) {
        // The normal end and a read error are treated alike: read_stream reports the stream as
        // broken off.
        return;
      }
    }
  }

  void on_event(std::string_view type, std::string data) {
    if (type == "endpoint") {
      auto resolved = resolve_endpoint(url_, text::trim_unicode_space(data));
      if (!resolved) return fail_open(resolved.error());
      {
        std::lock_guard lock(mutex_);
        // Only the first endpoint counts; a later one can't redirect requests of a running
        // session.
        if (!endpoint_) endpoint_ = std::move(*resolved);
      }
      ready_.notify_all();
      return;
    }
    if (type != "message") return;
    auto parsed = parse_line(text::trim_unicode_space(data));
    switch (parsed.kind) {
      case ParsedLine::Kind::reply:
        pending_.complete(parsed.id, std::move(parsed.message));
        break;
      // This POST runs on the reader thread, so no events are read until it ends. kNoticeLimit
      // keeps that pause short.
      case ParsedLine::Kind::server_request:
        (void)post(answer_to_server_request(parsed.message), std::make_shared<http::Canceller>(), kNoticeLimit);
        break;
      default:
        break;
    }
  }

  std::string url_;
  HeaderList headers_;
  McpTimings timings_;
  std::size_t max_message_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> no_stream_{false};
  PendingRequests pending_;
  std::shared_ptr<http::Canceller> stream_canceller_ = std::make_shared<http::Canceller>();
  // Guards endpoint_, open_error_, terminated_ and inflight_.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> endpoint_;
  std::optional<std::string> open_error_;
  bool terminated_ = false;
  std::set<std::shared_ptr<http::Canceller>> inflight_;
  // Separate from mutex_, because it is held during the join while the reader may still need
  // mutex_.
  std::mutex join_mutex_;
  std::thread reader_;
};

}  // namespace

Result<std::string> resolve_endpoint(std::string_view stream_url, std::string_view announced) {
  const std::string_view origin = origin_of(stream_url);
  const auto refused = [&] {
    return fail(fmt::format("remote MCP endpoint 不可用 ({}): {}", stream_url, cut(announced, 200)));
  };
  if (announced.empty() || origin.empty()) return refused();
  std::string target;
  if (announced.starts_with("//")) {
    target = std::string(origin.substr(0, origin.find("://") + 1)) + std::string(announced);
  } else if (announced.find("://") != std::string_view::npos) {
    target = announced;
  } else if (announced.starts_with('/')) {
    target = std::string(origin) + std::string(announced);
  } else {
    std::string_view base = stream_url.substr(0, stream_url.find_first_of("?#"));
    base = base.size() > origin.size() ? base.substr(0, base.rfind('/') + 1) : origin;
    target = std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(announced);
  }
  // The configured headers (keys among them) go with every POST: only to the same origin.
  if (text::to_lower_ascii(origin_of(target)) != text::to_lower_ascii(origin)) return refused();
  return target;
}

// Accepts chunks cut at any byte; line_ carries an unfinished line over to the next call. Once a
// line passes the limit its bytes are no longer stored, so memory stays bounded whatever the
// line's length.
void SseEventReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (skipping_line_) {
      if (line_is_data_) spill(piece);
    } else {
      line_.append(piece);
      if (line_.size() > max_data_ + 16) {
        // Too long to keep: a data line's value goes on through the scanner, anything else nowhere.
        skipping_line_ = true;
        line_is_data_ = line_.starts_with("data:");
        if (line_is_data_) {
          std::string_view value(line_);
          value.remove_prefix(5);
          if (value.starts_with(' ')) value.remove_prefix(1);
          // The event changes over to the scanner here. What earlier data lines collected goes in
          // first, so the scanner sees the event's data in its proper order.
          if (!oversize_) {
            oversize_.emplace();
            oversize_->feed(data_);
            // Swapping with an empty string gives the memory back; clear() may keep the capacity.
            std::string().swap(data_);
          }
          // Data lines of one event are joined by a newline, here just as in line_done().
          if (has_data_) oversize_->feed("\n");
          has_data_ = true;
          spill(value);
        }
        std::string().swap(line_);
      }
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    // The newline ends the overlong line. Its value has already gone to the scanner, so
    // line_done() must not handle it again.
    if (skipping_line_) {
      skipping_line_ = false;
    } else {
      line_done();
    }
    line_.clear();
  }
}

void SseEventReader::spill(std::string_view bytes) {
  if (oversize_) oversize_->feed(bytes);
}

void SseEventReader::line_done() {
  std::string_view line(line_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A blank line ends the event. "event: endpoint", "data: /m" and a blank line call
  // on_event("endpoint", "/m"). Without a data line nothing is delivered, but the type is still
  // reset.
  if (line.empty()) {
    if (oversize_) {
      if (handlers_.on_oversize) handlers_.on_oversize(*oversize_);
    } else if (has_data_ && handlers_.on_event) {
      handlers_.on_event(type_.empty() ? "message" : type_, std::move(data_));
    }
    oversize_.reset();
    type_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Only one space belongs to the syntax; further ones are part of the value.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    if (oversize_) {
      oversize_->feed("\n");
      oversize_->feed(value);
    } else {
      if (has_data_) data_ += '\n';
      data_ += value;
      // Several short lines can pass the limit together, so the sum is checked as well as the
      // single line.
      if (data_.size() > max_data_) {
        oversize_.emplace();
        oversize_->feed(data_);
        std::string().swap(data_);
      }
    }
    has_data_ = true;
  }
}

Result<std::shared_ptr<Channel>> open_legacy_sse_channel(const std::string& url, const HeaderList& headers,
                                                         const McpOptions& options, bool* no_stream) {
  auto channel = std::make_shared<LegacySseChannel>(url, headers, options);
  if (auto opened = channel->open(); !opened) {
    // Written only on failure; a caller that passes a pointer has to set its starting value.
    if (no_stream) *no_stream = channel->no_stream();
    return fail(opened.error());
  }
  return std::shared_ptr<Channel>(std::move(channel));
}

}  // namespace orv::mcp
