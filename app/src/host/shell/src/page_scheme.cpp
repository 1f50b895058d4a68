/*
 * Answers requests of the page's scheme from memory. Registration packs the assets, the policy and
 * the byte handler into one heap object, which WebKit hands to the request callback each time and
 * deletes through the given destroy function. The callback parses the URI, refuses foreign hosts,
 * passes paths under the byte root to the bridge and looks up the rest among the embedded assets.
 * Found assets go out through the shared finishing function, which sets the headers; refusals are
 * short plain texts with a status.
 */
#include "page_scheme.hpp"

#include "host/app_config.hpp"
#include "host/bridge_message.hpp"

#include <libsoup/soup.h>

namespace orv::host::gtk {

namespace {

struct SchemeData {
  EmbeddedAssetSet assets;
  std::string csp;
  ByteCallHandler byte_calls;
};

// The stream gets its own copy of the text and frees it with g_free, so the body does not depend
// on the caller's pointer while WebKit reads it.
void finish_error(WebKitURISchemeRequest* request, int status, const char* text) {
  GInputStream* body = g_memory_input_stream_new_from_data(g_strdup(text), static_cast<gssize>(strlen(text)), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(strlen(text)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream and WebKit one to the response, so these
  // calls drop just the references made here.
  g_object_unref(response);
  g_object_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return finish_error(request, 400, "bad request");
  const char* host = g_uri_get_host(uri);
  // GLib has already percent-decoded the path, so "/a%20b" is looked up as "/a b". Path and host
  // point into the parsed URI, so the copy and the comparison must come before the unref.
  const std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
  const bool our_host = host && std::string_view(host) == page_host;
  g_uri_unref(uri);
  if (!our_host) return finish_error(request, 404, "not found");
  // The handler takes over the request and has to finish it. With no handler set, such a path is
  // looked up as an ordinary asset.
  if (path.starts_with(byte_path_root) && data->byte_calls) return data->byte_calls(request);
  const EmbeddedAsset* asset = find_asset(data->assets, path);
  if (!asset) return finish_error(request, 404, "not found");
  auto bytes = asset_bytes(*asset);
  if (!bytes) return finish_error(request, 500, "corrupt asset");

  // Read the size before the bytes are moved into the stream.
  const auto length = static_cast<gint64>(bytes->size());
  GInputStream* body = memory_body(std::move(*bytes));
  const std::string mime(asset->mime);
  // HTML pages get the script hashes (and their own inline scripts') added to script-src.
  const std::string csp = mime == "text/html" ? page_policy(data->csp, data->assets, asset->path) : data->csp;
  finish_page_response(request, body, length, mime.c_str(), "no-cache", csp.c_str());
  g_object_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssetSet& assets, std::string csp,
                          ByteCallHandler byte_calls) {
  auto* data = new SchemeData{assets, std::move(csp), std::move(byte_calls)};  // lives as long as the context
  const std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// The string moves to the heap and is attached to the stream as object data, so it is deleted when
// the stream is finalized, which may be long after the caller has dropped its reference.
GInputStream* memory_body(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GInputStream* body = g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), nullptr);
  g_object_set_data_full(G_OBJECT(body), "orv-bytes", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
  return body;
}

// Leaves the caller's reference to the body alone; the caller still has to unref it, as serve
// does.
void finish_page_response(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, const char* type,
                          const char* cache_control, const char* csp) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", cache_control);
  // The page can make room for the whole body before it comes.
  if (length >= 0) soup_message_headers_set_content_length(headers, length);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace orv::host::gtk
