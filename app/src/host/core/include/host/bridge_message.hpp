#pragma once
// The wire form of one call from the page, as the injected bridge script sends it:
//
//   <key> "\n" <command name> "\n" ("j" <JSON argument object> | "B" <Base64 of a byte body>
//                                    | "b" <JSON array of byte values>)
//
// Typed arrays inside the argument object travel as {"$bytes": "<Base64>"} (see ArgReader::bytes).
// The answer is the text {"ok":true,"value":…} or {"ok":false,"error":…}, or for an answer of
// bytes "b" followed by their Base64 (the page gets a Uint8Array).
//
// The key is a secret made once per run and kept only inside the bridge script's closure in the
// app's own main frame: a message without it comes from some other frame or page and is refused
// before anything else is read. The arguments are left unread (see Arguments::read).

#include "host/arguments.hpp"
#include "orv/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace orv::host {

inline constexpr std::string_view malformed_message_text = "malformed command message";
inline constexpr std::string_view foreign_caller_text = "the command bridge answers only the app's own page";

struct BridgeMessage {
  std::string name;
  Arguments args;
};

// A new secret key for the bridge of this run: 48 random hexadecimal digits.
std::string new_bridge_key();

// Checks the key (in time independent of where it differs) and splits the message. Errors:
// foreign_caller_text for a missing or wrong key, malformed_message_text for a broken frame.
Result<BridgeMessage> parse_bridge_message(std::string message, std::string_view key);

// The byte path: calls whose arguments or answer carry bytes go as requests of the page's own
// scheme that the bridge script makes with fetch():
//
//   POST orvanta://app/__orv/call/<command name, URI-encoded>
//   X-Orv-Key: <key>            X-Orv-Args: <JSON argument object, URI-encoded>
//   body: raw bytes, which an argument {"$body": true} stands for
//
// answered with the bytes themselves (application/octet-stream, streamed as they come) or with
// the JSON envelope above (application/json). The same key, dispatcher, command table and scope
// checks as the script messages; only the bytes skip JSON and Base64.
//
// A large body goes ahead of its call in pieces, a few requests at once (see BodyUploads):
//
//   POST orvanta://app/__orv/part/<body number>
//   X-Orv-Key: <key>   X-Orv-Offset: <where the piece starts>   X-Orv-Total: <the body's size>
//   body: the piece                        answered with the JSON envelope (null or the error)
//
// and the call then carries "X-Orv-Body: <body number>" in place of a body.
inline constexpr std::string_view byte_path_root = "/__orv/";
inline constexpr std::string_view byte_call_path = "/__orv/call/";
inline constexpr std::string_view byte_part_path = "/__orv/part/";
inline constexpr std::string_view byte_call_key_header = "X-Orv-Key";
inline constexpr std::string_view byte_call_args_header = "X-Orv-Args";
inline constexpr std::string_view byte_part_offset_header = "X-Orv-Offset";
inline constexpr std::string_view byte_part_total_header = "X-Orv-Total";
inline constexpr std::string_view byte_call_body_header = "X-Orv-Body";

// Whether `given` is the key (in time independent of where they differ).
bool bridge_key_matches(std::string_view given, std::string_view key);

// The value that stands for a byte-path call's body among its arguments: {"$body": true}.
inline constexpr std::string_view body_marker_key = "$body";
bool is_body_marker(const nlohmann::json& value);

// A call of the byte path from its parts as received (name and arguments already URI-decoded).
// The arguments are read here (they are small: the bytes are the body), and the body marker (the
// page sends one; were there more, the first in key order) becomes the body as a binary value, which the byte readers take as they take an array
// of byte values. Errors as parse_bridge_message's, and Arguments::read's for the arguments.
Result<BridgeMessage> parse_byte_call(std::string_view given_key, std::string_view key, std::string name,
                                      std::string args_json, std::optional<std::vector<std::uint8_t>> body);

// The message the bridge script sends (for tests and tools that speak for the page).
std::string bridge_message_text(std::string_view key, std::string_view name, std::string_view args_json);

}  // namespace orv::host
