/*
 * Serves the plugin-shaped update commands and remembers offers between them. A check stores its
 * offer in a shared Offers table and gives the page a number; the install takes the offer back by
 * that number, so the page never supplies the URL or signature itself. Download progress goes to a
 * channel the page names in its call, and the final result goes through the Responder. The table
 * is held by shared_ptr in both handlers, so it lives as long as either of them.
 */
#include "workspace/updater_plugin.hpp"

#include "host/page_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace orv::workspace {

namespace {

// The offers the page has seen, by resource id, until installed.
class Offers {
 public:
  // Ids start at 1 and are not reused. The map is ordered by id, so its first entry is the oldest
  // offer: keeping a 17th one drops the one with the lowest id.
  std::uint64_t keep(AvailableUpdate update) {
    std::lock_guard lock(mutex_);
    const auto rid = ++last_;
    offers_.emplace(rid, std::move(update));
    // A page that checks every few hours and never installs keeps a handful at most.
    while (offers_.size() > 16) offers_.erase(offers_.begin());
    return rid;
  }
  // Removes the offer while handing it out, under one lock, so two calls with the same id cannot
  // both get it. An install that fails later has used its offer up, and the page must check again.
  std::optional<AvailableUpdate> take(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::nullopt;
    auto update = std::move(it->second);
    offers_.erase(it);
    return update;
  }

 private:
  // Guards both the counter and the map.
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, AvailableUpdate> offers_;
};

void send(host::Channel& channel, const nlohmann::json& message) { (void)channel.send(message.dump()); }

}  // namespace

void register_updater_plugin(host::CommandTable& table, ObtainUpdater obtain, std::shared_ptr<Restarter> restarter) {
  auto offers = std::make_shared<Offers>();

  table.add({"plugin:updater|check", host::Runs::task, [obtain, offers](host::CommandContext&) -> host::Reply {
               auto updater = obtain();
               if (!updater) return fail(std::move(updater).error());
               auto offered = updater->check();
               if (!offered) return fail(std::move(offered).error());
               if (!offered->has_value()) return nullptr;
               const AvailableUpdate& u = **offered;
               host::JsonValue raw = {{"version", u.version}, {"url", u.url}, {"notes", u.notes}};
               // The date is null because an AvailableUpdate carries none. The signature stays out
               // of what the page receives; it is kept with the offer.
               host::JsonValue meta = {{"currentVersion", u.current_version}, {"version", u.version}, {"date", nullptr},
                                       {"body", u.notes}, {"rawJson", std::move(raw)}};
               meta["rid"] = offers->keep(u);
               return meta;
             }});

  host::CommandSpec install{"plugin:updater|download_and_install", host::Runs::task, {}};
  install.deferred = [obtain, offers, restarter](host::CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
    // The arguments and the channel are settled before the offer is taken, so a malformed call
    // does not use it up.
    auto rid_value = ctx.args().value("rid");
    if (!rid_value || !rid_value->is_number_unsigned()) return responder->answer(fail(std::string("invalid args `rid` for command `download_and_install`")));
    auto ref = ctx.args().channel("onEvent");
    if (!ref) return responder->answer(fail(std::move(ref).error()));
    auto opener = ctx.state<host::ChannelOpener>("app");
    if (!opener) return responder->answer(fail(std::move(opener).error()));
    auto channel = (*opener)->open(*ref);
    if (!channel) return responder->answer(fail(std::string("channel not available")));
    auto update = offers->take(rid_value->get<std::uint64_t>());
    if (!update) return responder->answer(fail(std::string("the update resource is gone: check for updates again")));
    auto updater = obtain();
    if (!updater) return responder->answer(fail(std::move(updater).error()));
    // Makes "Started" go out once, with the first piece, since the announced length is first known
    // there.
    bool started = false;
    auto installed = updater->download_and_install(
        *update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          if (!started) {
            started = true;
            send(*channel, {{"event", "Started"}, {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}}}});
          }
          send(*channel, {{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        },
        [&] {
          // A package without a single piece still gets its "Started", so the page sees the events
          // in the same order. "Finished" marks the end of the download only: verification and
          // unpacking follow, and the command can still answer with an error.
          if (!started) send(*channel, {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
          send(*channel, {{"event", "Finished"}});
        });
    if (!installed) return responder->answer(fail(std::move(installed).error()));
    // The answer comes before the restart, which replaces the process.
    responder->answer(host::JsonValue(nullptr));
    if (restarter) restarter->restart(*installed);
  };
  table.add(std::move(install));

  const auto one_step = [](std::string_view key) {
    return fmt::format("{} is not offered: this updater downloads, verifies and installs in one step "
                       "(plugin:updater|download_and_install)",
                       key);
  };
  // The two names are registered so that a page calling them gets an explanation in place of an
  // unknown command. The captured pointers refer to string literals and stay valid.
  for (const char* key : {"plugin:updater|download", "plugin:updater|install"}) {
    table.add({key, host::Runs::now, [key, one_step](host::CommandContext&) -> host::Reply { return fail(one_step(key)); }});
  }
}

}  // namespace orv::workspace
