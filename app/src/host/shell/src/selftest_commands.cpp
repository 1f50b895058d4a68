#include "selftest_commands.hpp"

#include "host/page_link.hpp"

namespace orv::host::gtk {

void register_selftest_commands(CommandTable& table) {
  table.add({"orv_selftest_echo", Runs::now, [](CommandContext& ctx) -> Reply {
               auto v = ctx.args().value("value");
               if (!v) return fail(v.error());
               return JsonValue(*v);
             }});
  table.add({"orv_selftest_stream", Runs::task, [](CommandContext& ctx) -> Reply {
               auto count = ctx.args().count("count");
               if (!count) return fail(count.error());
               auto ref = ctx.args().channel("onEvent");
               if (!ref) return fail(ref.error());
               auto opener = ctx.state<ChannelOpener>("app");
               if (!opener) return fail(opener.error());
               auto channel = (*opener)->open(*ref);
               for (std::uint32_t i = 0; i < *count; ++i) {
                 if (auto sent = channel->send(std::to_string(i)); !sent) return fail(sent.error());
               }
               return *count;
             }});
}

}  // namespace orv::host::gtk
