#pragma once
// The page origin's scheme: serves the embedded interface files with the content security
// policy as a response header.

#include "host/assets.hpp"

#include <webkit2/webkit2.h>

#include <span>
#include <string>

namespace orv::host::gtk {

// Registers the scheme on the context (secure, so storage and modern APIs work on it).
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssetSet& assets, std::string csp);

}  // namespace orv::host::gtk
