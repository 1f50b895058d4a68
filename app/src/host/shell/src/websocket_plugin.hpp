#pragma once
// The WebSocket plugin: a socket to a URL of the capability's WebSocket list, held by the back end.
//   plugin:websocket|connect {url, onMessage: channel, config?} → the connection's id, once the
//     handshake is done; every message from the server reaches the channel as
//     {"type":"Text","data":text}, {"type":"Binary","data":[bytes]}, {"type":"Ping"|"Pong",...},
//     and the end as {"type":"Close","data":{"code","reason"}} (null when no close frame came);
//   plugin:websocket|send {id, message: {"type":"Text","data":text} | {"type":"Binary","data":[bytes]}
//     | {"type":"Ping"} | {"type":"Close","data":{"code","reason"}?}} → null once queued.
// wss:// verifies the server's certificate and host name with the system's roots. The interface
// itself uses the web view's own WebSocket; these two commands are offered for completeness.

#include "host/capability.hpp"
#include "host/command.hpp"

namespace orv::host {

void register_websocket_plugin(CommandTable& table, const Capability& capability);

}  // namespace orv::host
