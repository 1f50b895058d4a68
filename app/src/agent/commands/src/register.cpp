/*
 * Turns the page's named commands into calls of the session functions: a handler reads its
 * arguments, fetches the state it needs, calls one function and converts the result to a reply.
 * The first argument or state that cannot be read ends the handler with its error, before the
 * session function is called. The two turn commands instead open an event channel and give the
 * turn a callback holding the responder, so their answer comes when the turn ends. Services are
 * looked up for each command, while what must last between commands, such as the last token, is
 * kept in the agent state.
 */
#include "commands/register.hpp"

#include "commands/session_commands.hpp"
#include "commands/wiring.hpp"
#include "host/page_link.hpp"

namespace orv::commands {
namespace {

using host::CommandContext;
using host::Reply;
using host::Runs;

// Unwraps an argument or a state, or returns its error as the command's answer.
#define ORV_TAKE(var, expr)                            \
  auto var##_read = (expr);                            \
  if (!var##_read) return orv::fail(var##_read.error()); \
  auto var = std::move(*var##_read)

// The registered services, or those of the running program over the agent state.
std::shared_ptr<const SessionServices> services_of(CommandContext& ctx) {
  // A registered set is used whole; it is not mixed with the program's own parts.
  if (auto registered = ctx.state<SessionServices>("services")) return *registered;
  auto state = ctx.state<agent::AgentState>("state");
  // With neither services nor state the defaults apply, whose NoToolServers lets agent_list_mcp
  // answer an empty array instead of an error.
  if (!state) return std::make_shared<const SessionServices>();
  // Built anew for each command, so a change made to this object would be lost with it.
  return std::make_shared<const SessionServices>(program_services(**state));
}

// A deferred body: on failure before the turn the error goes back at once.
using Deferred = std::function<orv::Result<void>(CommandContext&, std::shared_ptr<host::Responder>)>;
// A command must be answered once. The bodies return an error only before they hand the responder
// on; after that they return success and the turn's callback answers. The body gets a copy of the
// pointer, so it is still valid here for the error.
host::DeferredBody deferred(Deferred body) {
  return [body = std::move(body)](CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
    if (auto started = body(ctx, responder); !started) responder->answer(orv::fail(started.error()));
  };
}

TurnEnd answer_with(std::shared_ptr<host::Responder> responder) {
  // An ended turn answers null, since its output goes through the event channel; a refusal or
  // failure answers its error.
  return [responder = std::move(responder)](agent::TurnOutcome outcome) {
    if (outcome) return responder->answer(host::JsonValue(nullptr));
    responder->answer(orv::fail(outcome.error()));
  };
}

// Both turn commands call this before reading other arguments, so a bad onEvent is reported ahead
// of a missing message. An empty channel from the opener becomes an error here, because the turn
// code dereferences the pointer without a check.
orv::Result<std::shared_ptr<records::EventChannel>> open_channel(CommandContext& ctx) {
  auto ref = ctx.args().channel("onEvent");
  if (!ref) return orv::fail(ref.error());
  auto opener = ctx.state<host::ChannelOpener>("app");
  if (!opener) return orv::fail(opener.error());
  auto channel = (*opener)->open(*ref);
  if (!channel) return orv::fail(std::string("channel not available"));
  return channel;
}

// The arguments both turn commands share, read in the order that names the first missing one;
// agent_run alone reads "images" (between "workDir" and "budgetUsdLimit").
orv::Result<void> read_turn_args(const host::ArgReader& a, TurnArgs& out, std::optional<Json>* images) {
  // ORV_TAKE expands to several statements and declares two locals, so it needs a block of its own
  // and cannot be the unbraced body of an if. When message and depth are both missing, the error
  // is the one for message.
  ORV_TAKE(message, a.text("message"));
  ORV_TAKE(agent_id, a.opt_text("agentId"));
  ORV_TAKE(agent_prompt, a.opt_text("agentPrompt"));
  ORV_TAKE(depth, a.text("depth"));
  ORV_TAKE(mode, a.opt_text("permissionMode"));
  ORV_TAKE(work_dir, a.opt_text("workDir"));
  // A null pointer stands for agent_resume: the key is not read at all, so an ill-typed images
  // value cannot fail a resume.
  if (images) {
    ORV_TAKE(array, a.opt_array("images"));
    if (array) *images = Json(std::move(*array));
  }
  ORV_TAKE(budget, a.opt_number("budgetUsdLimit"));
  ORV_TAKE(token, a.text("userToken"));
  // Filled only after each read has succeeded, so on an error these fields are as the caller made
  // them.
  out.message = std::move(message);
  out.agent_id = std::move(agent_id);
  out.agent_prompt = std::move(agent_prompt);
  out.depth = std::move(depth);
  out.permission_mode = std::move(mode);
  out.work_dir = std::move(work_dir);
  out.budget_usd_limit = budget;
  out.user_token = std::move(token);
  return {};
}

orv::Result<void> run_body(CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
  const auto& a = ctx.args();
  ORV_TAKE(channel, open_channel(ctx));
  RunArgs args;
  // images belongs to RunArgs and is out of reach through the TurnArgs reference, hence the
  // separate pointer.
  if (auto read = read_turn_args(a, args, &args.images); !read) return read;
  ORV_TAKE(session_id, a.opt_text("sessionId"));
  ORV_TAKE(wait, a.opt_whole("permissionWaitSecs"));
  ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
  args.session_id = std::move(session_id);
  args.permission_wait_secs = wait;
  // The services object lives until the end of this statement, so begin_agent_run has to copy what
  // the turn thread needs. From here on a refusal reaches the page through the callback, and the
  // body returns success all the same.
  begin_agent_run(state, *services_of(ctx), std::move(args), std::move(channel), answer_with(std::move(responder)));
  return {};
}

orv::Result<void> resume_body(CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
  const auto& a = ctx.args();
  ORV_TAKE(channel, open_channel(ctx));
  ResumeArgs args;
  // Required here and read before the shared arguments, so a resume lacking both sessionId and
  // message reports sessionId. agent_run reads its optional one after them.
  ORV_TAKE(session_id, a.text("sessionId"));
  if (auto read = read_turn_args(a, args, nullptr); !read) return read;
  ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
  args.session_id = std::move(session_id);
  begin_agent_resume(state, *services_of(ctx), std::move(args), std::move(channel),
                     answer_with(std::move(responder)));
  return {};
}

Reply null_reply() { return host::JsonValue(nullptr); }

}  // namespace

void register_session_commands(host::CommandTable& table) {
  // A turn command leaves the third field, the direct body, empty and gives a deferred one in the
  // fourth; the other commands do the reverse.
  table.add({"agent_run", Runs::task, {}, deferred(run_body)});
  table.add({"agent_resume", Runs::task, {}, deferred(resume_body)});

  table.add({"agent_interject", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(message, ctx.args().text("message"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // false tells the page that the session had no running turn and the message was not
               // queued.
               return host::JsonValue(agent_interject(*state, session_id, message));
             }});
  table.add({"agent_permission_reply", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(request_id, ctx.args().text("requestId"));
               ORV_TAKE(reply, ctx.args().text("reply"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // The answer is null whether or not the request was still open.
               agent_permission_reply(*state, request_id, reply);
               return null_reply();
             }});
  table.add({"agent_abort", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               agent_abort(*state, session_id);
               return null_reply();
             }});

  table.add({"agent_undo_last_turn", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // ORV_TAKE also unwraps the call's own result: a refusal becomes the command's
               // error, otherwise the number of removed messages is answered.
               ORV_TAKE(count, agent_undo_last_turn(*state, session_id));
               return host::JsonValue(count);
             }});
  table.add({"agent_delete_session", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // This result holds no value to move out, so ORV_TAKE does not fit and the error is
               // passed on by hand.
               if (auto done = agent_delete_session(*state, session_id); !done) return orv::fail(done.error());
               return null_reply();
             }});
  table.add({"read_session_messages", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // The result converts to a reply as it is, error included.
               return read_session_messages(*state, session_id);
             }});

  table.add({"agent_set_enabled_capabilities", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(names, ctx.args().text_list("names"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // The temporary shared pointer keeps the services alive until the call returns.
               agent_set_enabled_capabilities(*state, *services_of(ctx), names);
               return null_reply();
             }});
  table.add({"agent_mcp_set_enabled", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(name, ctx.args().text("name"));
               ORV_TAKE(enabled, ctx.args().flag("enabled"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               agent_mcp_set_enabled(*state, *services_of(ctx), name, enabled);
               return null_reply();
             }});
  table.add({"sync_user_token", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(token, ctx.args().text("token"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               sync_user_token(*state, *services_of(ctx), token);
               return null_reply();
             }});
  table.add({"agent_list_mcp", Runs::task, [](CommandContext& ctx) -> Reply {
               // Takes no arguments and does not insist on the agent state.
               return agent_list_mcp(*services_of(ctx));
             }});

  table.add({"agent_deep_verify", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(message_id, ctx.args().text("messageId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               // The session id comes first here, while agent_submit_feedback takes the message id
               // first. Both are strings, so the compiler would accept a swap.
               return agent_deep_verify(*state, *services_of(ctx), session_id, message_id);
             }});
  table.add({"agent_submit_feedback", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(message_id, ctx.args().text("messageId"));
               ORV_TAKE(session_id, ctx.args().text("sessionId"));
               ORV_TAKE(rating, ctx.args().text("rating"));
               // reasons and detail may be absent and then stay empty optionals; the three
               // arguments before them are required.
               ORV_TAKE(reasons, ctx.args().opt_text("reasons"));
               ORV_TAKE(detail, ctx.args().opt_text("detail"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               ORV_TAKE(id, agent_submit_feedback(*state, message_id, session_id, rating, reasons, detail));
               return host::JsonValue(id);
             }});
  table.add({"agent_get_feedback", Runs::task, [](CommandContext& ctx) -> Reply {
               ORV_TAKE(message_id, ctx.args().text("messageId"));
               ORV_TAKE(state, ctx.state<agent::AgentState>("state"));
               return agent_get_feedback(*state, message_id);
             }});
}

#undef ORV_TAKE

}  // namespace orv::commands
