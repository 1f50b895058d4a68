/*
 * Turns page requests into desktop notifications and answers permission queries from the
 * notifier's availability. The registered handlers share one Notifier through shared_ptr copies,
 * so it lives as long as they do. notify and show are the same handler: it reads the fields, then
 * passes them on.
 */
#include "host/notification_plugin.hpp"

namespace orv::host {

namespace {

// The notification's fields: under "options" (the plugin's form), or at the top level.
Result<Notification> read_notification(CommandContext& ctx) {
  auto options = ctx.args().opt_object("options");
  if (!options) return fail(std::move(options).error());
  Notification n;
  if (*options) {
    const auto& o = **options;
    // A field that is missing or not a string counts as empty here, while the top-level form
    // passes on an argument error.
    auto text = [&](const char* key) {
      const auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    n.title = text("title");
    n.body = text("body");
    n.icon = text("icon");
  } else {
    auto title = ctx.args().opt_text("title");
    if (!title) return fail(std::move(title).error());
    auto body = ctx.args().opt_text("body");
    if (!body) return fail(std::move(body).error());
    n.title = title->value_or("");
    n.body = body->value_or("");
  }
  // Either one is enough: a title of "Done" with no body passes.
  if (n.title.empty() && n.body.empty()) return fail(std::string("a notification needs a title or a body"));
  return n;
}

}  // namespace

void register_notification_plugin(CommandTable& table, std::shared_ptr<Notifier> notifier) {
  auto notify = [notifier](CommandContext& ctx) -> Reply {
    auto n = read_notification(ctx);
    if (!n) return fail(std::move(n).error());
    auto shown = notifier->notify(*n);
    if (!shown) return fail(std::move(shown).error());
    return nullptr;
  };
  table.add({"plugin:notification|notify", Runs::blocking, notify});
  table.add({"plugin:notification|show", Runs::blocking, notify});
  table.add({"plugin:notification|is_permission_granted", Runs::blocking,
             [notifier](CommandContext&) -> Reply { return JsonValue(notifier->available()); }});
  // Nobody is asked: requesting permission just reports whether the notifier is available.
  auto state = [notifier](CommandContext&) -> Reply { return JsonValue(notifier->available() ? "granted" : "denied"); };
  table.add({"plugin:notification|request_permission", Runs::blocking, state});
  table.add({"plugin:notification|permission_state", Runs::blocking, state});
}

}  // namespace orv::host
