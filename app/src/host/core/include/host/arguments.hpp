#pragma once
// Reading a command's arguments from the page's JSON object by their camelCase keys.
//
// Every reader answers the value or the whole argument error text
// "invalid args `{key}` for command `{command}`: {reason}", so a command body can hand the
// error straight back to the page.

#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::host {

// A channel reference as the page passes it: "__CHANNEL__:" followed by the channel's number.
struct ChannelRef {
  std::uint64_t id = 0;
};

// Parses "__CHANNEL__:<number>"; absent for any other text.
std::optional<ChannelRef> parse_channel_ref(std::string_view text);
// The text form of a channel reference.
std::string channel_ref_text(ChannelRef ref);

// The arguments of one call: a JSON object, or a raw byte body on which every read fails.
// The page's arguments arrive as text and stay unread until `read` runs on the thread that runs
// the command, so a large argument of a worker command is never parsed on the window thread.
class Arguments {
 public:
  Arguments() : payload_(nlohmann::json::object()) {}
  explicit Arguments(nlohmann::json object) : payload_(std::move(object)) {}
  explicit Arguments(std::vector<std::uint8_t> bytes) : payload_(std::move(bytes)) {}

  // JSON text of the argument object, read later.
  static Arguments unread_json(std::string text);
  // JSON text of an array of byte values (the raw byte body), read later.
  static Arguments unread_bytes(std::string text);
  // Base64 text of the raw byte body, decoded later.
  static Arguments unread_base64(std::string text);

  // Parses unread text in place; nothing to do for arguments given as values. Refuses text that
  // is not JSON, or that nests deeper than orv::json::max_nesting_depth levels.
  Result<> read(std::string_view command);

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(payload_); }
  // The JSON object (an empty one for a byte body or unread text). Arrays read from text whose
  // elements are all integers 0..255 are held as binary values; ArgReader answers them as arrays.
  const nlohmann::json& json() const;

 private:
  enum class Form { json, byte_array, base64 };
  struct Unread {
    std::string text;
    Form form = Form::json;
  };
  std::variant<nlohmann::json, std::vector<std::uint8_t>, Unread> payload_;
};

// Bytes inside a JSON argument as the page's bridge passes a typed array: {"$bytes": "<Base64>"}.
inline constexpr std::string_view bytes_marker_key = "$bytes";

// The Base64 text of a value marked as bytes; absent for any other value.
std::optional<std::string_view> marked_bytes(const nlohmann::json& value);

// Reads the arguments of one named command.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Arguments& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<bool>> opt_flag(std::string_view key) const;
  Result<std::uint32_t> count(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_whole(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  // The same bytes without a copy where they arrived as bytes (the byte path's body); other forms
  // are decoded into `decoded`. Valid while the arguments and `decoded` live.
  Result<std::span<const std::uint8_t>> byte_view(std::string_view key, std::vector<std::uint8_t>& decoded) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<ChannelRef> channel(std::string_view key) const;
  // An optional JSON array, elements unread (absent or null: nothing).
  Result<std::optional<nlohmann::json>> opt_array(std::string_view key) const;
  // An optional JSON object (absent or null: nothing).
  Result<std::optional<nlohmann::json>> opt_object(std::string_view key) const;
  // Any JSON value (required); for commands whose argument is free-form.
  Result<nlohmann::json> value(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  // The value under `key`: null when missing (missing → `*missing` set), or the error text.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Arguments& args_;
};

// The JSON reader's description of an unexpected value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace orv::host
