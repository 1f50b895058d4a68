#include "host/shell/desktop.hpp"

#include "browser/browser_state.hpp"
#include "commands/register.hpp"
#include "global_shortcut.hpp"
#include "host/app_config.hpp"
#include "host/assets.hpp"
#include "host/autostart.hpp"
#include "host/capability.hpp"
#include "host/context_thread.hpp"
#include "host/plugin_commands.hpp"
#include "workspace/register.hpp"
#include "workspace/work_dir.hpp"
#include "http_plugin.hpp"
#include "dialog_gtk.hpp"
#include "notification_dbus.hpp"
#include "credentials_secret.hpp"
#include "websocket_plugin.hpp"
#include "workspace/updater_plugin.hpp"
#include "host/dialog_plugin.hpp"
#include "window_plugin.hpp"
#include "host/dispatcher.hpp"
#include "browser/commands.hpp"
#include "engines/engine_commands.hpp"
#include "host/host_commands.hpp"
#include "host/host_paths.hpp"
#include "host/host_state.hpp"
#include "host/mcp_commands.hpp"
#include "host/page_downloads.hpp"
#include "host/record_commands.hpp"
#include "host/tool_commands.hpp"
#include "orv/crash.hpp"
#include "host/setup.hpp"
#include "host/single_instance.hpp"
#include "host/window_rules.hpp"
#include "keep_awake.hpp"
#include "main_thread.hpp"
#include "orv/log.hpp"
#include "download_folder.hpp"
#include "page_bridge.hpp"
#include "page_scheme.hpp"

#include <nlohmann/json.hpp>
#include "selftest_commands.hpp"
#include "tray.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace orv::host {
EmbeddedAssetSet embedded_ui_assets();
EmbeddedAssetSet embedded_icons();
}  // namespace orv::host

namespace orv::host::gtk {

namespace {

constexpr std::string_view log_target = "app_lib";

class ProcessFolderOpener final : public FolderOpener {
 public:
  Result<> open(const std::filesystem::path& folder) override { return open_in_file_manager(folder); }
};

// The GTK/WebKitGTK shell: the main window and its web view, the tray, the shortcut.
class GtkShell final : public SetupShell, public ShellControl {
 public:
  GtkShell(GtkApplication* app, std::shared_ptr<PageBridge> bridge, const HostPaths& paths, bool automation)
      : app_(app), bridge_(std::move(bridge)), paths_(paths), automation_(automation) {}

  int exit_code() const { return exit_code_.load(); }
  GtkWindow* main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  EventSink& events() { return *bridge_; }
  Tray& tray() { return tray_; }

  // SetupShell
  void install_logging(const std::filesystem::path& folder) override {
    // The file and standard output; a file that cannot be opened leaves the other targets.
    (void)orv::log::install_app_logging(folder);
    std::weak_ptr<PageBridge> bridge = bridge_;
    orv::log::add_sink(orv::log::make_callback_sink(
        [bridge](orv::log::Level level, std::string_view, std::string_view message) {
          // The interface's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
          if (auto b = bridge.lock()) {
            const nlohmann::json payload{{"message", message}, {"level", 5 - static_cast<int>(level)}};
            (void)b->emit(event_log, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          }
        }));
  }

  Result<> register_global_shortcut() override {
    return bind_global_shortcut([this] { on_global_hotkey(*this, *bridge_, KeyState::down); });
  }

  Result<> build_main_window(const WindowEntry& entry, const std::optional<std::string>& e2e_port) override {
    if (window_) return fail("a window labelled main already exists");
    if (e2e_port && !automation_) {
      // The remote inspector, on the loopback interface only; read when the context starts.
      // (Under automation the driver's session already owns the inspector server.)
      g_setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + *e2e_port).c_str(), TRUE);
    }
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = paths_.app_data_dir()) {
      // Local storage holds the vendor token: only the user may enter these folders (WebKit
      // makes them world-readable otherwise), also when they exist from an earlier run.
      for (const auto* sub : {"webview", "webview-cache"}) {
        std::error_code ec;
        std::filesystem::create_directories(*dir / sub, ec);
        std::filesystem::permissions(*dir / sub, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
      }
      data = webkit_website_data_manager_new("base-data-directory", (*dir / "webview").c_str(), "base-cache-directory",
                                             (*dir / "webview-cache").c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new(nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::weak_ptr<PageBridge> bridge = bridge_;
    register_page_scheme(context_, embedded_ui_assets(), app_config().content_security_policy,
                         [bridge](WebKitURISchemeRequest* request) {
                           if (auto b = bridge.lock()) return b->on_byte_call(request);
                           GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the bridge is gone");
                           webkit_uri_scheme_request_finish_error(request, error);
                           g_error_free(error);
                         });
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, e2e_port.has_value());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (e2e_port) {
      auto* script = webkit_user_script_new(std::string(e2e_init_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, PageBridge::app_pages(),
                                            nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
      webkit_user_script_unref(script);
    }
    {
      // The vendor origin the page's client talks to, beside the bridge (app pages only).
      const auto origin_script = fmt::format("Object.defineProperty(window,'__ORV_VENDOR_ORIGIN__',{{value:{}}});",
                                             nlohmann::json(app_config().vendor_origin).dump());
      auto* script = webkit_user_script_new(origin_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, PageBridge::app_pages(), nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
      webkit_user_script_unref(script);
    }
    bridge_->attach(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    page_uri_ = page_url(entry.page);
    if (automation_) {
      // The automation session closes the view when it ends: that ends the program. Otherwise a
      // page's window.close() is ignored (the window only hides, through its close button).
      g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<GtkShell*>(self)->quit(0);
                       }),
                       this);
    }

    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), entry.width, entry.height);
    GdkGeometry geometry{};
    geometry.min_width = entry.min_width;
    geometry.min_height = entry.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (entry.decorations) {
      gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    } else {
      // No native title bar (the page draws its own), but client-side decoration keeps the
      // resize edges and the shadow: an empty title bar widget.
      GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_size_request(empty, -1, 0);
      gtk_window_set_titlebar(GTK_WINDOW(window), empty);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable);
    if (entry.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf()) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    // Closing keeps the window and hides it.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    window_ = window;
    has_window_.store(true);
    webkit_web_view_load_uri(view_, page_url(entry.page).c_str());
    if (entry.visible) gtk_widget_show_all(window);
    return {};
  }

  Result<> build_tray(const TrayMenu& menu) override {
    const auto icon = write_tray_icon();
    if (!icon) return fail(icon.error());
    return tray_.build(std::string(tray_id), *icon, std::string(tray_tooltip), menu,
                       [this](const std::string& id) { on_tray_menu_event(*this, id); });
  }

  ShellControl& control() override { return *this; }

  // ShellControl
  bool has_main_window() override { return has_window_.load(); }

  Result<> show_main_window_only() override {
    return on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result<> hide_main_window() override {
    return on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Result<> unminimize_main_window() override { return on_window([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  Result<> focus_main_window() override {
    return on_window([](GtkWindow* w) { gtk_window_present(w); });
  }

  void quit(int code) override {
    exit_code_.store(code);
    run_on_main([app = app_] { g_application_quit(G_APPLICATION(app)); });
  }

  Result<> set_tray_menu(const TrayMenu& menu) override {
    if (on_main_thread()) return tray_.set_menu(menu);
    run_on_main([this, menu] { (void)tray_.set_menu(menu); });
    return {};
  }

 private:
  template <class F>
  Result<> on_window(F f) {
    if (!has_window_.load()) return fail("the main window does not exist");
    run_on_main([this, f] {
      if (window_) f(GTK_WINDOW(window_));
    });
    return {};
  }

  static GdkPixbuf* icon_pixbuf() {
    const auto* asset = find_asset(embedded_icons(), "/icon.png");
    if (!asset) return nullptr;
    auto bytes = asset_bytes(*asset);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  // The tray wants its icon as a file: the embedded icon, written to the runtime folder.
  static Result<std::filesystem::path> write_tray_icon() {
    const auto* asset = find_asset(embedded_icons(), "/icon.png");
    if (!asset) return fail("the application has no default window icon");
    auto bytes = asset_bytes(*asset);
    if (!bytes) return fail(bytes.error());
    // One fixed folder, rewritten at each start: nothing is left behind per run.
    const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "orvanta";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / "orvanta-tray.png";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out.flush()) return fail(fmt::format("cannot write the tray icon {}", file.string()));
    return file;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // "about:srcdoc" is a frame showing markup of its own (the HTML design preview): it inherits the
    // page's policy and runs no scripts.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_url(target) || target == "about:blank" || target == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A Blob the page made and offers for saving (<a download>): a download, never a page.
    if (is_app_blob_url(target)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // Anything else never loads in the view: links the user followed open in the system browser.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) &&
        (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))) {
      static const auto opener = make_xdg_opener();
      (void)opener->open(uri);
    } else if (webkit_navigation_action_is_user_gesture(action) && target.starts_with("file://")) {
      // A design page of a declared work folder opens in the system browser; nothing else local.
      auto* self = static_cast<GtkShell*>(self_ptr);
      if (self->path_grants_) {
        if (auto page = local_page_to_open(*self->path_grants_, target)) {
          static const auto opener = make_xdg_opener();
          (void)opener->open(page->string());
        }
      }
    }
    return TRUE;
  }

  // Only the page's own Blobs download; each lands in the download folder (XDG_DOWNLOAD_DIR, else
  // home) under the page's suggested name, never over a file that is there.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!uri || !is_app_blob_url(uri)) {
      orv::log::warn(log_target, "[download] 拒绝非页面下载: {}", uri ? uri : "");
      webkit_download_cancel(download);
      return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                       const char* dest = webkit_download_get_destination(d);
                       orv::log::info(log_target, "[download] 已保存: {}", dest ? dest : "");
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                       orv::log::warn(log_target, "[download] 保存失败: {}", error ? error->message : "");
                     }),
                     nullptr);
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const std::filesystem::path folder = user_download_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto target = unused_download_path(folder, safe_download_name(suggested ? suggested : ""));
    webkit_download_set_destination(download, target.c_str());
    return TRUE;
  }

  // The page's process ended (killed, crashed, or over its memory limit): the window would keep a
  // stale picture with a dead bridge. Load the page again, a few times a minute at most.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    const auto now = std::chrono::steady_clock::now();
    auto& starts = self->page_restarts_;
    std::erase_if(starts, [&](auto t) { return now - t > std::chrono::minutes(1); });
    if (starts.size() >= max_page_restarts_per_minute) {
      orv::log::error(log_target, "[webview] 页面进程{}，一分钟内已重载 {} 次，不再重载", why, starts.size());
      return;
    }
    starts.push_back(now);
    orv::log::warn(log_target, "[webview] 页面进程{}，重新加载页面", why);
    webkit_web_view_load_uri(view, self->page_uri_.c_str());
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Orvanta");
    webkit_application_info_set_version(info, 1, 0, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       return static_cast<GtkShell*>(s)->view_;
                     }),
                     self);
  }

  static constexpr std::size_t max_page_restarts_per_minute = 3;

 public:
  // The work directories the page declared: local design pages beneath them may open outside.
  void set_path_grants(std::shared_ptr<const PathGrants> grants) { path_grants_ = std::move(grants); }

 private:
  std::shared_ptr<const PathGrants> path_grants_;

  GtkApplication* app_;
  std::shared_ptr<PageBridge> bridge_;
  std::string page_uri_;
  std::vector<std::chrono::steady_clock::time_point> page_restarts_;
  const HostPaths& paths_;
  bool automation_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::atomic<bool> has_window_{false};
  std::atomic<int> exit_code_{0};
  Tray tray_;
};

// Everything the running program holds.
struct Program {
  std::vector<std::string> args;
  bool automation = false;
  std::unique_ptr<InstanceListener> instance;
  StateRegistry states;
  CommandTable commands;
  std::unique_ptr<ThreadPoolRunner> workers;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<HostPaths> paths;
  std::shared_ptr<GtkShell> shell;
  bool set_up = false;
  bool failed = false;
};

// A start-up failure: one crash report naming the caller's line, then exit status 101.
[[noreturn]] void fatal(std::string_view what, orv::crash::SourceLocation where = orv::crash::SourceLocation::current()) {
  orv::crash::report(what, where);
  orv::log::flush();
  std::fflush(nullptr);
  ::_exit(101);
}

void on_activate(GtkApplication*, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (p.set_up) return;
  p.set_up = true;
  SetupInputs in;
  in.config = &app_config();
  in.paths = p.paths.get();
  in.states = &p.states;
  in.args = p.args;
  in.env = process_env;
  in.start_agent = agent_runtime_starter(p.paths);
  try {
    if (auto ok = setup_app(*p.shell, in); !ok) fatal(fmt::format("the set-up step failed: {}", ok.error()));
  } catch (const std::exception& e) {
    fatal(fmt::format("the set-up step failed: {}", e.what()));
  }
  if (p.instance) {
    g_unix_fd_add(p.instance->fd(), G_IO_IN, [](gint, GIOCondition, gpointer d) -> gboolean {
      auto& prog = *static_cast<Program*>(d);
      while (prog.instance->accept_one()) on_second_instance(*prog.shell, prog.shell->events());
      return G_SOURCE_CONTINUE;
    }, &p);
  }
}

// Builds the application context (configuration, capability, the interface's files) on the
// context thread. A failure there is one line on standard error and exit status 101.
const AppConfig& build_context_on_start_thread() {
  const AppConfig* config = nullptr;
  auto built = run_on_context_thread([&] {
    orv::crash::SignalStack signal_stack;
    config = &app_config();
    (void)app_capability();
    (void)embedded_ui_assets();
  });
  if (!built) {
    std::fprintf(stderr, "orvanta: the application context panicked during creation: %s\n", built.error().c_str());
    std::fflush(stderr);
    ::_exit(101);
  }
  return *config;
}

}  // namespace

}  // namespace orv::host::gtk

namespace orv::host {

int run_desktop(int argc, char** argv, const DesktopOptions& options) {
  using namespace orv::host::gtk;
  // The crash hook and its folder are in place already (main).
  Program p;
  for (int i = 1; i < argc; ++i) p.args.emplace_back(argv[i]);
  for (const auto& a : p.args) {
    if (a == "--automation") p.automation = true;
  }

  const AppConfig& config = build_context_on_start_thread();

  // Single instance: a later launch hands over and ends here, before any set-up work.
  {
    std::error_code ec;
    Handover mine{p.args, std::filesystem::current_path(ec).string()};
    auto claim = claim_instance(instance_key(config.identifier), mine);
    if (claim && claim->handed_over) {
      if (!claim->acknowledged) std::cerr << "orvanta: the running instance did not answer; it takes the wake-up when it can" << std::endl;
      return 0;
    }
    if (claim) p.instance = std::move(claim->listener);
    else std::cerr << "orvanta: single instance unavailable: " << claim.error() << std::endl;
  }

  if (!gtk_init_check(&argc, &argv)) fatal("running the application failed: cannot open the display");

  p.paths = system_paths();
  // Task commands may run for a long time (agent turns, downloads, imports): enough workers that
  // quick tasks do not queue behind them.
  p.workers = std::make_unique<ThreadPoolRunner>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  register_host_commands(p.commands);
  register_record_commands(p.commands);
  register_mcp_commands(p.commands);
  register_tool_commands(p.commands);
  orv::commands::register_session_commands(p.commands);
  orv::browser::register_browser_commands(p.commands, std::make_shared<orv::browser::BrowserControl>());
  orv::engines::register_engine_commands(p.commands);
  orv::workspace::ObtainUpdater obtain_updater = orv::workspace::system_updater;
  if (!options.update_signer_key.empty()) {
    obtain_updater = [key = options.update_signer_key] { return orv::workspace::system_updater_signed_by(key); };
  }
  orv::workspace::register_workspace_commands(p.commands, obtain_updater);
  if (p.automation) register_selftest_commands(p.commands);
  PluginContext plugins;
  plugins.capability = &app_capability();
  plugins.grants = std::make_shared<PathGrants>();
  plugins.opener = make_xdg_opener();
  plugins.product_name = config.product_name;
  plugins.version = config.version;
  plugins.identifier = config.identifier;
  plugins.validate_work_dir = [](const std::string& dir) { return orv::workspace::validate_work_dir(dir); };
  register_plugin_commands(p.commands, plugins);
  register_http_plugin(p.commands, app_capability());
  register_window_plugin(p.commands, [&p]() -> GtkWindow* { return p.shell ? p.shell->main_window() : nullptr; });
  {
    auto dialogs = std::make_shared<GtkDialogs>([&p]() -> GtkWindow* { return p.shell ? p.shell->main_window() : nullptr; });
    register_dialog_plugin(p.commands, dialogs, plugins.grants);
    if (p.automation) register_dialog_selftest(p.commands, dialogs);
  }
  register_notification_plugin(p.commands, std::make_shared<DbusNotifier>(config.product_name, config.package_name));
  register_credentials_plugin(p.commands, std::make_shared<SecretServiceStore>());
  orv::workspace::register_updater_plugin(p.commands, obtain_updater);
  register_websocket_plugin(p.commands, app_capability());
  register_unavailable_plugin_commands(p.commands, app_capability());
  p.dispatcher = std::make_unique<Dispatcher>(p.commands, p.states, *p.workers);
  // Only the app's own main frame reaches the bridge; plugin keys must also be granted.
  p.bridge = std::make_shared<PageBridge>([&p](CommandCall call) {
    if (auto allowed = plugin_call_allowed(app_capability(), call.name, "main", page_origin); !allowed) {
      if (call.responder) call.responder->answer(fail(std::move(allowed).error()));
      return;
    }
    p.dispatcher->dispatch_or_reject(std::move(call));
  });

  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  p.shell = std::make_shared<GtkShell>(app, p.bridge, *p.paths, p.automation);
  p.shell->set_path_grants(plugins.grants);

  // The browser control's state, empty until a browser is launched.
  p.states.manage<browser::BrowserState>(std::make_shared<browser::BrowserState>());
  p.states.manage<AppFlags>(std::make_shared<AppFlags>());
  p.states.manage<ShellControl>(std::static_pointer_cast<ShellControl>(p.shell));
  p.states.manage<EventSink>(std::static_pointer_cast<EventSink>(p.bridge));
  p.states.manage<ChannelOpener>(std::static_pointer_cast<ChannelOpener>(p.bridge));
  p.states.manage<HostPaths>(p.paths);
  p.states.manage<FolderOpener>(std::make_shared<ProcessFolderOpener>());
  p.states.manage<KeepAwake>(std::make_shared<LogindKeepAwake>());
  p.states.manage<Autostart>(std::make_shared<XdgAutostart>(xdg_config_dir().value_or(std::filesystem::path(".config")),
                                                            config.package_name, config.product_name,
                                                            current_executable()));

  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &p);
  g_application_hold(G_APPLICATION(app));  // the window may be hidden: only quitting ends the loop
  char* no_args[] = {argv[0], nullptr};
  g_application_run(G_APPLICATION(app), 1, no_args);
  const int code = p.shell->exit_code();
  // No clean-up of our own: running commands and worker threads do not hold the exit up.
  orv::log::flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orv::host
