// The credentials plugin's commands over a scripted keyring: what reaches the store, what is
// refused before it, and the store's refusals passed on unchanged.
#include "host/credentials_plugin.hpp"
#include "host/dispatcher.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::host {
namespace {

using testing::CapturingResponder;
using testing::InlineRunner;

// A keyring in memory that can be told to refuse, answering at once.
struct ScriptedStore : CredentialStore {
  // Nothing stored is an empty optional, which is not the same as an empty text.
  std::optional<std::string> stored;
  // While this is set, the four operations fail with its text and leave the stored password as it
  // was.
  std::optional<std::string> refusal;
  // A call is noted before the refusal is looked at. An empty list therefore means that the plugin
  // stopped the request itself.
  std::vector<std::string> calls;

  void available(std::function<void(Result<>)> done) override {
    calls.push_back("available");
    done(refusal ? Result<>(fail(*refusal)) : Result<>{});
  }
  void get(std::function<void(Result<std::optional<std::string>>)> done) override {
    calls.push_back("get");
    if (refusal) return done(fail(*refusal));
    done(stored);
  }
  void set(std::string password, std::function<void(Result<>)> done) override {
    calls.push_back("set");
    if (refusal) return done(fail(*refusal));
    stored = std::move(password);
    done({});
  }
  void remove(std::function<void(Result<>)> done) override {
    calls.push_back("delete");
    if (refusal) return done(fail(*refusal));
    // Resetting an empty optional does nothing, so deleting a missing password succeeds.
    stored.reset();
    done({});
  }
};

struct CredentialsPlugin : ::testing::Test {
  // Shared with the registered commands, so a test can set a refusal or read the calls while the
  // plugin uses the same store.
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  CommandTable table;
  StateRegistry states;
  InlineRunner runner;

  CredentialsPlugin() { register_credentials_plugin(table, store); }

  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandCall c{name, Arguments(std::move(args)), std::make_unique<CapturingResponder>()};
    // Taken before dispatch, which may move the responder out of the call. The cast holds because
    // the line above made exactly this type.
    auto slot = static_cast<CapturingResponder*>(c.responder.get())->slot;
    Dispatcher d(table, states, runner);
    if (!d.dispatch(c)) return fail("Command " + name + " not found");
    // Store and runner both answer at once, so the reply must be there when dispatch returns. An
    // empty slot means that the command never answered.
    if (!*slot) return fail(std::string("no answer"));
    return std::move(**slot);
  }
};

TEST_F(CredentialsPlugin, StoresReadsAndDeletesThePassword) {
  auto r = call("plugin:credentials|available");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, JsonValue(true));
  r = call("plugin:credentials|get");
  ASSERT_TRUE(r);
  // No stored password is a null answer and not an error.
  EXPECT_TRUE(r->is_null());
  r = call("plugin:credentials|set", {{"password", "pä ss\"word"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  r = call("plugin:credentials|get");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, JsonValue("pä ss\"word"));
  ASSERT_TRUE(call("plugin:credentials|delete"));
  ASSERT_TRUE(call("plugin:credentials|delete")) << "deleting nothing is no error";
  r = call("plugin:credentials|get");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
}

TEST_F(CredentialsPlugin, RefusesBadPasswordsBeforeTheKeyringSeesThem) {
  // One byte over the limit. The last line of this test sends exactly the limit and must pass.
  const std::string long_text(max_remembered_password + 1, 'x');
  // 0xC3 opens a two-byte character and needs a byte from 0x80 to 0xBF after it, but "(" is 0x28.
  const std::string bad_utf8 = "ab\xC3(";
  // The length is given because the text would otherwise end at the NUL and be just "a".
  const std::string with_nul("a\0b", 3);
  // A missing, null, numeric or array password gets one and the same error. Empty, too long and
  // NUL each have their own.
  for (const auto& [args, reason] : std::initializer_list<std::pair<nlohmann::json, std::string_view>>{
           {nlohmann::json::object(), "a password (text) is required"},
           {{{"password", nullptr}}, "a password (text) is required"},
           {{{"password", 42}}, "a password (text) is required"},
           {{{"password", nlohmann::json::array({"a"})}}, "a password (text) is required"},
           {{{"password", ""}}, "the password is empty"},
           {{{"password", long_text}}, "the password is longer than 4096 bytes"},
           {{{"password", with_nul}}, "the password holds a NUL character"},
       }) {
    auto r = call("plugin:credentials|set", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), reason) << args.dump();
  }
  // Invalid UTF-8 cannot travel as JSON text from the page; the check holds for any caller.
  nlohmann::json raw = nlohmann::json::object();
  // Kept out of the table, whose failure messages call dump(): that throws on text that is not
  // UTF-8.
  raw["password"] = bad_utf8;
  auto r = call("plugin:credentials|set", raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the password is not valid UTF-8 text");
  // Checked before the valid password below, which does reach the store.
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(call("plugin:credentials|set", {{"password", std::string(max_remembered_password, 'x')}}));
}

TEST_F(CredentialsPlugin, TheKeyringsRefusalReachesThePageUnchanged) {
  store->refusal = "Secret Service unavailable: The name org.freedesktop.secrets was not provided by any .service files";
  for (const auto* key : {"plugin:credentials|available", "plugin:credentials|get", "plugin:credentials|delete"}) {
    auto r = call(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), *store->refusal);
  }
  // This password passes the plugin's own checks, so the error can come from the store alone.
  auto r = call("plugin:credentials|set", {{"password", "secret"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *store->refusal);
  EXPECT_FALSE(store->stored);
}

}  // namespace
}  // namespace orv::host
