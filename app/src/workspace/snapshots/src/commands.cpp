/*
 * Offers snapshot create, list and restore as named commands. Each handler reads its text
 * arguments, hands them unchecked to the snapshot function, which validates them, and turns the
 * result into the reply.
 */
#include "workspace/snapshots.hpp"

#include <chrono>

namespace orv::workspace {
namespace {

using host::CommandContext;
using host::Reply;

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 0, the same floor snapshot_name applies.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

void register_snapshot_commands(host::CommandTable& table) {
  // Copies can be large: on a worker, answered when done.
  table.add({"snapshot_create", host::Runs::blocking, [](CommandContext& ctx) -> Reply {
               ORV_TRY(work_dir, ctx.args().text("workDir"));
               ORV_TRY(task_id, ctx.args().text("taskId"));
               ORV_TRY(label, ctx.args().text("label"));
               // The time goes in as whole seconds and starts the name: 1700000000 with label "my
               // edit" gives "1700000000-myedit". That name is what snapshot_restore takes.
               ORV_TRY(name, snapshot_create(*work_dir, *task_id, *label, now_seconds()));
               return *name;
             }});
  table.add({"snapshot_list", host::Runs::blocking, [](CommandContext& ctx) -> Reply {
               ORV_TRY(work_dir, ctx.args().text("workDir"));
               ORV_TRY(task_id, ctx.args().text("taskId"));
               // Listing makes just the light check, so a directory that does not exist gives an
               // empty list.
               ORV_TRY(names, snapshot_list(*work_dir, *task_id));
               return host::JsonValue(*names);
             }});
  table.add({"snapshot_restore", host::Runs::blocking, [](CommandContext& ctx) -> Reply {
               ORV_TRY(work_dir, ctx.args().text("workDir"));
               ORV_TRY(task_id, ctx.args().text("taskId"));
               ORV_TRY(snapshot, ctx.args().text("snapshot"));
               // Overwrites the work directory's content; the reply repeats the snapshot name.
               ORV_TRY(name, snapshot_restore(*work_dir, *task_id, *snapshot));
               return *name;
             }});
}

}  // namespace orv::workspace
