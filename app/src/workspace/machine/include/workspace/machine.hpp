#pragma once
// Which computer the program runs on: a network adapter's hardware address and the host name.
// Neither ever fails: an answer that cannot be found is an empty text.
//
// Adapters come from the kernel's list (/sys/class/net): physical ones (with a "device" link)
// before virtual ones, each group by interface index; the loopback, interfaces that are not
// Ethernet and all-zero addresses are passed over. The address is written as the Windows tool
// writes it: upper-case hexadecimal pairs joined by "-".

#include "host/command.hpp"
#include "orv/platform.hpp"

#include <filesystem>
#include <string>

namespace orv::workspace {

// The first qualifying adapter's address under `net_root` ("/sys/class/net" on a real system).
std::string mac_address(const std::filesystem::path& net_root = "/sys/class/net");

// COMPUTERNAME when set and valid text, else the system's host name.
std::string host_name(const platform::Host& host = platform::system_host());

// get_mac_address, get_hostname (Runs::blocking).
void register_machine_commands(host::CommandTable& table);

}  // namespace orv::workspace
