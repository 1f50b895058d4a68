#pragma once
// The command bridge between the app's page and the back end: named calls with a Promise
// answer, channels and events. The page's half is an injected script (window.__ORV__).

#include "host/body_uploads.hpp"
#include "host/bridge_message.hpp"
#include "host/command.hpp"
#include "host/page_link.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::host::gtk {

class PageBridge final : public ChannelOpener, public EventSink, public std::enable_shared_from_this<PageBridge> {
 public:
  using CallHandler = std::function<void(CommandCall)>;

  // Bytes (of Base64) of channel pieces that may be on their way to the page at once: a larger
  // window keeps a fast transfer from stalling on each round trip.
  static constexpr std::size_t default_byte_window = 16u << 20;

  explicit PageBridge(CallHandler on_call, std::size_t byte_window = default_byte_window)
      : on_call_(std::move(on_call)), key_(new_bridge_key()), byte_window_(byte_window) {}
  ~PageBridge() override;

  // Registers the message handler and the page script on the view's content manager. Call on
  // the window thread, once, before the page loads.
  void attach(WebKitWebView* view);

  // A call of the byte path (a request of the page's scheme under byte_call_path), on the
  // window thread: checked and dispatched like a script message, answered as the response.
  void on_byte_call(WebKitURISchemeRequest* request);

  std::shared_ptr<Channel> open(ChannelRef ref) override;
  Result<> emit(std::string_view event, std::string payload_json) override;

  // Queues a text for a page channel of the given page generation.
  Result<> send_to_channel(std::uint64_t generation, std::uint64_t channel, std::string text);
  // Queues bytes for a page channel, first waiting while the pieces already sent hold the whole
  // byte window (until the page's consumer has taken them or the page is gone).
  Result<> send_bytes_to_channel(std::uint64_t generation, std::uint64_t channel, std::string bytes);
  std::uint64_t generation() const { return generation_.load(); }

  // Runs a command's answer on the window thread after every event and channel message queued
  // before it has been handed to the page.
  void deliver_reply(std::move_only_function<void()> deliver);

  // The URL patterns of the app's own pages, for other scripts that belong only there.
  static const gchar* const* app_pages();

 private:
  enum class Kind { text, event, bytes, reply };
  struct Item {
    std::uint64_t generation;
    Kind kind;
    std::uint64_t channel;
    std::string name;
    std::string text;  // for bytes: their Base64
    std::move_only_function<void()> reply = {};
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  bool shows_app_page() const;
  // Hands a checked call to the dispatcher, or answers its refusal: the one end of both paths.
  void dispatch(Result<BridgeMessage> message, std::unique_ptr<Responder> responder);
  // A piece of a call's body (a request under byte_part_path), answered when it is stored.
  void on_body_piece(WebKitURISchemeRequest* request, std::string_view number, SoupMessageHeaders* headers,
                     std::unique_ptr<Responder> responder);
  void enqueue(Item item);
  void flush();
  void deliver_batch(const nlohmann::json& batch, std::size_t delivered_bytes, std::uint64_t current);
  // A delivery of `bytes` channel bytes has been taken by the page (or dropped).
  void release_bytes(std::uint64_t generation, std::size_t bytes);

  CallHandler on_call_;
  // Bodies sent ahead of their calls in pieces; the window thread's only.
  BodyUploads uploads_;
  const std::string key_;
  WebKitWebView* view_ = nullptr;
  std::atomic<std::uint64_t> generation_{1};
  std::mutex mutex_;
  std::vector<Item> queue_;
  bool flush_scheduled_ = false;
  std::chrono::steady_clock::time_point last_flush_{};
  // Channel bytes queued or delivered but not yet taken, of the page generation they belong to.
  const std::size_t byte_window_;
  std::size_t bytes_in_flight_ = 0;
  std::uint64_t in_flight_generation_ = 0;
  bool closing_ = false;
  std::condition_variable bytes_taken_;
};

}  // namespace orv::host::gtk
