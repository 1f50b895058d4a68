/*
 * Registers commands that let a test drive the real program: echoes as JSON and as bytes, a stream
 * of channel messages, forced crashes and a look at the shared state. Each handler reads its
 * arguments first and turns a bad one into a failed answer before it does its work. One crash
 * handler serves two commands, which differ in where they run.
 */
#include "selftest_commands.hpp"

#include "agent/agent_state.hpp"
#include "browser/browser_state.hpp"
#include "host/json_text_reply.hpp"
#include "host/page_link.hpp"

#include <cstdint>
#include <limits>

namespace orv::host::gtk {

namespace {

// Recurses until the stack runs out; the limit is never reached and only keeps the recursion
// well-defined.
[[gnu::noinline]] std::uint64_t recurse(std::uint64_t depth, std::uint64_t limit) {
  // A volatile buffer has to be written, so each level really uses at least 512 bytes of stack.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= limit) return static_cast<std::uint64_t>(frame[0]);
  // The addition after the call keeps this from being a tail call, which could be turned into a
  // loop that never fills the stack.
  return recurse(depth + 1, limit) + static_cast<std::uint64_t>(frame[0]);
}

// Volatile, so the address is loaded at run time and the compiler cannot reason about a write to a
// known constant.
volatile std::uintptr_t unmapped_address = 16;

Reply crash(CommandContext& ctx) {
  auto fault = ctx.args().text("fault");
  if (!fault) return fail(fault.error());
  if (*fault == "stack_overflow") return recurse(0, std::numeric_limits<std::uint64_t>::max());
  if (*fault == "segv") {
    *reinterpret_cast<volatile int*>(unmapped_address) = 1;
    return nullptr;
  }
  return fail("unknown fault " + *fault);
}

}  // namespace

void register_selftest_commands(CommandTable& table) {
  table.add({"orv_selftest_echo", Runs::now, [](CommandContext& ctx) -> Reply {
               auto v = ctx.args().value("value");
               if (!v) return fail(v.error());
               return JsonValue(*v);
             }});
  // The bytes of `data` answered back as bytes.
  CommandSpec echo_bytes{"orv_selftest_echo_bytes", Runs::task, {}};
  // Uses the deferred form because the bytes are answered through the responder instead of being
  // returned as a Reply.
  echo_bytes.deferred = [](CommandContext& ctx, std::shared_ptr<Responder> responder) {
    auto data = ctx.args().bytes("data");
    if (!data) return responder->answer(fail(data.error()));
    answer_bytes(*responder, std::string(data->begin(), data->end()));
  };
  table.add(std::move(echo_bytes));
  table.add({"orv_selftest_stream", Runs::task, [](CommandContext& ctx) -> Reply {
               auto count = ctx.args().count("count");
               if (!count) return fail(count.error());
               auto ref = ctx.args().channel("onEvent");
               if (!ref) return fail(ref.error());
               // Set: the command fails after its messages, as a turn ends with its Error event.
               auto fails = ctx.args().opt_flag("fail");
               if (!fails) return fail(fails.error());
               auto opener = ctx.state<ChannelOpener>("app");
               if (!opener) return fail(opener.error());
               auto channel = (*opener)->open(*ref);
               for (std::uint32_t i = 0; i < *count; ++i) {
                 // The first failed send ends the command with that error, and the count is not
                 // answered.
                 if (auto sent = channel->send(std::to_string(i)); !sent) return fail(sent.error());
               }
               // With count 3 and the flag set, "0", "1" and "2" are sent and the answer is the
               // failure "failed after 3"; a missing flag counts as false.
               if (fails->value_or(false)) return fail("failed after " + std::to_string(*count));
               return *count;
             }});
  table.add({"orv_selftest_crash", Runs::now, crash});
  table.add({"orv_selftest_crash_worker", Runs::task, crash});
  table.add({"orv_selftest_state", Runs::now, [](CommandContext& ctx) -> Reply {
               auto name = ctx.args().text("name");
               if (!name) return fail(name.error());
               // The state is looked up by type, so each name a test may ask for needs its own
               // line here. The answer is true or false; an unlisted name is a failure.
               if (*name == "BrowserState") return ctx.state<browser::BrowserState>("state").has_value();
               if (*name == "AgentState") return ctx.state<agent::AgentState>("state").has_value();
               return fail("unknown state " + *name);
             }});
}

}  // namespace orv::host::gtk
