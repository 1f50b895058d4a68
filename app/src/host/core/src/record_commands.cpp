/*
 * Adds the two agent record commands to the command table. Each handler reads what it needs,
 * fetches the shared agent state and lends that state's event store to the records layer; the
 * first failing step becomes the reply.
 */
#include "host/record_commands.hpp"

#include "agent/agent_state.hpp"
#include "records/commands.hpp"

namespace orv::host {

void register_record_commands(CommandTable& table) {
  table.add({"agent_search_messages", Runs::task, [](CommandContext& ctx) -> Reply {
               auto query = ctx.args().text("query");
               if (!query) return fail(query.error());
               auto limit = ctx.args().opt_whole("limit");
               if (!limit) return fail(limit.error());
               // Set-up manages this state only after the event store has opened, so the result is
               // tested before both dereferences below.
               auto state = ctx.state<agent::AgentState>("state");
               if (!state) return fail(state.error());
               return records::agent_search_messages(*(*state)->event_store, *query, *limit);
             }});
  table.add({"agent_list_resumable", Runs::task, [](CommandContext& ctx) -> Reply {
               auto state = ctx.state<agent::AgentState>("state");
               if (!state) return fail(state.error());
               return records::agent_list_resumable(*(*state)->event_store);
             }});
}

}  // namespace orv::host
