#pragma once
// Two commands for the automated tests and benchmarks of the bridge, registered only when the
// program runs under automation (--automation).

#include "host/command.hpp"

namespace orv::host::gtk {

// "orv_selftest_echo" {value}: answers the value. "orv_selftest_stream" {count, onEvent}: sends
// the texts "0".."count-1" on the channel, then answers the count.
void register_selftest_commands(CommandTable& table);

}  // namespace orv::host::gtk
