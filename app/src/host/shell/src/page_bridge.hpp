#pragma once
// The command bridge between the app's page and the back end: named calls with a Promise
// answer, channels and events. The page's half is an injected script (window.__ORV__).

#include "host/bridge_message.hpp"
#include "host/command.hpp"
#include "host/page_link.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::host::gtk {

class PageBridge final : public ChannelOpener, public EventSink, public std::enable_shared_from_this<PageBridge> {
 public:
  using CallHandler = std::function<void(CommandCall)>;

  explicit PageBridge(CallHandler on_call) : on_call_(std::move(on_call)), key_(new_bridge_key()) {}

  // Registers the message handler and the page script on the view's content manager. Call on
  // the window thread, once, before the page loads.
  void attach(WebKitWebView* view);

  std::shared_ptr<Channel> open(ChannelRef ref) override;
  Result<> emit(std::string_view event, std::string payload_json) override;

  // Queues a text for a page channel of the given page generation.
  Result<> send_to_channel(std::uint64_t generation, std::uint64_t channel, std::string text);
  std::uint64_t generation() const { return generation_.load(); }

  // The URL patterns of the app's own pages, for other scripts that belong only there.
  static const gchar* const* app_pages();

 private:
  struct Item {
    std::uint64_t generation;
    bool is_event;
    std::uint64_t channel;
    std::string name;
    std::string text;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  bool shows_app_page() const;
  void enqueue(Item item);
  void flush();

  CallHandler on_call_;
  const std::string key_;
  WebKitWebView* view_ = nullptr;
  std::atomic<std::uint64_t> generation_{1};
  std::mutex mutex_;
  std::vector<Item> queue_;
  bool flush_scheduled_ = false;
  std::chrono::steady_clock::time_point last_flush_{};
};

}  // namespace orv::host::gtk
