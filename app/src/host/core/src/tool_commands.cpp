/*
 * Registers the command that runs a bang command for the page. Its arguments are read one by one,
 * and the first bad one is answered as an error before any process starts.
 */
#include "host/tool_commands.hpp"

#include "toolexec/bang.hpp"
#include "toolexec/permission.hpp"

namespace orv::host {

void register_tool_commands(CommandTable& table) {
  // It runs a process: a task on a worker thread, answered when the process ends or times out.
  table.add({"run_bang_command", Runs::task, [](CommandContext& ctx) -> Reply {
               auto cmd = ctx.args().text("cmd");
               if (!cmd) return fail(cmd.error());
               auto work_dir = ctx.args().opt_text("workDir");
               if (!work_dir) return fail(work_dir.error());
               auto mode = ctx.args().opt_text("permissionMode");
               if (!mode) return fail(mode.error());
               auto approved = ctx.args().opt_flag("approved");
               if (!approved) return fail(approved.error());
               toolexec::BangOptions options;
               options.env = toolexec::program_policy_env();
               // An absent `approved` counts as false, so approval must be sent explicitly. An
               // absent work directory or mode is not replaced here but passed on for
               // run_bang_command to handle.
               return toolexec::run_bang_command(
                   toolexec::BangArgs{std::move(*cmd), std::move(*work_dir), std::move(*mode), approved->value_or(false)},
                   options);
             }});
}

}  // namespace orv::host
