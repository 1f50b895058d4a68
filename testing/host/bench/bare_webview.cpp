// The peer of the desktop program's start-up benchmark: a bare GTK 3 window with one WebKitGTK
// view that shows a folder of built pages under the same scheme and address
// (orvanta://app/index.html), with nothing else: no bridge, no policy, no tray, no commands.
//
//   bare_webview --dir <folder> [--automation]
//
// --automation hands the view to WebKitWebDriver the way the program does, so the benchmark
// drives both alike.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

// Shared between main and the callbacks, which are registered without user data. main fills folder
// before the page is loaded, and sets view before the main loop can deliver an automation request
// that returns it.
std::string folder;
WebKitWebView* view = nullptr;

// Picks the type by file ending. Scripts need a JavaScript type because browsers refuse to run a
// module script served as anything else.
const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// Answers one request of the orvanta scheme from the folder, reading the whole file into memory
// first.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Any path with two dots in a row is replaced before it is joined to the folder, even a plain
  // name such as /a..b.js.
  if (path.find("..") != std::string::npos) path = "/missing";
  gchar* contents = nullptr;
  gsize length = 0;
  // On failure no contents are allocated, so just the error has to be freed.
  if (!g_file_get_contents((folder + path).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream takes over contents and frees them with g_free. The request keeps its own reference
  // to the stream, so ours is dropped below.
  GInputStream* body = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(length), mime_of(path));
  g_object_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    // --dir counts only when a value follows, and ++i skips that value. Unknown arguments are
    // ignored.
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) folder = argv[++i];
    else if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: bare_webview --dir <folder> [--automation]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "orvanta", serve, nullptr, nullptr);
  // Lets pages of this scheme count as a secure origin, as https pages do.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "orvanta");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Orvanta");
                       webkit_application_info_set_version(info, 1, 0, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session gets the existing view instead of a new one.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return view; }), nullptr);
                     }),
                     nullptr);
  }
  // Both properties can be set only during construction, hence g_object_new.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  // A page that closes itself ends the program, as closing the window does.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "orvanta://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
