/*
 * Turns the raw text of a page's call into typed arguments for a command. Arguments made by the
 * unread_ factories hold unparsed text until read() replaces it with a JSON tree or a byte vector;
 * ArgReader's methods then fetch values by key through lookup() and turn a missing key or a wrong
 * type into an error naming key and command. A non-empty array of byte values is held in the tree
 * as one binary value, so code that accepts or reports arrays has to handle that form as well.
 */
#include "host/arguments.hpp"

#include "host/bridge_message.hpp"

#include "orv/base64.hpp"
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

// For a value of the right kind but out of range, where invalid_type() is for the wrong kind: 300
// read as a byte gives "invalid value: integer `300`, expected u8".
std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

// Reads an unsigned integer no larger than `max`, or the reason it is not one.
Result<std::uint64_t> unsigned_of(const nlohmann::json& v, std::uint64_t max, std::string_view expected) {
  // The unsigned test comes first because is_number_integer() is true for unsigned numbers too,
  // and one above the int64 range would turn negative in the second branch. That branch serves
  // numbers stored as signed, such as -1, which is refused as out of range. A float such as 3.0
  // falls through to the type error.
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

// Builds the argument tree from JSON text like the ordinary parser, except that a non-empty array
// whose elements are all integers 0..255 becomes one binary value (a byte vector) instead of one
// JSON value per element: a package sent as a byte array costs its own size, not ~16 times it.
// The readers below treat such a value exactly as the array it was.
class ArgumentTreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    // A byte in an array that has held nothing else goes to `bytes` and creates no JSON value. A
    // larger number falls through to add(), which first spells out what was collected: [1,2,300]
    // gathers 1 and 2, then becomes three ordinary elements.
    if (!stack_.empty()) {
      auto& top = stack_.back();
      if (top.byte_array && v <= 255) {
        top.bytes.push_back(static_cast<std::uint8_t>(v));
        return true;
      }
    }
    return add(json(v));
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    // Bytes collected by an enclosing array stay where they are for now. When this object ends,
    // close() hands it to add(), which spells them out before appending it, so the order of
    // elements holds.
    stack_.push_back(Frame{json::object(), {}, false, {}});
    return true;
  }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    spell_out_bytes();
    stack_.push_back(Frame{json::array(), {}, true, {}});
    return true;
  }
  bool end_array() {
    auto& top = stack_.back();
    // An empty array stays a JSON array, so no empty binary value is made here.
    if (top.byte_array && !top.bytes.empty()) top.value = json::binary(std::move(top.bytes));
    return close();
  }
  // Returning false makes sax_parse() return false, which read() reports as a malformed message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  struct Frame {
    json value;
    // The member name waiting for its value. It is kept per frame because a nested object sets
    // names of its own before the outer value is complete.
    std::string key;
    bool byte_array = false;  // an array that has held only byte values so far
    // While byte_array is true the elements are held here alone and `value` is still an empty
    // array.
    std::vector<std::uint8_t> bytes;
  };

  // The innermost array turns out not to be a byte array: its bytes become ordinary elements.
  void spell_out_bytes() {
    if (stack_.empty() || !stack_.back().byte_array) return;
    auto& top = stack_.back();
    top.byte_array = false;
    top.value.get_ref<json::array_t&>().reserve(top.bytes.size() + 1);
    for (auto b : top.bytes) top.value.push_back(json(static_cast<json::number_unsigned_t>(b)));
    top.bytes = {};
  }

  // Puts a finished value where it belongs: at the root when no container is open, else in the
  // innermost one. A repeated object key overwrites the earlier value, so the last one wins.
  bool add(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    spell_out_bytes();
    auto& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }

  bool close() {
    // The value is moved out before the pop destroys its frame; after the pop, add() sees the
    // enclosing container as the innermost one.
    auto done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> stack_;
  json root_;
};

// A copy of `v` with every byte value written back as the array it came from.
nlohmann::json spelled_out(const nlohmann::json& v) {
  // Byte values can sit at any depth, hence the recursion through arrays and objects; for parsed
  // text the nesting limit in read() bounds it.
  if (v.is_binary()) {
    nlohmann::json out = nlohmann::json::array();
    for (auto b : v.get_binary()) out.push_back(static_cast<nlohmann::json::number_unsigned_t>(b));
    return out;
  }
  if (v.is_array() || v.is_object()) {
    nlohmann::json out = v.is_array() ? nlohmann::json::array() : nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (v.is_array()) {
        out.push_back(spelled_out(*it));
      } else {
        out[it.key()] = spelled_out(*it);
      }
    }
    return out;
  }
  return v;
}

}  // namespace

std::optional<ChannelRef> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  const auto digits = text.substr(channel_prefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  // from_chars takes no sign or leading space and reports overflow, and the end check refuses
  // trailing text: "__CHANNEL__:42" gives 42, while "__CHANNEL__:42x" and "__CHANNEL__:-1" give
  // nothing.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ChannelRef{id};
}

std::string channel_ref_text(ChannelRef ref) { return fmt::format("{}{}", channel_prefix, ref.id); }

// Nothing is parsed or checked here or in the next two factories; bad text shows up as an error of
// read().
Arguments Arguments::unread_json(std::string text) {
  Arguments a;
  a.payload_ = Unread{std::move(text), Form::json};
  return a;
}

Arguments Arguments::unread_bytes(std::string text) {
  Arguments a;
  a.payload_ = Unread{std::move(text), Form::byte_array};
  return a;
}

Arguments Arguments::unread_base64(std::string text) {
  Arguments a;
  a.payload_ = Unread{std::move(text), Form::base64};
  return a;
}

// The marker key must be the object's sole key and hold a string, so an ordinary object that also
// contains that key is left alone. The returned view points into `value` and must not outlive it.
std::optional<std::string_view> marked_bytes(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find(bytes_marker_key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

Result<> Arguments::read(std::string_view command) {
  // A payload that is already read is left alone, so calling again after success does nothing. On
  // failure the unread text stays in place.
  auto* unread = std::get_if<Unread>(&payload_);
  if (!unread) return {};
  if (unread->form == Form::base64) {
    auto bytes = base64::decode(unread->text);
    if (!bytes) return fail(std::string(malformed_message_text));
    payload_ = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    return {};
  }
  // Values nested this deep come from no real page; copying, echoing and freeing them recurse.
  if (orv::json::nesting_depth(unread->text) > orv::json::max_nesting_depth) {
    return fail(fmt::format("invalid args for command `{}`: nested deeper than {} levels", command,
                            orv::json::max_nesting_depth));
  }
  ArgumentTreeBuilder builder;
  if (!nlohmann::json::sax_parse(unread->text, &builder)) return fail(std::string(malformed_message_text));
  auto value = builder.take();
  if (unread->form == Form::json) {
    payload_ = std::move(value);
    return {};
  }
  // A list of bytes arrives here as one binary value. The loop below serves an empty array or one
  // with other elements: anything but an unsigned number becomes 0, and a larger number keeps its
  // low eight bits, so 300 becomes 44.
  if (value.is_binary()) {
    payload_ = std::move(value.get_binary());
    return {};
  }
  if (!value.is_array()) return fail(std::string(malformed_message_text));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) bytes.push_back(static_cast<std::uint8_t>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
  payload_ = std::move(bytes);
  return {};
}

// Unread text and byte payloads yield a shared empty object instead of an error, so read() has to
// succeed before the tree can be seen.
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
    // dump() adds the quotes and escapes, so a text holding a line break still gives a one-line
    // message.
    case nlohmann::json::value_t::string: return fmt::format("string {}", nlohmann::json(v).dump());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Three outcomes: an error for a byte payload, a null pointer for an absent key or a tree that is
// not an object, or a pointer into the arguments' own tree. A key that holds JSON null gives a
// non-null pointer, which lets callers tell it from an absent one.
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

// An explicit null counts as present, so it fails with "invalid type: null, expected a string" and
// not as a missing key. The other required readers, apart from value(), treat null the same way.
Result<std::string> ArgReader::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*v)->is_string()) return fail(error(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

// Absent and null both give an empty optional, but a value of another type is still an error. The
// other opt_ readers follow the same rule.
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
  // The limit keeps the narrowing cast below exact: 4294967295 passes, 4294967296 is an invalid
  // value.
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
  // Integers are accepted as well and converted; beyond 2^53 a double cannot hold each of them
  // exactly.
  if (!(*v)->is_number()) return fail(error(key, invalid_type(**v, "f64")));
  return std::optional<double>((*v)->get<double>());
}

// Tries three forms in turn: a binary value, a marker object with base64 text, and a plain array
// checked element by element. The last covers arrays that were not packed: an empty one gives an
// empty result, and one holding 300 or a string fails on that element.
Result<std::vector<std::uint8_t>> ArgReader::bytes(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if ((*v)->is_binary()) return std::vector<std::uint8_t>((*v)->get_binary());
  if (const auto text = marked_bytes(**v)) {
    auto decoded = base64::decode(*text);
    if (!decoded) return fail(error(key, decoded.error()));
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
  }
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

// Saves a copy when the argument is already binary: the span then points into the arguments and
// `decoded` is untouched. Otherwise bytes() does the work, errors included, and the span points
// into `decoded`. The caller must keep both alive and unchanged while it uses the span.
Result<std::span<const std::uint8_t>> ArgReader::byte_view(std::string_view key, std::vector<std::uint8_t>& decoded) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (*v && (*v)->is_binary()) {
    const auto& held = (*v)->get_binary();
    return std::span<const std::uint8_t>(held.data(), held.size());
  }
  ORV_TRY(read, bytes(key));
  decoded = std::move(*read);
  return std::span<const std::uint8_t>(decoded);
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  // A packed array is reported as its first element would have been: [7,8] fails with "invalid
  // type: integer `7`, expected a string".
  if ((*v)->is_binary()) {
    const auto first = static_cast<nlohmann::json::number_unsigned_t>((*v)->get_binary().front());
    return fail(error(key, invalid_type(nlohmann::json(first), "a string")));
  }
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
  // A packed array is still an array to the caller, so both forms pass and spelled_out() restores
  // the ordinary elements.
  if (!(*v)->is_array() && !(*v)->is_binary()) return fail(error(key, invalid_type(**v, "a sequence")));
  return std::optional<nlohmann::json>(spelled_out(**v));
}

Result<std::optional<nlohmann::json>> ArgReader::opt_object(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<nlohmann::json>{};
  if (!(*v)->is_object()) return fail(error(key, invalid_type(**v, "a map")));
  return std::optional<nlohmann::json>(spelled_out(**v));
}

// The one required reader that accepts null as a value; only an absent key counts as missing.
Result<nlohmann::json> ArgReader::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  return spelled_out(**v);
}

}  // namespace orv::host
