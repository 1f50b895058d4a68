/*
 * Offers the credential store to the page as four commands: available, get, set and delete. Each
 * is registered with an empty plain body and a deferred one, which passes the store a callback
 * holding the responder, so the answer may come after the command has returned.
 */
#include "host/credentials_plugin.hpp"

#include "orv/text.hpp"

#include <fmt/format.h>

namespace orv::host {

namespace {

// A password the keyring can hold: a non-empty UTF-8 text without NUL, of bounded length.
Result<std::string> password_arg(CommandContext& ctx) {
  auto v = ctx.args().value("password");
  if (!v || !v->is_string()) return fail(std::string("a password (text) is required"));
  auto text = v->get<std::string>();
  if (text.empty()) return fail(std::string("the password is empty"));
  // The limit counts bytes, not characters: an "é" in UTF-8 uses two.
  if (text.size() > max_remembered_password) {
    return fail(fmt::format("the password is longer than {} bytes", max_remembered_password));
  }
  if (text.find('\0') != std::string::npos) return fail(std::string("the password holds a NUL character"));
  if (!orv::text::is_valid_utf8(text)) return fail(std::string("the password is not valid UTF-8 text"));
  return text;
}

}  // namespace

// Each command holds a share of the store, which therefore lives at least as long as the table
// entries.
void register_credentials_plugin(CommandTable& table, std::shared_ptr<CredentialStore> store) {
  table.add({"plugin:credentials|available", Runs::now, {}, [store](CommandContext&, std::shared_ptr<Responder> r) {
               store->available([r](Result<> ok) { r->answer(ok ? Reply(JsonValue(true)) : Reply(fail(std::move(ok).error()))); });
             }});
  table.add({"plugin:credentials|get", Runs::now, {}, [store](CommandContext&, std::shared_ptr<Responder> r) {
               store->get([r](Result<std::optional<std::string>> v) {
                 if (!v) return r->answer(fail(std::move(v).error()));
                 // No remembered password is a normal outcome and answers null; a failure of the
                 // store answers an error.
                 r->answer(*v ? JsonValue(std::move(**v)) : JsonValue(nullptr));
               });
             }});
  table.add({"plugin:credentials|set", Runs::now, {}, [store](CommandContext& ctx, std::shared_ptr<Responder> r) {
               // Checked before the store is called, so a refused password leaves the remembered
               // one as it was.
               auto password = password_arg(ctx);
               if (!password) return r->answer(fail(std::move(password).error()));
               store->set(std::move(*password), [r](Result<> ok) { r->answer(ok ? Reply(JsonValue(nullptr)) : Reply(fail(std::move(ok).error()))); });
             }});
  table.add({"plugin:credentials|delete", Runs::now, {}, [store](CommandContext&, std::shared_ptr<Responder> r) {
               store->remove([r](Result<> ok) { r->answer(ok ? Reply(JsonValue(nullptr)) : Reply(fail(std::move(ok).error()))); });
             }});
}

}  // namespace orv::host
