#pragma once
// The HTTP plugin: requests the page asks for, performed by the back end within the capability's
// HTTP list and streamed back over a channel. fetch → a request id; fetch_send → status and
// headers (redirects followed only into the list); fetch_read_body → the body on the channel as
// pieces of bytes (on a channel that carries bytes, held back while the page has not taken the
// earlier ones; otherwise {"chunk": base64} messages), then {"end": true} or {"error": text};
// fetch_cancel and fetch_cancel_body stop it at once.

#include "host/capability.hpp"
#include "host/command.hpp"

namespace orv::host {

void register_http_plugin(CommandTable& table, const Capability& capability);

}  // namespace orv::host
