/*
 * Registers the browser commands in the host's table. Each handler fetches the state, paths or
 * arguments it needs from the command context, forwards to one BrowserControl call and answers
 * with its result, or with null where there is nothing to report. The handlers share ownership of
 * a single BrowserControl. Launch alone also takes an event sink, through which page events keep
 * reaching the host after the command has returned.
 */
#include "browser/commands.hpp"

#include "host/host_paths.hpp"
#include "host/page_link.hpp"

namespace orv::browser {
namespace {

using host::CommandContext;
using host::Reply;

// Converts by way of JSON text. nlohmann::json has already sorted the object keys, so the order in
// which the browser sent them is not restored.
host::JsonValue ordered(const nlohmann::json& value) { return host::JsonValue::parse(value.dump()); }

// The returned function owns a share of the sink, because the session calls it long after the
// launch command is over. The outcome of an emit is dropped, so a failed delivery does not disturb
// the session.
EmitEvent emitter(std::shared_ptr<host::EventSink> sink) {
  return [sink = std::move(sink)](std::string_view event, std::string payload) { (void)sink->emit(event, std::move(payload)); };
}

}  // namespace

void register_browser_commands(host::CommandTable& table, std::shared_ptr<BrowserControl> control) {
  auto add = [&](std::string name, std::function<Reply(CommandContext&, BrowserControl&)> body) {
    // The shared pointer is copied into every handler, so the BrowserControl lives at least as
    // long as any registered command.
    table.add(host::CommandSpec{std::move(name), host::Runs::task,
                                [control, body = std::move(body)](CommandContext& ctx) { return body(ctx, *control); }});
  };
  add("browser_launch", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(state, ctx.state<BrowserState>("state"));
    ORV_TRY(paths, ctx.state<host::HostPaths>("app"));
    ORV_TRY(sink, ctx.state<host::EventSink>("app"));
    LaunchPlaces places{(*paths)->app_data_dir(), (*paths)->resolve_data_root()};
    return c.launch(**state, places, emitter(*sink));
  });
  add("browser_status", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(state, ctx.state<BrowserState>("state"));
    return c.status(**state);
  });
  add("browser_close", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(state, ctx.state<BrowserState>("state"));
    c.close(**state);
    return nullptr;
  });
  add("browser_clear_data", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(state, ctx.state<BrowserState>("state"));
    ORV_TRY(paths, ctx.state<host::HostPaths>("app"));
    ORV_TRY(done, c.clear_data(**state, (*paths)->app_data_dir()));
    return nullptr;
  });
  add("browser_data_info", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(paths, ctx.state<host::HostPaths>("app"));
    return c.data_info((*paths)->app_data_dir());
  });
  add("browser_navigate", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(url, ctx.args().text("url"));
    ORV_TRY(state, ctx.state<BrowserState>("state"));
    ORV_TRY(result, c.navigate(**state, *url));
    return ordered(*result);
  });
  add("browser_click", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(selector, ctx.args().text("selector"));
    return c.click(*selector);
  });
  add("browser_type", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(selector, ctx.args().text("selector"));
    ORV_TRY(text, ctx.args().text("text"));
    return c.type(*selector, *text);
  });
  add("browser_eval", [](CommandContext& ctx, BrowserControl& c) -> Reply {
    ORV_TRY(js, ctx.args().text("js"));
    ORV_TRY(value, c.evaluate(*js));
    return ordered(*value);
  });
  add("browser_screenshot", [](CommandContext&, BrowserControl& c) -> Reply {
    ORV_TRY(shot, c.screenshot());
    return host::JsonValue(std::move(*shot));
  });
}

}  // namespace orv::browser
