#pragma once
// The credentials plugin: the one remembered sign-in password, kept in the desktop's keyring
// (behind `CredentialStore`; the Secret Service in the shell, scripted in tests). The password
// passes through here and nowhere else: no log line, file or answer other than `get` holds it.

#include "host/command.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv::host {

// The longest password accepted (bytes of UTF-8).
inline constexpr std::size_t max_remembered_password = 4096;

// Reaches the keyring asynchronously; each call answers once through `done`, from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether a keyring can be reached: connects, never unlocks.
  virtual void available(std::function<void(Result<>)> done) = 0;
  // The stored password, or nothing when none is stored.
  virtual void get(std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual void set(std::string password, std::function<void(Result<>)> done) = 0;
  // Removes the stored password; none stored counts as success.
  virtual void remove(std::function<void(Result<>)> done) = 0;
};

// Registers plugin:credentials|available (true), |get (text or null), |set {password} (null),
// |delete (null).
void register_credentials_plugin(CommandTable& table, std::shared_ptr<CredentialStore> store);

}  // namespace orv::host
