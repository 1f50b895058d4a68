/*
 * Frames and unpacks the calls a page sends to the host, admitting only those that carry the
 * bridge key. A text message is the key, a line break, the command name, a line break, one kind
 * letter and the arguments; parse_bridge_message() takes that apart and leaves the arguments
 * unread. parse_byte_call() gets the same parts separately and reads the arguments at once,
 * because it has to find the marker that the binary body replaces.
 */
#include "host/bridge_message.hpp"

#include "orv/uuid.hpp"

namespace orv::host {

std::string new_bridge_key() {
  std::string key;
  for (int i = 0; i < 2; ++i) {
    // Each UUID gives 32 hex digits without its dashes, so two give 64, of which 48 are kept.
    for (char c : new_uuid_v4()) {
      if (c != '-') key += c;
    }
  }
  return key.substr(0, 48);
}

Result<BridgeMessage> parse_bridge_message(std::string message, std::string_view key) {
  // Compare every byte of the key whatever the message holds.
  const bool keyed = bridge_key_matches(std::string_view(message).substr(0, key.size()), key);
  if (!keyed || message.size() <= key.size() || message[key.size()] != '\n') return fail(std::string(foreign_caller_text));

  const std::size_t name_at = key.size() + 1;
  const std::size_t name_end = message.find('\n', name_at);
  if (name_end == std::string::npos || name_end + 1 >= message.size()) return fail(std::string(malformed_message_text));
  const char kind = message[name_end + 1];
  if (kind != 'j' && kind != 'b' && kind != 'B') return fail(std::string(malformed_message_text));
  BridgeMessage out;
  out.name = message.substr(name_at, name_end - name_at);
  // The name is copied out before this erase shifts the text; what remains is the arguments alone,
  // moved on without another copy.
  message.erase(0, name_end + 2);
  out.args = kind == 'j'   ? Arguments::unread_json(std::move(message))
             : kind == 'b' ? Arguments::unread_bytes(std::move(message))
                           : Arguments::unread_base64(std::move(message));
  return out;
}

bool bridge_key_matches(std::string_view given, std::string_view key) {
  // An empty key matches nothing. A length difference is recorded up front and the loop still runs
  // over the whole key, with 0 standing in for absent bytes.
  unsigned char diff = key.empty() || given.size() != key.size() ? 1 : 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char got = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(got ^ static_cast<unsigned char>(key[i]));
  }
  return diff == 0;
}

bool is_body_marker(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const auto it = value.find(body_marker_key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Puts the body in place of the first marker; true once it is placed.
bool place_body(nlohmann::json& value, std::vector<std::uint8_t>& body) {
  // Depth first, and it stops at the first marker because the body has been moved away by then;
  // later markers stay as they are.
  if (is_body_marker(value)) {
    value = nlohmann::json::binary(std::move(body));
    return true;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) {
      if (place_body(item, body)) return true;
    }
  }
  return false;
}

}  // namespace

Result<BridgeMessage> parse_byte_call(std::string_view given_key, std::string_view key, std::string name,
                                      std::string args_json, std::optional<std::vector<std::uint8_t>> body) {
  if (!bridge_key_matches(given_key, key)) return fail(std::string(foreign_caller_text));
  if (name.empty() || name.find('\n') != std::string::npos) return fail(std::string(malformed_message_text));
  // Empty text stands for a call without arguments.
  auto args = Arguments::unread_json(args_json.empty() ? std::string("{}") : std::move(args_json));
  if (auto read = args.read(name); !read) return fail(std::move(read).error());
  nlohmann::json value = args.json();
  if (!value.is_object()) return fail(std::string(malformed_message_text));
  if (body) place_body(value, *body);
  return BridgeMessage{std::move(name), Arguments(std::move(value))};
}

// The counterpart of parse_bridge_message() for JSON arguments. The name must hold no line break,
// since the parser ends it at the first one.
std::string bridge_message_text(std::string_view key, std::string_view name, std::string_view args_json) {
  std::string out;
  out.reserve(key.size() + name.size() + args_json.size() + 3);
  out.append(key).append("\n").append(name).append("\nj").append(args_json);
  return out;
}

}  // namespace orv::host
