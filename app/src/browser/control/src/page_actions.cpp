// The DevTools call and the page operations built on it, all on the I/O thread.
#include "browser/cdp_messages.hpp"
#include "browser/page_script.hpp"
#include "orv/json.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace orv::browser {
namespace {


}  // namespace

// Queues one command for the session and sleeps until its reply slot is answered, closed or past
// its deadline. The other page operations go through here, so their link, queue and timeout
// failures all originate in this function.
asio::awaitable<Result<std::string>> cdp_call_async(BrowserControl::Impl& rt, std::string method,
                                                    std::string params_json) {
  // The copy keeps the session's channel open until this call returns.
  const std::shared_ptr<CdpLink> link = rt.link_cell;
  if (!link) co_return fail(std::string(text_no_link));
  CommandQueue& queue = *link->queue;
  // The condition is tested again after each wake-up, because another waiting sender may have
  // taken the free place first, or the session may have ended meanwhile.
  while (!queue.receiver_gone && queue.items.size() >= CommandQueue::capacity) {
    co_await queue.room.async_wait(use_tuple);
  }
  if (queue.receiver_gone) co_return fail(std::string(text_session_gone));
  // The slot is shared with the queued command, so a reply that arrives after this caller has
  // timed out still has a valid object to land in.
  auto slot = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
  // The deadline is set before the command is queued. There is no suspension between the push and
  // the wait, so on this single thread no reply can cancel the timer before the wait has begun.
  slot->timer.expires_after(rt.settings.call_limit);
  // The method is copied rather than moved because the timeout message still needs it.
  queue.items.push_back(CdpCall{method, std::move(params_json), slot});
  queue.notify_session();
  co_await slot->timer.async_wait(use_tuple);
  // The wait ends the same way for a reply, a closed session and an expired deadline, so the
  // slot's fields tell them apart. With neither set, the time ran out.
  if (slot->outcome) co_return std::move(*slot->outcome);
  if (slot->closed) co_return fail(std::string(text_no_reply));
  co_return fail(fmt::format("CDP 调用 {} 超时（30s 未回包，浏览器可能假死）", method));
}

// Evaluates a script in the page and reads x and y out of the returned object. The values are
// relative to the viewport, which is also what the mouse events expect.
asio::awaitable<Result<Point>> cdp_element_center(BrowserControl::Impl& rt, std::string selector) {
  const nlohmann::json params = {{"expression", element_center_script(selector)}, {"returnByValue", true}};
  auto reply = co_await cdp_call_async(rt, "Runtime.evaluate", json::to_text(params));
  if (!reply) co_return fail(std::move(reply).error());
  const auto parsed = json::parse(*reply);
  const nlohmann::json* x = parsed ? json_at(*parsed, {"result", "value", "x"}) : nullptr;
  const nlohmann::json* y = parsed ? json_at(*parsed, {"result", "value", "y"}) : nullptr;
  // An unreadable reply, a selector without a match (the script yields null) and non-numeric
  // coordinates all end in the same error.
  if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) {
    co_return fail(fmt::format("找不到元素或无坐标：{}", selector));
  }
  co_return Point{x->get<double>(), y->get<double>()};
}

namespace {

std::string mouse_params(std::string_view type, Point at) {
  nlohmann::json params = nlohmann::json::object();
  params["type"] = type;
  params["x"] = at.x;
  params["y"] = at.y;
  params["button"] = "left";
  params["clickCount"] = 1;
  return json::to_text(params);
}

}  // namespace

// The centre is looked up once and used for both events, so press and release hit the same point
// even if the page shifts between them. The point is handed back on success.
asio::awaitable<Result<Point>> cdp_click(BrowserControl::Impl& rt, std::string selector) {
  auto at = co_await cdp_element_center(rt, std::move(selector));
  if (!at) co_return at;
  if (auto r = co_await cdp_call_async(rt, "Input.dispatchMouseEvent", mouse_params("mousePressed", *at)); !r) {
    co_return fail(std::move(r).error());
  }
  if (auto r = co_await cdp_call_async(rt, "Input.dispatchMouseEvent", mouse_params("mouseReleased", *at)); !r) {
    co_return fail(std::move(r).error());
  }
  co_return at;
}

// The click comes first to give the element focus, since Input.insertText goes to whatever is
// focused and takes no selector.
asio::awaitable<Result<>> cdp_type(BrowserControl::Impl& rt, std::string selector, std::string text) {
  auto at = co_await cdp_click(rt, std::move(selector));
  if (!at) co_return fail(std::move(at).error());
  const nlohmann::json params = {{"text", text}};
  if (auto r = co_await cdp_call_async(rt, "Input.insertText", json::to_text(params)); !r) {
    co_return fail(std::move(r).error());
  }
  co_return Result<>{};
}

asio::awaitable<Result<std::string>> cdp_evaluate(BrowserControl::Impl& rt, std::string js) {
  // With awaitPromise, a script that returns a promise is answered with its settled value. With
  // returnByValue, the result is plain JSON and not an object handle.
  const nlohmann::json params = {{"awaitPromise", true}, {"expression", js}, {"returnByValue", true}};
  auto reply = co_await cdp_call_async(rt, "Runtime.evaluate", json::to_text(params));
  if (!reply) co_return reply;
  const auto parsed = json::parse(*reply);
  if (!parsed) co_return std::string("null");
  // A script that throws still gets a successful protocol reply, so the exception has to be looked
  // for inside it and turned into a failure.
  if (parsed->is_object() && parsed->contains("exceptionDetails")) {
    const auto* description = json_at(*parsed, {"exceptionDetails", "exception", "description"});
    if (description != nullptr && description->is_string()) co_return fail(description->get<std::string>());
    co_return fail("执行异常");
  }
  const auto* value = json_at(*parsed, {"result", "value"});
  // An undefined result carries no value member and becomes null. A string result keeps its JSON
  // quotes.
  co_return value == nullptr ? std::string("null") : json::to_text(*value);
}

// There are two levels of absence: a failed call is an error, while an unreadable reply is success
// with an empty optional. The image stays the base64 text that the browser sent.
asio::awaitable<Result<std::optional<std::string>>> cdp_screenshot(BrowserControl::Impl& rt) {
  auto reply = co_await cdp_call_async(rt, "Page.captureScreenshot", R"({"format":"png"})");
  if (!reply) co_return fail(std::move(reply).error());
  const auto parsed = json::parse(*reply);
  if (!parsed) co_return std::optional<std::string>{};
  co_return json::get_string(*parsed, "data");
}

// The reply is passed on unparsed and does not mean that the page has finished loading.
asio::awaitable<Result<std::string>> cdp_navigate(BrowserControl::Impl& rt, std::string url) {
  const nlohmann::json params = {{"url", url}};
  co_return co_await cdp_call_async(rt, "Page.navigate", json::to_text(params));
}

}  // namespace orv::browser
