// The remembered password in a real Secret Service (gnome-keyring-daemon, unlocked by a test
// password on a private bus) and the refusals without a bus or without a service. Each suite
// runs in the environment keyring_session.sh builds for it (see CMakeLists.txt): the process's
// session bus is fixed at its first use, so one process sees one bus.
#include "credentials_secret.hpp"
#include "orv/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace orv::host::gtk {
namespace {

using namespace std::chrono_literals;

// A GLib main context iterated by a thread of its own, as the window thread does in the shell.
class ContextThread {
 public:
  ContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // The context becomes this thread's default for as long as the loop runs; the push and pop
    // have to happen on the same thread.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~ContextThread() {
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses both objects until its loop returns, so it is joined before either reference
    // is dropped.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

struct Keyring : ::testing::Test {
  ContextThread loop;
  // Declared after loop because it takes the loop's context; it is also destroyed first, while
  // that thread still runs.
  SecretServiceStore store{loop.context()};

  template <class T>
  T wait(std::future<T> f) {
    // An answer that never comes becomes a test failure after 20 seconds instead of a hang.
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the keyring did not answer");
    return f.get();
  }
  Result<> available() {
    // The callback shares the promise, so an answer that arrives after wait has given up still
    // finds it alive. The three helpers below do the same.
    auto p = std::make_shared<std::promise<Result<>>>();
    store.available([p](Result<> r) { p->set_value(std::move(r)); });
    return wait(p->get_future());
  }
  Result<std::optional<std::string>> get() {
    auto p = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
    store.get([p](Result<std::optional<std::string>> r) { p->set_value(std::move(r)); });
    return wait(p->get_future());
  }
  Result<> set(std::string password) {
    auto p = std::make_shared<std::promise<Result<>>>();
    store.set(std::move(password), [p](Result<> r) { p->set_value(std::move(r)); });
    return wait(p->get_future());
  }
  Result<> remove() {
    auto p = std::make_shared<std::promise<Result<>>>();
    store.remove([p](Result<> r) { p->set_value(std::move(r)); });
    return wait(p->get_future());
  }
  // Every operation refuses with `text`.
  void expect_refused(const std::string& text) {
    // Each ASSERT guards the error() read after it; a failed one leaves this helper only, not the
    // calling test.
    auto a = available();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), text);
    auto g = get();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), text);
    auto s = set("never stored");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), text);
    auto r = remove();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
};

// What secret-tool (libsecret-tools) finds for the application's attribute.
std::string secret_tool(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = process::Stdio::null;
  o.stderr_mode = process::Stdio::fd;
  o.stderr_fd = 1;  // search prints the attributes on standard error
  auto child = process::spawn(o);
  if (!child) throw std::runtime_error(child.error());
  // Output is read to its end before the wait, since a child blocked on a full pipe would never
  // exit. Its exit status is dropped: finding nothing shows as empty text.
  auto out = process::read_all(child->stdout_fd());
  (void)child->wait();
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

TEST_F(Keyring, NoBusIsRefusedWithGlibsReason) {
  // One environment suits one case, so the test skips itself unless the variable names it; the
  // null check comes first because std::string cannot be built from null.
  if (!std::getenv("ORV_KEYRING_CASE") || std::string(std::getenv("ORV_KEYRING_CASE")) != "no-bus") GTEST_SKIP();
  expect_refused("Secret Service unavailable: Could not connect: No such file or directory");
}

TEST_F(Keyring, NoSessionBusAtAllLaunchesNone) {
  if (!std::getenv("ORV_KEYRING_CASE") || std::string(std::getenv("ORV_KEYRING_CASE")) != "no-session") GTEST_SKIP();
  expect_refused("Secret Service unavailable: there is no session bus");
}

TEST_F(Keyring, ABusWithoutTheServiceIsRefused) {
  if (!std::getenv("ORV_KEYRING_CASE") || std::string(std::getenv("ORV_KEYRING_CASE")) != "no-service") GTEST_SKIP();
  expect_refused("Secret Service unavailable: The name org.freedesktop.secrets was not provided by any .service files");
}

TEST_F(Keyring, StoresOneItemReadsItBackAndDeletesIt) {
  if (!std::getenv("ORV_KEYRING_CASE") || std::string(std::getenv("ORV_KEYRING_CASE")) != "unlocked") GTEST_SKIP();
  ASSERT_TRUE(available()) << available().error();
  // Clears what an earlier run may have left. The get that follows succeeds with an empty
  // optional: no item is an answer, not an error.
  ASSERT_TRUE(remove());
  auto none = get();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(set("first pässword"));
  ASSERT_TRUE(set("second pässword")) << "storing again replaces the one item";
  auto got = get();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "second pässword");
  // A separate program reads the item by its attribute, so the check doesn't rest on the store's
  // own get.
  EXPECT_EQ(secret_tool({"lookup", "application", "com.orvanta.desktop"}), "second pässword");
  const auto listing = secret_tool({"search", "--all", "application", "com.orvanta.desktop"});
  EXPECT_NE(listing.find("label = Orvanta sign-in"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nschema = com.orvanta.desktop.Password\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nattribute.application = com.orvanta.desktop\n"), std::string::npos) << listing;
  // Each item opens with a line starting with a bracket. The loop counts those after a newline; a
  // bracket at the very start has none before it and is added by hand. A listing that opens with
  // its one item gives 0 + 1 = 1.
  std::size_t items = 0;
  for (std::size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++items;
  if (listing.starts_with('[')) ++items;
  EXPECT_EQ(items, 1u) << "one item only: " << listing;

  ASSERT_TRUE(remove());
  auto gone = get();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(secret_tool({"lookup", "application", "com.orvanta.desktop"}), "");
}

}  // namespace
}  // namespace orv::host::gtk
