/*
 * Keeps the table of commands and carries their answers back as a JSON value, ready JSON text,
 * bytes or a stream. The free answer functions ask by dynamic_cast whether the responder takes
 * JSON text; if not, they build a JsonValue for it instead.
 */
#include "host/command.hpp"
#include "host/json_text_reply.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace orv::host {

// Reserves the worst case of four characters a byte ("255,") plus brackets and trims at the end.
// Bytes 7 and 255 reserve 10 characters and yield "[7,255]", 7 long; empty input yields "[]".
std::string byte_array_json(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::pair<std::array<char, 4>, std::uint8_t>, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const auto s = std::to_string(b);
      std::copy(s.begin(), s.end(), t[b].first.begin());
      t[b].second = static_cast<std::uint8_t>(s.size());
    }
    return t;
  }();
  std::string out;
  out.resize(bytes.size() * 4 + 2);
  char* p = out.data();
  *p++ = '[';
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k) *p++ = ',';
    const auto& [digits, len] = table[static_cast<unsigned char>(bytes[k])];
    // Copies a fixed four bytes but advances by the digits only; the next comma or bracket
    // overwrites the padding.
    std::memcpy(p, digits.data(), 4);
    p += len;
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

void answer_json_text(Responder& responder, Result<std::string> json_text) {
  if (auto* text = dynamic_cast<JsonTextResponder*>(&responder)) return text->answer_json_text(std::move(json_text));
  if (!json_text) return responder.answer(fail(std::move(json_text).error()));
  // Parsed with exceptions off, so bad text becomes a failed answer instead of a throw.
  auto value = JsonValue::parse(*json_text, nullptr, false);
  if (value.is_discarded()) return responder.answer(fail(std::string("the command's answer is not JSON")));
  responder.answer(std::move(value));
}

void JsonTextResponder::answer_bytes(Result<std::string> bytes) {
  if (!bytes) return answer_json_text(fail(std::move(bytes).error()));
  answer_json_text(byte_array_json(*bytes));
}

void answer_bytes(Responder& responder, Result<std::string> bytes) {
  if (auto* taker = dynamic_cast<JsonTextResponder*>(&responder)) return taker->answer_bytes(std::move(bytes));
  if (!bytes) return responder.answer(fail(std::move(bytes).error()));
  JsonValue array = JsonValue::array();
  array.get_ref<JsonValue::array_t&>().reserve(bytes->size());
  // Unsigned, so that byte 0xff becomes 255 and not -1.
  for (unsigned char b : *bytes) array.push_back(b);
  responder.answer(std::move(array));
}

// Null means that no stream was opened and the caller must answer in another way.
std::unique_ptr<ByteStream> open_byte_stream(Responder& responder, std::optional<std::uint64_t> length) {
  if (auto* taker = dynamic_cast<JsonTextResponder*>(&responder)) return taker->open_byte_stream(length);
  return nullptr;
}

// An empty, overlong or already known name returns false and leaves the table unchanged. Specs are
// held by pointer so that those in by_length_ survive growth of specs_.
bool CommandTable::add(CommandSpec spec) {
  const auto len = spec.name.size();
  if (len == 0 || len > max_name_length || find(spec.name) != nullptr) return false;
  specs_.push_back(std::make_unique<CommandSpec>(std::move(spec)));
  by_length_[len].push_back(specs_.back().get());
  return true;
}

const CommandSpec* CommandTable::find(std::string_view name) const noexcept {
  const auto len = name.size();
  if (len == 0 || len > max_name_length) return nullptr;
  for (const auto* spec : by_length_[len]) {
    // Names in this bucket have exactly len bytes, so comparing len bytes settles equality.
    if (std::memcmp(spec->name.data(), name.data(), len) == 0) return spec;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& s : specs_) out.push_back(s->name);
  return out;
}

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace orv::host
