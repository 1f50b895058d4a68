#pragma once
// Commands for the automated tests and benchmarks of the real program, registered only when it
// runs under automation (--automation).

#include "host/command.hpp"

namespace orv::host::gtk {

// "orv_selftest_echo" {value}: answers the value. "orv_selftest_stream" {count, onEvent}: sends
// the texts "0".."count-1" on the channel, then answers the count.
// "orv_selftest_crash" {fault}, on the window thread, and "orv_selftest_crash_worker" {fault}, on
// a worker: "stack_overflow" recurses without bound, "segv" writes to an unmapped address; the
// program then ends with a crash report and status 101.
// "orv_selftest_state" {name}: whether the shared state of that name ("BrowserState",
// "AgentState") is registered.
void register_selftest_commands(CommandTable& table);

}  // namespace orv::host::gtk
