#include "host/arguments.hpp"

#include "host/bridge_message.hpp"

#include "orv/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace orv::host {

namespace {

constexpr std::string_view channel_prefix = "__CHANNEL__:";

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

// Reads an unsigned integer no larger than `max`, or the reason it is not one.
Result<std::uint64_t> unsigned_of(const nlohmann::json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, expected));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

std::optional<ChannelRef> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  const auto digits = text.substr(channel_prefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ChannelRef{id};
}

std::string channel_ref_text(ChannelRef ref) { return fmt::format("{}{}", channel_prefix, ref.id); }

Arguments Arguments::unread_json(std::string text) {
  Arguments a;
  a.payload_ = Unread{std::move(text), false};
  return a;
}

Arguments Arguments::unread_bytes(std::string text) {
  Arguments a;
  a.payload_ = Unread{std::move(text), true};
  return a;
}

Result<> Arguments::read(std::string_view command) {
  auto* unread = std::get_if<Unread>(&payload_);
  if (!unread) return {};
  // Values nested this deep come from no real page; copying, echoing and freeing them recurse.
  if (orv::json::nesting_depth(unread->text) > orv::json::max_nesting_depth) {
    return fail(fmt::format("invalid args for command `{}`: nested deeper than {} levels", command,
                            orv::json::max_nesting_depth));
  }
  auto value = nlohmann::json::parse(unread->text, nullptr, false);
  if (value.is_discarded()) return fail(std::string(malformed_message_text));
  if (!unread->bytes) {
    payload_ = std::move(value);
    return {};
  }
  if (!value.is_array()) return fail(std::string(malformed_message_text));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) bytes.push_back(static_cast<std::uint8_t>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
  payload_ = std::move(bytes);
  return {};
}

const nlohmann::json& Arguments::json() const {
  static const nlohmann::json empty = nlohmann::json::object();
  if (const auto* j = std::get_if<nlohmann::json>(&payload_)) return *j;
  return empty;
}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", nlohmann::json(v).dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<const nlohmann::json*> ArgReader::lookup(std::string_view key) const {
  if (args_.is_bytes()) {
    return fail(error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       command_, key)));
  }
  const auto& obj = args_.json();
  if (!obj.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  const auto it = obj.find(key);
  if (it == obj.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

Result<std::string> ArgReader::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_string()) return fail(error(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::opt_text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return fail(error(key, invalid_type(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> ArgReader::flag(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_boolean()) return fail(error(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<std::optional<bool>> ArgReader::opt_flag(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<bool>{};
  if (!(*v)->is_boolean()) return fail(error(key, invalid_type(**v, "a boolean")));
  return std::optional<bool>((*v)->get<bool>());
}

Result<std::uint32_t> ArgReader::count(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  auto n = unsigned_of(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return fail(error(key, n.error()));
  return static_cast<std::uint32_t>(*n);
}

Result<std::optional<std::uint64_t>> ArgReader::opt_whole(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint64_t>{};
  auto n = unsigned_of(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return fail(error(key, n.error()));
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<double>> ArgReader::opt_number(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<double>{};
  if (!(*v)->is_number()) return fail(error(key, invalid_type(**v, "f64")));
  return std::optional<double>((*v)->get<double>());
}

Result<std::vector<std::uint8_t>> ArgReader::bytes(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_array()) return fail(error(key, invalid_type(**v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    auto n = unsigned_of(item, 255, "u8");
    if (!n) return fail(error(key, n.error()));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_array()) return fail(error(key, invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_string()) return fail(error(key, invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<ChannelRef> ArgReader::channel(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_string()) return fail(error(key, invalid_type(**v, "a string")));
  const auto& s = (*v)->get_ref<const std::string&>();
  auto ref = parse_channel_ref(s);
  if (!ref) {
    return fail(error(key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", s,
                                       channel_prefix)));
  }
  return *ref;
}

Result<std::optional<nlohmann::json>> ArgReader::opt_array(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<nlohmann::json>{};
  if (!(*v)->is_array()) return fail(error(key, invalid_type(**v, "a sequence")));
  return std::optional<nlohmann::json>(**v);
}

Result<std::optional<nlohmann::json>> ArgReader::opt_object(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<nlohmann::json>{};
  if (!(*v)->is_object()) return fail(error(key, invalid_type(**v, "a map")));
  return std::optional<nlohmann::json>(**v);
}

Result<nlohmann::json> ArgReader::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  return **v;
}

}  // namespace orv::host
