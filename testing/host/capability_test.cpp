// The page's capability: granted keys, URL lists (parsed with libcurl's URL parser), the
// file-system scope and picks.
#include "host/capability.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orv::host {
namespace {

// Asks a built capability which plugin commands the page may call, which URLs it may reach and
// which paths it may read. build_capability takes the vendor's origin and yields the granted keys
// and the rules that check_url applies for each list. Paths picked at run time live apart, in a
// PathGrants object that is consulted together with the capability. A last test covers the thread
// that context work runs on: its stack, its name and how a throw comes back.
TEST(Capability, GrantsExactly148KeysAndNothingElse) {
  const auto c = build_capability("https://orvanta.com");
  EXPECT_EQ(c.commands.size(), 148u);
  std::map<std::string, int> per_plugin;
  // Takes the plugin's name out of the key: in "plugin:window|minimize" the bar is at 13, so 13 -
  // 7 = 6 characters from index 7 give "window".
  for (const auto& k : c.commands) per_plugin[k.substr(7, k.find('|') - 7)]++;
  // The counts add up to 148. They also catch a key that moves from one plugin to another, which
  // the total alone would miss.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"autostart", 3}, {"credentials", 4}, {"dialog", 3}, {"event", 4}, {"fs", 9},
                                                     {"http", 5}, {"image", 5}, {"menu", 22}, {"notification", 16},
                                                     {"path", 8}, {"resources", 1}, {"shell", 1}, {"tray", 12},
                                                     {"updater", 4}, {"websocket", 2}, {"webview", 4}, {"window", 37}}));
  struct Case {
    std::string_view key;
    bool granted;
  };
  // Grants go by command and not by plugin, so window and fs appear on both sides. The last two
  // rows show that the text must match exactly, in case and in spaces.
  for (const auto& [key, granted] : std::initializer_list<Case>{
           {"plugin:window|minimize", true},
           {"plugin:window|toggle_maximize", true},
           {"plugin:window|is_maximized", true},
           {"plugin:window|set_title", false},
           {"plugin:window|start_dragging", false},
           {"plugin:window|set_size", false},
           {"plugin:fs|read_text_file", true},
           {"plugin:fs|write_text_file", false},
           {"plugin:fs|remove", false},
           {"plugin:fs|stat", false},
           {"plugin:log|log", false},
           {"plugin:http|fetch", true},
           {"plugin:shell|execute", false},
           {"plugin:Window|minimize", false},
           {"plugin:window|minimize ", false},
       }) {
    EXPECT_EQ(command_granted(c, key), granted) << key;
  }
}

TEST(Capability, PluginCallsNeedTheKeyTheWindowAndTheAppPage) {
  const auto c = build_capability("https://orvanta.com");
  EXPECT_TRUE(plugin_call_allowed(c, "plugin:window|minimize", "main", "orvanta://app/index.html"));
  // Window and page are both wrong here and the call still passes: this check holds back names
  // with the plugin prefix and leaves other commands alone.
  EXPECT_TRUE(plugin_call_allowed(c, "agent_run", "other", "https://evil.example/"));  // not a plugin key
  EXPECT_EQ(plugin_call_allowed(c, "plugin:window|set_title", "main", "orvanta://app/").error(),
            "plugin:window|set_title not allowed. Command not found");
  EXPECT_FALSE(plugin_call_allowed(c, "plugin:window|minimize", "second", "orvanta://app/"));
  // This address starts with the same letters as the app's page, so a plain prefix comparison
  // without the closing slash would let it in.
  EXPECT_FALSE(plugin_call_allowed(c, "plugin:window|minimize", "main", "orvanta://application/"));
  // The vendor's own site may be fetched from, but a page loaded from it gets no plugin commands.
  EXPECT_FALSE(plugin_call_allowed(c, "plugin:window|minimize", "main", "https://orvanta.com/"));
}

TEST(Capability, UrlLists) {
  const auto c = build_capability("https://orvanta.com");
  struct Case {
    UrlList list;
    std::string_view url;
    bool admitted;
  };
  // The three lists differ in hosts: http takes the vendor's host and www, open takes subdomains
  // at any depth, websocket takes the bare host. For loopback over plain http, the port must begin
  // with 180 (180, 1809 and 18080 pass, 18100 does not) and the path with /api/. The path is
  // compared after dot segments are resolved, so /api/../secret is judged as /secret.
  const Case cases[] = {
      {UrlList::http, "https://orvanta.com/desk/api/auth/me", true},
      {UrlList::http, "https://orvanta.com/desk/api/market/list?q=a&page=2#top", true},
      {UrlList::http, "https://orvanta.com", true},
      {UrlList::http, "https://www.orvanta.com/x", true},
      {UrlList::http, "https://ORVANTA.COM/desk/api/x", true},         // host case does not matter
      {UrlList::http, "HTTPS://orvanta.com/desk/api/x", true},
      {UrlList::http, "https://orvanta.com:443/desk/api/x", true},      // the default port spelt out
      {UrlList::http, "https://orvanta.com:8443/desk/api/x", false},    // another port
      {UrlList::http, "http://orvanta.com/desk/api/x", false},          // plain http
      {UrlList::http, "https://api.orvanta.com/desk/api/x", false},     // a subdomain other than www
      {UrlList::http, "https://evil.example/desk/api/x", false},
      {UrlList::http, "https://orvanta.com.evil.example/", false},
      {UrlList::http, "https://evilorvanta.com/", false},
      {UrlList::http, "https://orvanta.com@evil.example/", false},      // userinfo: the host is evil.example
      {UrlList::http, "https://user:pw@orvanta.com/", false},           // userinfo refused outright
      {UrlList::http, "https://orvanta.com./desk/api/x", false},        // trailing dot: not the same text
      {UrlList::http, "https://orv%61nta.com/desk/api/x", true},        // libcurl decodes it: the same host
      {UrlList::http, "https://orvanta%2ecom.evil.example/x", false},   // decoded, still another host
      {UrlList::http, "https://evil.example%2f@orvanta.com/", false},   // userinfo again
      {UrlList::http, "orvanta.com/desk/api/x", false},                 // not absolute
      {UrlList::http, "", false},
      {UrlList::http, "http://127.0.0.1:18080/api/clip", true},
      {UrlList::http, "http://127.0.0.1:18099/api/x?y=1", true},
      {UrlList::http, "http://127.0.0.1:18100/api/x", false},           // 181…: not 180…
      {UrlList::http, "http://127.0.0.1:180/api/x", true},
      {UrlList::http, "http://127.0.0.1:1809/api/x", true},
      {UrlList::http, "http://127.0.0.1:9300/api/x", false},
      {UrlList::http, "http://127.0.0.1/api/x", false},                 // port 80
      {UrlList::http, "http://127.0.0.1:18080/apix", false},
      {UrlList::http, "http://127.0.0.1:18080/other/api/x", false},
      {UrlList::http, "http://127.0.0.1:18080/api/../secret", false},   // dot segments resolved first
      {UrlList::http, "http://localhost:18080/api/x", true},
      {UrlList::http, "http://LOCALHOST:18080/api/x", true},
      {UrlList::http, "http://127.0.0.2:18080/api/x", false},
      {UrlList::http, "https://127.0.0.1:18080/api/x", false},
      {UrlList::open, "https://orvanta.com/desk/oauth/google", true},
      {UrlList::open, "https://pay.orvanta.com/x", true},
      {UrlList::open, "https://a.b.orvanta.com/", true},
      {UrlList::open, "http://orvanta.com/", false},
      {UrlList::open, "https://example.com/", false},
      {UrlList::open, "file:///etc/passwd", false},
      {UrlList::open, "javascript:alert(1)", false},
      {UrlList::websocket, "wss://orvanta.com/ws", true},
      {UrlList::websocket, "ws://orvanta.com/ws", false},
      {UrlList::websocket, "wss://www.orvanta.com/ws", false},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(static_cast<bool>(check_url(c, c2.list, c2.url)), c2.admitted) << c2.url;
  }
  // The refusal quotes the URL as it was given.
  EXPECT_EQ(check_url(c, UrlList::http, "https://evil.example/").error(),
            "url not allowed on the configured scope: https://evil.example/");
}

TEST(Capability, ALoopbackVendorOriginIsAdmittedWholly) {
  const auto c = build_capability("http://127.0.0.1:4242");
  // Port 4242 and the path /desk/api/ both fall outside the general loopback rule, so it is the
  // configured origin that admits this URL. One port higher is refused.
  EXPECT_TRUE(check_url(c, UrlList::http, "http://127.0.0.1:4242/desk/api/auth/me"));
  EXPECT_FALSE(check_url(c, UrlList::http, "http://127.0.0.1:4243/desk/api/auth/me"));
  // Its pages open in the browser too (the browser sign-in's page on the stand-in).
  EXPECT_TRUE(check_url(c, UrlList::open, "http://127.0.0.1:4242/desk/oauth/google?port=1&state=s"));
  EXPECT_FALSE(check_url(c, UrlList::open, "http://127.0.0.1:4243/desk/oauth/google"));
  // The websocket scheme follows the origin's: http gives ws, as https gives wss in the table
  // above.
  EXPECT_TRUE(check_url(c, UrlList::websocket, "ws://127.0.0.1:4242/connection/websocket"));
  EXPECT_FALSE(check_url(c, UrlList::websocket, "ws://127.0.0.1:4243/connection/websocket"));
  // Plain http can be opened because the loopback origin itself uses it. An https origin does not
  // gain that.
  EXPECT_FALSE(check_url(build_capability("https://orvanta.com"), UrlList::open, "http://orvanta.com/"));
}

TEST(Capability, SkillsScopePicksAndDotDot) {
  const auto c = build_capability("https://orvanta.com");
  PathGrants g;
  struct Case {
    std::string_view path;
    bool readable;
  };
  // The skills folder counts wherever it lies, but as whole path parts, so skillsx and a missing
  // dot are refused. The path with two dot-dot steps starts inside the folder and ends at
  // /w/STATE.md, outside it. A relative path is refused even though it names the folder.
  const Case before[] = {
      {"/w/.opencode/skills/a/SKILL.md", true},
      {"/w/.opencode/skills", true},
      {"/home/u/x/.opencode/skills/a/b/c.txt", true},
      {"/w/.opencode/skills/../../STATE.md", false},
      {"/w/.opencode/skillsx/a", false},
      {"/w/opencode/skills/a", false},
      {"/w/STATE.md", false},
      {"w/.opencode/skills/a", false},
  };
  for (const auto& [p, ok] : before) EXPECT_EQ(g.readable(c, p), ok) << p;

  // The flag tells a folder pick from a file pick: the folder opens the files directly in it, the
  // file opens itself alone.
  g.add_pick("/w", true);
  g.add_pick("/docs/a.pdf", false);
  // The dot-dot path begins with the picked folder's text but leads to /etc/passwd, so matching
  // the beginning is not enough.
  const Case after[] = {
      {"/w/STATE.md", true},               // directly in the picked folder
      {"/w/AGENTS.md", true},
      {"/w/.calvane/loop.json", false},    // one level deeper
      {"/w/../etc/passwd", false},
      {"/docs/a.pdf", true},
      {"/docs/b.pdf", false},
  };
  for (const auto& [p, ok] : after) EXPECT_EQ(g.readable(c, p), ok) << p;
}

}  // namespace
}  // namespace orv::host

#include "host/context_thread.hpp"

#include <pthread.h>

#include <stdexcept>

namespace orv::host {
namespace {

TEST(ContextThread, RunsOnAnEightMebibyteStackAndHandsBackAThrow) {
  std::size_t stack = 0;
  char name[32] = {};
  // The work writes to this test's locals by reference and they are read right after, so the call
  // must not return before the work has ended.
  ASSERT_TRUE(run_on_context_thread([&] {
    pthread_attr_t attr;
    // Fills the attributes of the running thread, which is why it is called inside the work. They
    // may hold memory, so they are destroyed below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  }));
  EXPECT_GE(stack, context_thread_stack);
  EXPECT_STREQ(name, "orv-context");
  // An exception that leaves a thread's function ends the process. It has to be caught on that
  // thread and come back as an error carrying its what() text.
  auto r = run_on_context_thread([] { throw std::runtime_error("the version text does not parse"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the version text does not parse");
}

}  // namespace
}  // namespace orv::host
