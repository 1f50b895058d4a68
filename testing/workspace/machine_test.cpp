/*
 * Builds fake network trees in a temporary folder and an in-memory host, then checks which adapter
 * address and which host name identify the machine. The adapter test removes adapters step by
 * step, so its later checks depend on the removals before them.
 */
#include "workspace/machine.hpp"

#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using namespace orv::workspace;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

void adapter(const fs::path& net, const std::string& name, const std::string& type, const std::string& address, int index,
             bool physical) {
  write_text(net / name / "type", type + "\n");
  write_text(net / name / "address", address + "\n");
  write_text(net / name / "ifindex", std::to_string(index) + "\n");
  // The link dangles in the temporary tree, so its mere presence has to mark an adapter as
  // physical.
  if (physical) fs::create_directory_symlink("../../devices/pci0000:00", net / name / "device");
}

struct Env : orv::platform::Host {
  std::map<std::string, std::string> vars;
  std::string name = "box";
  std::optional<std::string> env(std::string_view key) const override {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::string host_name() const override { return name; }
};

}  // namespace

TEST(MachineIdentity, PhysicalAdaptersFirstByIndex) {
  TempDir tmp;
  const fs::path net = tmp / "net";
  adapter(net, "lo", "772", "00:00:00:00:00:00", 1, false);
  adapter(net, "docker0", "1", "02:42:ac:11:00:01", 2, false);
  adapter(net, "tun0", "65534", "", 3, false);
  adapter(net, "enp3s0", "1", "00:15:5d:8b:1e:47", 5, true);
  adapter(net, "enp1s0", "1", "00:00:00:00:00:00", 4, true);  // all zeros: passed over
  adapter(net, "wlp2s0", "1", "a4:c3:f0:11:22:33", 6, true);
  // Being physical outranks a lower index: docker0 at 2 loses to enp3s0 at 5, which in turn beats
  // wlp2s0 at 6.
  EXPECT_EQ(mac_address(net), "00-15-5D-8B-1E-47");

  fs::remove_all(net / "enp3s0");
  fs::remove_all(net / "wlp2s0");
  EXPECT_EQ(mac_address(net), "02-42-AC-11-00-01") << "a virtual adapter when there is no physical one";
  fs::remove_all(net / "docker0");
  // What is left has a loopback type, an empty address or a zero address, so the result is empty.
  EXPECT_EQ(mac_address(net), "");
  EXPECT_EQ(mac_address(tmp / "missing"), "");
}

TEST(MachineIdentity, HostName) {
  Env env;
  EXPECT_EQ(host_name(env), "box");
  env.vars["COMPUTERNAME"] = "DESK-1";
  EXPECT_EQ(host_name(env), "DESK-1");
  // A lone 0xFF byte is not valid UTF-8; the answer is then empty and does not fall back to "box".
  env.vars["COMPUTERNAME"] = "\xff";
  EXPECT_EQ(host_name(env), "");
}
