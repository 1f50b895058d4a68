#pragma once
// The page origin's scheme: serves the embedded interface files with the content security
// policy as a response header.

#include "host/assets.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <string>

namespace orv::host::gtk {

// Takes the requests of the bridge's byte path (paths under byte_call_path).
using ByteCallHandler = std::function<void(WebKitURISchemeRequest*)>;

// Registers the scheme on the context (secure, so storage and modern APIs work on it).
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssetSet& assets, std::string csp,
                          ByteCallHandler byte_calls);

}  // namespace orv::host::gtk
