#include "page_bridge.hpp"

#include "host/app_config.hpp"
#include "host/bridge_message.hpp"
#include "host/json_text_reply.hpp"
#include "fed_stream.hpp"
#include "main_thread.hpp"
#include "page_scheme.hpp"
#include "orv/base64.hpp"
#include "orv/crash.hpp"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>

extern const char* const orv_bridge_script;

namespace orv::host::gtk {

namespace {

constexpr std::size_t max_batch_bytes = 4u << 20;
// Deliveries to the page are at least this far apart: a stream's events (a model's pieces come
// a few milliseconds apart) reach the page a few to a call instead of one script each, while a
// lone event still goes at once.
constexpr auto min_delivery_gap = std::chrono::milliseconds(8);
constexpr std::string_view key_placeholder = "__ORV_BRIDGE_KEY__";
// A byte sender held back this long without the page taking anything gives up.
constexpr auto byte_stall_limit = std::chrono::minutes(2);
// Delivers a batch of channel bytes and waits for the promise the page answers, which settles
// once every piece's consumer has taken it.
constexpr std::string_view deliver_and_wait = "return window.__ORV__ ? window.__ORV__._deliver(batch) : null;";
// The pages the bridge script (and nothing else of ours) is injected into.
const gchar* const app_page_patterns[] = {"orvanta://app/*", nullptr};

// The answer's envelope: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope_text(Reply reply) {
  JsonValue envelope;
  if (reply) {
    envelope = {{"ok", true}, {"value", std::move(*reply)}};
  } else {
    envelope = {{"ok", false}, {"error", std::move(reply.error())}};
  }
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The envelope around JSON text written already: the value is never built as a tree.
std::string envelope_of_json_text(const std::string& json_text) {
  std::string text;
  text.reserve(json_text.size() + 24);
  text += R"({"ok":true,"value":)";
  text += json_text;
  text += '}';
  return text;
}

// Runs a command's answer on the window thread, behind the events and channel messages already
// on their way: a command's answer never reaches the page before what it sent first.
void deliver_answer(const std::weak_ptr<PageBridge>& bridge, std::move_only_function<void()> work) {
  if (auto live = bridge.lock()) return live->deliver_reply(std::move(work));
  run_on_main(std::move(work));
}

// Answers one page call through WebKit's reply object, on the window thread.
class ScriptReply final : public JsonTextResponder {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<PageBridge> bridge)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        bridge_(std::move(bridge)) {}

  ~ScriptReply() override {
    if (reply_) answer(fail(std::string("the command ended without an answer")));
  }

  void answer(Reply reply) override {
    if (!reply_) return;
    send(envelope_text(std::move(reply)));
  }

  void answer_json_text(Result<std::string> json_text) override {
    if (!reply_) return;
    if (!json_text) return answer(fail(std::move(json_text).error()));
    send(envelope_of_json_text(*json_text));
  }

  // WebKit hands the page a reply's typed array as a plain object of numbered keys, so the
  // bytes go as Base64 text behind "b", which the page script turns into a Uint8Array with the
  // engine's own decoder.
  void answer_bytes(Result<std::string> bytes) override {
    if (!reply_) return;
    if (!bytes) return answer(fail(std::move(bytes).error()));
    std::string text = base64::encode(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    text.insert(text.begin(), 'b');
    send(std::move(text));
  }

 private:
  void send(std::string text) {
    auto* r = std::exchange(reply_, nullptr);
    auto* c = std::exchange(context_, nullptr);
    deliver_answer(bridge_, [r, c, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::weak_ptr<PageBridge> bridge_;
};

// The byte stream of a byte-path answer: pieces go to the response body as they come.
class FedByteStream final : public ByteStream {
 public:
  explicit FedByteStream(std::shared_ptr<FedQueue> queue) : queue_(std::move(queue)) {}
  ~FedByteStream() override {
    if (!queue_->finished()) queue_->finish(fail(std::string("the answer ended early")));
  }
  Result<> write(std::string bytes) override { return queue_->feed(std::move(bytes)); }
  void finish(Result<> outcome) override { queue_->finish(std::move(outcome)); }

 private:
  std::shared_ptr<FedQueue> queue_;
};

// Answers one call of the byte path: the response of its scheme request, on the window thread.
class ByteCallReply final : public JsonTextResponder {
 public:
  ByteCallReply(WebKitURISchemeRequest* request, std::weak_ptr<PageBridge> bridge)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), bridge_(std::move(bridge)) {}

  ~ByteCallReply() override {
    if (request_) answer(fail(std::string("the command ended without an answer")));
  }

  void answer(Reply reply) override {
    if (!request_) return;
    respond(envelope_text(std::move(reply)), json_type);
  }

  void answer_json_text(Result<std::string> json_text) override {
    if (!request_) return;
    if (!json_text) return answer(fail(std::move(json_text).error()));
    respond(envelope_of_json_text(*json_text), json_type);
  }

  // The bytes themselves, as the response body (read through the same stream as a streamed
  // answer, which hands WebKit its pieces without a main-loop turn each).
  void answer_bytes(Result<std::string> bytes) override {
    if (!request_) return;
    if (!bytes) return answer(fail(std::move(bytes).error()));
    const auto size = bytes->size();
    auto stream = open_byte_stream(size);
    if (!stream) return;
    (void)stream->write(std::move(*bytes));
    stream->finish({});
  }

  std::unique_ptr<ByteStream> open_byte_stream(std::optional<std::uint64_t> length) override {
    if (!request_) return nullptr;
    auto queue = std::make_shared<FedQueue>();
    auto* request = std::exchange(request_, nullptr);
    const gint64 declared = length ? static_cast<gint64>(*length) : -1;
    deliver_answer(bridge_, [request, queue, declared] {
      GInputStream* body = fed_input_stream_new(queue);
      finish(request, body, declared, bytes_type);
      g_object_unref(body);
    });
    return std::make_unique<FedByteStream>(std::move(queue));
  }

 private:
  static constexpr const char* json_type = "application/json";
  static constexpr const char* bytes_type = "application/octet-stream";

  static void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, const char* type) {
    finish_page_response(request, body, length, type, "no-store");
    g_object_unref(request);
  }

  void respond(std::string text, const char* type) {
    auto* request = std::exchange(request_, nullptr);
    deliver_answer(bridge_, [request, type, text = std::move(text)]() mutable {
      const auto length = static_cast<gint64>(text.size());
      GInputStream* body = memory_body(std::move(text));
      finish(request, body, length, type);
      g_object_unref(body);
    });
  }

  WebKitURISchemeRequest* request_;
  std::weak_ptr<PageBridge> bridge_;
};

// A header's decimal number; nothing for a missing or malformed one.
std::optional<std::uint64_t> number_of(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return n;
}

std::optional<std::uint64_t> header_number(SoupMessageHeaders* headers, std::string_view name) {
  if (!headers) return std::nullopt;
  return number_of(soup_message_headers_get_one(headers, std::string(name).c_str()));
}

// Reads a request body into `room`: fails when it is longer.
Result<std::size_t> read_body_into(WebKitURISchemeRequest* request, std::span<std::uint8_t> room) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::size_t{0};
  gsize got = 0;
  gboolean ok = g_input_stream_read_all(stream, room.data(), room.size(), &got, nullptr, nullptr);
  std::uint8_t more = 0;
  gsize extra = 0;
  if (ok && got == room.size()) ok = g_input_stream_read_all(stream, &more, 1, &extra, nullptr, nullptr);
  g_object_unref(stream);
  if (!ok) return fail(std::string("the body could not be read"));
  if (extra) return fail(std::string("a body piece outside its body"));
  return static_cast<std::size_t>(got);
}

// The request body, read whole (WebKit holds it in memory already). WebKit sends an empty body
// as none: that is the empty body.
std::vector<std::uint8_t> request_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  constexpr std::size_t piece = 1u << 20;
  for (;;) {
    const auto at = body.size();
    body.resize(at + piece);
    gsize got = 0;
    const gboolean ok = g_input_stream_read_all(stream, body.data() + at, piece, &got, nullptr, nullptr);
    body.resize(at + got);
    if (!ok || got < piece) break;
  }
  g_object_unref(stream);
  return body;
}

std::string uri_decoded(const char* text) {
  if (!text) return {};
  char* raw = g_uri_unescape_string(text, nullptr);
  if (!raw) return {};
  std::string out(raw);
  g_free(raw);
  return out;
}

class PageChannel final : public Channel, public ByteChannel {
 public:
  PageChannel(std::weak_ptr<PageBridge> bridge, std::uint64_t generation, std::uint64_t id)
      : bridge_(std::move(bridge)), generation_(generation), id_(id) {}
  Result<> send(std::string text) override {
    auto bridge = bridge_.lock();
    if (!bridge) return fail("the page is gone");
    return bridge->send_to_channel(generation_, id_, std::move(text));
  }
  Result<> send_bytes(std::string bytes) override {
    auto bridge = bridge_.lock();
    if (!bridge) return fail("the page is gone");
    return bridge->send_bytes_to_channel(generation_, id_, std::move(bytes));
  }

 private:
  std::weak_ptr<PageBridge> bridge_;
  std::uint64_t generation_;
  std::uint64_t id_;
};

}  // namespace

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  auto* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orv", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::orv", G_CALLBACK(on_message), this);
  // The key lives only in the script's closure, and the script runs only in the app's own main
  // frame: other frames and pages see the message handler but cannot produce a message it takes.
  std::string source(orv_bridge_script);
  const auto at = source.find(key_placeholder);
  if (at != std::string::npos) source.replace(at, key_placeholder.size(), key_);
  auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_page_patterns, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageBridge::~PageBridge() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  bytes_taken_.notify_all();
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  orv::crash::reclaim_fatal_signals();
  // A new document: the channels of the previous one are gone, and so are their byte senders
  // and the bodies it was sending.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<PageBridge*>(self_ptr);
  self->uploads_.clear();
  std::lock_guard lock(self->mutex_);
  self->generation_.fetch_add(1);
  self->bytes_taken_.notify_all();
}

bool PageBridge::shows_app_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_app_url(uri);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
  auto* self = static_cast<PageBridge*>(self_ptr);
  // WebKit's script engine installs its own fatal-signal handlers when the page starts (and may
  // again later): ours go back on top, with an alternate stack, before any command runs.
  orv::crash::reclaim_fatal_signals();
  auto responder = std::make_unique<ScriptReply>(reply, jsc_value_get_context(value), self->weak_from_this());
  // The main frame must show the app's own page, and the message must carry the key that only
  // the bridge script of that page holds.
  if (!self->shows_app_page()) {
    responder->answer(fail(std::string(foreign_caller_text)));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder->answer(fail(std::string(foreign_caller_text)));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  self->dispatch(parse_bridge_message(std::move(text), self->key_), std::move(responder));
  return TRUE;
}

void PageBridge::on_byte_call(WebKitURISchemeRequest* request) {
  orv::crash::reclaim_fatal_signals();
  auto responder = std::make_unique<ByteCallReply>(request, weak_from_this());
  // The same callers as the script messages: the app's page in the main view, with the key.
  if (!view_ || webkit_uri_scheme_request_get_web_view(request) != view_ || !shows_app_page()) {
    responder->answer(fail(std::string(foreign_caller_text)));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const bool piece = path.starts_with(byte_part_path);
  if (!method || std::string_view(method) != "POST" || !(piece || path.starts_with(byte_call_path))) {
    responder->answer(fail(std::string(malformed_message_text)));
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const std::string key_header(byte_call_key_header);
  const std::string args_header(byte_call_args_header);
  const char* given_key = headers ? soup_message_headers_get_one(headers, key_header.c_str()) : nullptr;
  const char* args = headers ? soup_message_headers_get_one(headers, args_header.c_str()) : nullptr;
  // The key first: nothing else of a foreign request is read.
  if (!given_key || !bridge_key_matches(given_key, key_)) {
    responder->answer(fail(std::string(foreign_caller_text)));
    return;
  }
  if (piece) return on_body_piece(request, std::string_view(path).substr(byte_part_path.size()), headers, std::move(responder));
  // The body sent ahead in pieces, or the request's own.
  std::vector<std::uint8_t> body;
  if (const char* sent = soup_message_headers_get_one(headers, std::string(byte_call_body_header).c_str())) {
    const auto number = number_of(sent);
    auto taken = number ? uploads_.take(*number) : Result<std::vector<std::uint8_t>>(fail(std::string(malformed_message_text)));
    if (!taken) return responder->answer(fail(std::move(taken).error()));
    body = std::move(*taken);
  } else {
    body = request_body(request);
  }
  dispatch(parse_byte_call(given_key, key_, uri_decoded(path.c_str() + byte_call_path.size()), uri_decoded(args),
                           std::move(body)),
           std::move(responder));
}

void PageBridge::on_body_piece(WebKitURISchemeRequest* request, std::string_view number, SoupMessageHeaders* headers,
                               std::unique_ptr<Responder> responder) {
  const auto id = number_of(std::string(number).c_str());
  const auto offset = header_number(headers, byte_part_offset_header);
  const auto total = header_number(headers, byte_part_total_header);
  if (!id || !offset || !total) return responder->answer(fail(std::string(malformed_message_text)));
  auto added = uploads_.add(*id, *offset, *total, [request](std::span<std::uint8_t> room) { return read_body_into(request, room); });
  if (!added) return responder->answer(fail(std::move(added).error()));
  responder->answer(JsonValue(nullptr));
}

void PageBridge::dispatch(Result<BridgeMessage> message, std::unique_ptr<Responder> responder) {
  if (!message) return responder->answer(fail(std::move(message).error()));
  CommandCall call;
  call.name = std::move(message->name);
  call.args = std::move(message->args);  // read by the dispatcher on the thread that runs the command
  call.responder = std::move(responder);
  on_call_(std::move(call));
}

const gchar* const* PageBridge::app_pages() { return app_page_patterns; }

std::shared_ptr<Channel> PageBridge::open(ChannelRef ref) {
  return std::make_shared<PageChannel>(weak_from_this(), generation_.load(), ref.id);
}

Result<> PageBridge::send_to_channel(std::uint64_t generation, std::uint64_t channel, std::string text) {
  if (generation != generation_.load()) return fail("the page is gone");
  enqueue(Item{generation, Kind::text, channel, {}, std::move(text)});
  return {};
}

Result<> PageBridge::send_bytes_to_channel(std::uint64_t generation, std::uint64_t channel, std::string bytes) {
  std::string text = base64::encode(bytes);
  bytes = std::string();
  const auto size = text.size();
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_ || generation != generation_.load()) return fail("the page is gone");
      if (in_flight_generation_ != generation) {
        in_flight_generation_ = generation;
        bytes_in_flight_ = 0;
      }
      // One piece larger than the window still goes, alone.
      if (bytes_in_flight_ == 0 || bytes_in_flight_ + size <= byte_window_) break;
      const auto before = bytes_in_flight_;
      if (bytes_taken_.wait_for(lock, byte_stall_limit) == std::cv_status::timeout && bytes_in_flight_ >= before &&
          generation == generation_.load() && !closing_) {
        return fail("the page stopped taking the bytes");
      }
    }
    bytes_in_flight_ += size;
  }
  enqueue(Item{generation, Kind::bytes, channel, {}, std::move(text)});
  return {};
}

void PageBridge::release_bytes(std::uint64_t generation, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  if (generation != in_flight_generation_) return;
  bytes_in_flight_ -= std::min(bytes, bytes_in_flight_);
  bytes_taken_.notify_all();
}

Result<> PageBridge::emit(std::string_view event, std::string payload_json) {
  enqueue(Item{generation_.load(), Kind::event, 0, std::string(event), std::move(payload_json)});
  return {};
}

void PageBridge::deliver_reply(std::move_only_function<void()> deliver) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      Item item{generation_.load(), Kind::reply, 0, {}, {}};
      item.reply = std::move(deliver);
      queue_.push_back(std::move(item));
      return;  // the flush already scheduled delivers it after the items before it
    }
  }
  // Nothing waits: the window thread runs the answer after any delivery it is making now.
  run_on_main(std::move(deliver));
}

void PageBridge::enqueue(Item item) {
  bool schedule = false;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    if (!flush_scheduled_) flush_scheduled_ = schedule = true;
    last = last_flush_;
  }
  if (!schedule) return;
  std::weak_ptr<PageBridge> weak = weak_from_this();
  auto run = [weak] {
    if (auto self = weak.lock()) self->flush();
  };
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(last + min_delivery_gap - std::chrono::steady_clock::now());
  if (wait.count() > 0) {
    post_to_main_after(wait, std::move(run));
  } else {
    post_to_main(std::move(run));
  }
}

void PageBridge::flush() {
  std::vector<Item> items;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    std::size_t n = 0;
    while (n < queue_.size() && bytes < max_batch_bytes) bytes += queue_[n++].text.size() + 32;
    items.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    more = !queue_.empty();
    flush_scheduled_ = more;
    last_flush_ = std::chrono::steady_clock::now();
  }
  if (more) {
    std::weak_ptr<PageBridge> weak = weak_from_this();
    post_to_main([weak] {
      if (auto self = weak.lock()) self->flush();
    });
  }
  // Events and channel texts go to the app's own page only, never to whatever else shows.
  const bool to_page = view_ && shows_app_page();
  const auto current = generation_.load();
  auto batch = nlohmann::json::array();
  std::size_t delivered_bytes = 0;
  for (auto& item : items) {
    if (item.kind == Kind::reply) {
      // A command's answer goes after everything queued before it, whatever page shows.
      deliver_batch(batch, delivered_bytes, current);
      batch = nlohmann::json::array();
      delivered_bytes = 0;
      item.reply();
      continue;
    }
    if (!to_page || (item.generation != current && item.kind != Kind::event)) {
      // A dropped piece is a page that is gone: its sender learns that from the generation, and
      // the window it held is free again.
      if (item.kind == Kind::bytes) release_bytes(item.generation, item.text.size());
      continue;
    }
    switch (item.kind) {
      case Kind::event: batch.push_back(nlohmann::json::array({1, std::move(item.name), std::move(item.text)})); break;
      case Kind::text: batch.push_back(nlohmann::json::array({0, item.channel, std::move(item.text)})); break;
      case Kind::bytes:
        delivered_bytes += item.text.size();
        batch.push_back(nlohmann::json::array({2, item.channel, std::move(item.text)}));
        break;
      case Kind::reply: break;
    }
  }
  deliver_batch(batch, delivered_bytes, current);
}

void PageBridge::deliver_batch(const nlohmann::json& batch, std::size_t delivered_bytes, std::uint64_t current) {
  if (batch.empty()) return;
  const auto text = batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (delivered_bytes == 0) {
    const auto script = "window.__ORV__&&window.__ORV__._deliver(" + text + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  // With bytes: the window they hold is freed when the page's consumers have taken them.
  struct Delivery {
    std::weak_ptr<PageBridge> bridge;
    std::uint64_t generation;
    std::size_t bytes;
  };
  auto* delivery = new Delivery{weak_from_this(), current, delivered_bytes};
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_take_string(g_strndup(text.data(), text.size())));
  webkit_web_view_call_async_javascript_function(
      view_, deliver_and_wait.data(), static_cast<gssize>(deliver_and_wait.size()), g_variant_dict_end(&args), nullptr,
      nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        if (auto bridge = d->bridge.lock()) bridge->release_bytes(d->generation, d->bytes);
      },
      delivery);
}

}  // namespace orv::host::gtk
