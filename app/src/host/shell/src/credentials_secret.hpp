#pragma once
// The remembered sign-in password in the Secret Service (GNOME Keyring, KWallet …) through
// libsecret: one item of the schema "com.orvanta.desktop.Password" with the attribute
// application = "com.orvanta.desktop", labelled "Orvanta sign-in", in the default collection.
// Every call runs libsecret's asynchronous API on one GLib main context (the window thread's in
// the shell), so an unlock prompt never blocks that thread. The bus is the session bus the
// environment names; none is launched on demand.

#include "host/credentials_plugin.hpp"

#include <glib.h>

namespace orv::host::gtk {

class SecretServiceStore final : public CredentialStore {
 public:
  // `context`: where libsecret's calls run and answer (the default main context when null). The
  // context must be iterated by its owner thread.
  explicit SecretServiceStore(GMainContext* context = nullptr);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  void available(std::function<void(Result<>)> done) override;
  void get(std::function<void(Result<std::optional<std::string>>)> done) override;
  void set(std::string password, std::function<void(Result<>)> done) override;
  void remove(std::function<void(Result<>)> done) override;

 private:
  GMainContext* context_;
};

}  // namespace orv::host::gtk
