#pragma once
// The application updater: asks the vendor's update endpoint whether a newer version is offered,
// downloads its package, verifies the package's minisign signature and installs it in place of
// the running copy.
//
// Check: GET of the endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in
// ("linux", this build's architecture, the running version). 204: nothing offered. 200: a JSON
// object {"version", "url", "signature" (Base64 of the .minisig file), "notes"?}; an offer that is
// not newer by semantic versioning counts as nothing. The package's URL must lie on the vendor
// origin.
//
// Install: only into the program's own folder, and only when that folder is writable and holds
// the marker file ".orvanta-install" that every package carries (a copy from a package manager,
// or a build tree, is not ours to replace). The package (a ZIP with execute bits) is unpacked
// into a sibling folder, which then takes the installed folder's place in one rename; until that
// rename a failure leaves the installed copy untouched. One install runs at a time.

#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::workspace {

inline constexpr std::string_view install_marker_name = ".orvanta-install";

struct UpdaterConfig {
  std::string endpoint;  // URL template with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;    // Base64 of a minisign public key file
};

struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::string url;
  std::string signature;  // the .minisig file's text
  std::string notes;
};

struct UpdateSite {
  std::filesystem::path install_dir;   // the folder the running program lives in
  std::filesystem::path download_dir;  // where a package waits while it is verified
  std::string origin;                  // the vendor origin packages must come from
};

// -1, 0, 1 as a is older than, equal to or newer than b (semantic versioning: numbers compared as
// numbers, a pre-release below its release); absent when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  // Piece length and the announced total (the response's Content-Length, when it gave one).
  using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using OnFinish = std::function<void()>;

  // An updater for the configuration; an error when the key or endpoint is unusable.
  static Result<Updater> create(UpdaterConfig config, std::string current_version, UpdateSite site);

  // The offered update, or nothing.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads, verifies and installs; answers the path of the installed program (the running
  // program's file name inside the replaced folder).
  Result<std::filesystem::path> download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                                     const OnFinish& on_finish) const;

  const std::string& current_version() const { return current_version_; }

 private:
  Updater() = default;
  UpdaterConfig config_;
  std::string current_version_;
  UpdateSite site_;
  std::string key_id_and_key_;  // parsed once: 8-byte key id, 32-byte key
};

// This program's updater: the configured endpoint and version, the build's public key, the
// folder of /proc/self/exe, the vendor origin in force. Nothing at run time replaces the key.
Result<Updater> system_updater();

// The same with another signer's public key (Base64 of a minisign .pub file); only a program
// built for that signer passes one.
Result<Updater> system_updater_signed_by(std::string public_key);

}  // namespace orv::workspace
