#pragma once
// Snapshots of a work directory: full copies under <work dir>/.calvane/snapshots/<task id>/<name>,
// at most ten per task, rolled back on request.
//
// A snapshot is copied into a hidden ".tmp-<random>" folder beside the others and renamed into
// place only when the copy succeeded, so a partial copy is never listed, pruned or restored (the
// identifier check refuses the dot). The copying process holds a lock on that folder; a create
// removes the copies of processes that ended mid-copy (unlocked, untouched for `stale_copy_age`).
// A restore keeps in place what no snapshot can hold: folders
// on the skip list at any depth and files over 20 MiB.

#include "host/command.hpp"
#include "orv/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::workspace {

inline constexpr std::size_t max_snapshots_per_task = 10;
inline constexpr std::string_view snapshot_temp_prefix = ".tmp-";
inline constexpr std::chrono::seconds stale_copy_age{60};

inline constexpr std::size_t max_snapshot_id_bytes = 128;

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
Result<> validate_snapshot_id(std::string_view id);

// "<seconds>-<label with every character but ASCII letters, digits, "-" and "_" removed>", cut
// to 128 bytes: always a name validate_snapshot_id accepts.
std::string snapshot_name(std::int64_t unix_seconds, std::string_view label);

// Copies the work directory into a new snapshot of the task and prunes the oldest beyond ten;
// answers the snapshot's name. A name taken already (same second, same label) is replaced whole.
Result<std::string> snapshot_create(std::string_view work_dir, std::string_view task_id, std::string_view label,
                                    std::int64_t unix_seconds);

// The task's snapshot names in ascending byte order (oldest first); none when it has none.
Result<std::vector<std::string>> snapshot_list(std::string_view work_dir, std::string_view task_id);

// Clears the work directory (but the skip-list entries and what no snapshot holds) and copies
// the snapshot back; answers the snapshot's name.
Result<std::string> snapshot_restore(std::string_view work_dir, std::string_view task_id, std::string_view snapshot);

// snapshot_create, snapshot_list, snapshot_restore (Runs::blocking).
void register_snapshot_commands(host::CommandTable& table);

}  // namespace orv::workspace
