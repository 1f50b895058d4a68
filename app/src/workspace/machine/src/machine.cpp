/*
 * Picks one adapter address out of a sysfs-style folder tree and finds the host name, both offered
 * as commands without arguments. mac_address reads small one-line files per interface, drops those
 * that do not qualify, ranks the rest and returns the best. Unreadable files come back as empty
 * text and so fail the same tests as wrong content.
 */
#include "workspace/machine.hpp"

#include "orv/text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "aa:bb:cc:dd:ee:ff" → "AA-BB-CC-DD-EE-FF"; empty for anything else or all zeros.
std::string windows_form(std::string_view address) {
  // Six pairs and five separators make 17 characters; the separators sit at 2, 5, 8, 11 and 14,
  // which are the positions where i % 3 is 2.
  if (address.size() != 17) return {};
  std::string out(address);
  bool nonzero = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i % 3 == 2) {
      if (c != ':') return {};
      c = '-';
      continue;
    }
    // Upper-casing comes first, so the check below needs to accept only digits and A to F.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    if (c != '0') nonzero = true;
  }
  return nonzero ? out : std::string();
}

}  // namespace

std::string mac_address(const fs::path& net_root) {
  struct Adapter {
    bool physical;
    long index;
    std::string address;
  };
  std::vector<Adapter> adapters;
  std::error_code ec;
  fs::directory_iterator it(net_root, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    if (dir.filename() == "lo") continue;
    if (first_line(dir / "type") != "1") continue;  // ARPHRD_ETHER
    std::string address = windows_form(first_line(dir / "address"));
    if (address.empty()) continue;
    long index = 0;
    try {
      index = std::stol(first_line(dir / "ifindex"));
    } catch (...) {
      // An unreadable index does not drop the adapter; as 0 it sorts ahead of the positive indexes
      // in its group.
      index = 0;
    }
    std::error_code dev_ec;
    // symlink_status looks at the link itself, so a "device" link counts even if its target cannot
    // be reached.
    const bool physical = fs::exists(fs::symlink_status(dir / "device", dev_ec));
    adapters.push_back({physical, index, std::move(address)});
  }
  if (adapters.empty()) return {};
  // With a virtual adapter at index 2 and physical ones at 5 and 3, the one at 3 wins. Equal keys
  // keep the order of the folder listing.
  std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
    if (a.physical != b.physical) return a.physical;
    return a.index < b.index;
  });
  return adapters.front().address;
}

std::string host_name(const platform::Host& host) {
  // The system is asked only when the variable is unset; a set value that is not valid UTF-8 gives
  // empty text.
  if (auto name = host.env("COMPUTERNAME")) return text::is_valid_utf8(*name) ? *name : std::string();
  return host.host_name();
}

void register_machine_commands(host::CommandTable& table) {
  table.add({"get_mac_address", host::Runs::blocking,
             [](host::CommandContext&) -> host::Reply { return host::JsonValue(mac_address()); }});
  table.add({"get_hostname", host::Runs::blocking,
             [](host::CommandContext&) -> host::Reply { return host::JsonValue(host_name()); }});
}

}  // namespace orv::workspace
