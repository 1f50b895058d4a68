#pragma once
// The page origin's scheme: serves the embedded interface files with the content security
// policy as a response header.

#include "host/assets.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <string>

namespace orv::host::gtk {

// Takes the requests of the bridge's byte path (paths under byte_path_root).
using ByteCallHandler = std::function<void(WebKitURISchemeRequest*)>;

// Registers the scheme on the context (secure, so storage and modern APIs work on it).
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssetSet& assets, std::string csp,
                          ByteCallHandler byte_calls);

// An answer's body held in memory: the stream owns the bytes.
GInputStream* memory_body(std::string bytes);

// Finishes a request of the scheme with a 200 answer of `length` bytes (-1: not known) and the
// headers every answer of ours carries: its type, no type sniffing, the cache rule, and the
// content security policy when one is given.
void finish_page_response(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, const char* type,
                          const char* cache_control, const char* csp = nullptr);

}  // namespace orv::host::gtk
