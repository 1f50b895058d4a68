/*
 * Builds chat messages, converts roles and call lists to and from their stored text, and picks out
 * the user's latest words. Writing a call list goes through a JSON value, but reading one back is
 * stricter and takes two steps: Recorder flattens the text into tokens, then Walker checks their
 * shape and builds the calls. One flaw anywhere rejects the whole list, so a caller never gets
 * part of it.
 */
#include "llm/chat_message.hpp"

#include <nlohmann/json.hpp>

#include "json_forms.hpp"
#include "llm/text.hpp"
#include "orv/text.hpp"

namespace orv::llm {

std::string_view role_text(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::system: return "system";
    case ChatRole::user: return "user";
    case ChatRole::assistant: return "assistant";
    case ChatRole::tool: return "tool";
  }
  // Reached only by a value outside the enumerators, which then reads as a user message.
  return "user";
}

// The match is exact, so "User" or " user" gives nothing.
std::optional<ChatRole> parse_role(std::string_view text) noexcept {
  if (text == "system") return ChatRole::system;
  if (text == "user") return ChatRole::user;
  if (text == "assistant") return ChatRole::assistant;
  if (text == "tool") return ChatRole::tool;
  return std::nullopt;
}

ChatMessage ChatMessage::system(std::string text) {
  ChatMessage m;
  m.role = ChatRole::system;
  m.content = std::move(text);
  return m;
}
ChatMessage ChatMessage::user(std::string text) {
  ChatMessage m;
  m.role = ChatRole::user;
  m.content = std::move(text);
  return m;
}
ChatMessage ChatMessage::assistant(std::string text) {
  ChatMessage m;
  m.role = ChatRole::assistant;
  m.content = std::move(text);
  return m;
}
// The call id ties the answer to the assistant's call with the same id.
ChatMessage ChatMessage::tool_result(std::string call_id, std::string text) {
  ChatMessage m;
  m.role = ChatRole::tool;
  m.content = std::move(text);
  m.tool_call_id = std::move(call_id);
  return m;
}

namespace detail {
nlohmann::json tool_calls_json(const std::vector<ToolCall>& calls) {
  auto arr = nlohmann::json::array();
  for (const auto& c : calls) {
    arr.push_back({{"id", c.id},
                   {"type", c.type},
                   {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
  }
  return arr;
}
}  // namespace detail

std::string tool_calls_to_json(const std::vector<ToolCall>& calls) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler, dump
  // would throw on such arguments.
  return detail::tool_calls_json(calls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The stored call list is read from a flat list of parse events so that repeated keys (which a
// JSON value would silently merge) can be told apart.
enum class Tok { obj_start, obj_end, arr_start, arr_end, key, str, other };
// The text is filled for keys and strings only.
struct Token {
  Tok kind;
  std::string text;
};

// Each callback returns true to keep the parser going; only parse_error returns false. Numbers,
// booleans and null share one kind because no accepted field may hold them: they matter only as
// values to skip.
class Recorder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Token> tokens;
  bool null() override { return add(Tok::other); }
  bool boolean(bool) override { return add(Tok::other); }
  bool number_integer(number_integer_t) override { return add(Tok::other); }
  bool number_unsigned(number_unsigned_t) override { return add(Tok::other); }
  bool number_float(number_float_t, const string_t&) override { return add(Tok::other); }
  bool string(string_t& s) override {
    tokens.push_back({Tok::str, std::move(s)});
    return true;
  }
  bool binary(binary_t&) override { return add(Tok::other); }
  bool start_object(std::size_t) override { return add(Tok::obj_start); }
  bool key(string_t& k) override {
    tokens.push_back({Tok::key, std::move(k)});
    return true;
  }
  bool end_object() override { return add(Tok::obj_end); }
  bool start_array(std::size_t) override { return add(Tok::arr_start); }
  bool end_array() override { return add(Tok::arr_end); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(Tok k) {
    tokens.push_back({k, {}});
    return true;
  }
};

// A recursive descent over the tokens with i_ as its cursor. It moves the texts out of the tokens,
// so a token list can be walked only once.
class Walker {
 public:
  explicit Walker(std::vector<Token>& t) : t_(t) {}

  std::optional<std::vector<ToolCall>> calls() {
    if (!expect(Tok::arr_start)) return std::nullopt;
    std::vector<ToolCall> out;
    // Running out of tokens cannot loop forever: call() then finds neither an array nor an object
    // and fails.
    while (!at(Tok::arr_end)) {
      auto c = call();
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
    }
    ++i_;
    // The list must be the whole document, with no token left over.
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at(Tok k) const { return i_ < t_.size() && t_[i_].kind == k; }
  bool expect(Tok k) {
    if (!at(k)) return false;
    ++i_;
    return true;
  }
  std::optional<std::string> str() {
    if (!at(Tok::str)) return std::nullopt;
    return std::move(t_[i_++].text);
  }
  // Skips one whole value of any kind.
  bool skip() {
    if (i_ >= t_.size()) return false;
    const Tok k = t_[i_].kind;
    if (k == Tok::str || k == Tok::other) {
      ++i_;
      return true;
    }
    // A key or a closing token is not the start of a value.
    if (k != Tok::obj_start && k != Tok::arr_start) return false;
    // Counts open brackets until the value closes. For {"a":[1]} the depth goes 1, 2, 1, 0, and
    // the cursor ends up six tokens further on.
    std::size_t depth = 0;
    do {
      if (i_ >= t_.size()) return false;
      const Tok x = t_[i_++].kind;
      if (x == Tok::obj_start || x == Tok::arr_start) ++depth;
      if (x == Tok::obj_end || x == Tok::arr_end) --depth;
    } while (depth > 0);
    return true;
  }

  std::optional<ToolFunction> function() {
    ToolFunction f;
    // The array form goes by position and needs exactly two strings; a third element fails the
    // check for the closing bracket.
    if (expect(Tok::arr_start)) {
      auto name = str();
      auto args = str();
      if (!name || !args || !expect(Tok::arr_end)) return std::nullopt;
      return ToolFunction{std::move(*name), std::move(*args)};
    }
    if (!expect(Tok::obj_start)) return std::nullopt;
    bool has_name = false, has_args = false;
    while (!at(Tok::obj_end)) {
      if (!at(Tok::key)) return std::nullopt;
      const std::string key = std::move(t_[i_++].text);
      if (key == "name" || key == "arguments") {
        // Refers to the flag of the key at hand, so a repeated key is refused instead of
        // overwriting the first value.
        bool& seen = key == "name" ? has_name : has_args;
        if (seen) return std::nullopt;
        seen = true;
        auto v = str();
        if (!v) return std::nullopt;
        (key == "name" ? f.name : f.arguments) = std::move(*v);
      } else if (!skip()) {
        return std::nullopt;
      }
    }
    ++i_;
    if (!has_name || !has_args) return std::nullopt;
    return f;
  }

  std::optional<ToolCall> call() {
    ToolCall c;
    if (expect(Tok::arr_start)) {
      auto id = str();
      auto type = str();
      if (!id || !type) return std::nullopt;
      auto f = function();
      if (!f || !expect(Tok::arr_end)) return std::nullopt;
      return ToolCall{std::move(*id), std::move(*type), std::move(*f)};
    }
    if (!expect(Tok::obj_start)) return std::nullopt;
    // These flags tell a missing key from an empty value. They also keep ToolCall's default type
    // from standing in for an absent "type".
    bool has_id = false, has_type = false, has_fn = false;
    while (!at(Tok::obj_end)) {
      if (!at(Tok::key)) return std::nullopt;
      const std::string key = std::move(t_[i_++].text);
      if (key == "id" || key == "type") {
        bool& seen = key == "id" ? has_id : has_type;
        if (seen) return std::nullopt;
        seen = true;
        auto v = str();
        if (!v) return std::nullopt;
        (key == "id" ? c.id : c.type) = std::move(*v);
      } else if (key == "function") {
        if (has_fn) return std::nullopt;
        has_fn = true;
        auto f = function();
        if (!f) return std::nullopt;
        c.function = std::move(*f);
      } else if (!skip()) {
        return std::nullopt;
      }
    }
    ++i_;
    if (!has_id || !has_type || !has_fn) return std::nullopt;
    return c;
  }

  std::vector<Token>& t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<ToolCall>> parse_stored_tool_calls(std::string_view text) {
  Recorder rec;
  bool ok = false;
  try {
    // The last argument makes the parser refuse text after the JSON value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &rec, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return Walker(rec.tokens).calls();
}

// Only messages that are added count towards the limit; null entries, other roles and messages
// without content are passed over. A message of nothing but white space still counts and yields an
// empty text.
std::vector<std::string> recent_user_texts(const std::vector<const ChatMessage*>& messages, std::size_t limit) {
  std::vector<std::string> out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < limit; ++it) {
    const ChatMessage* m = *it;
    if (!m || m->role != ChatRole::user || !m->content) continue;
    std::string text = *m->content;
    for (auto& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    std::string trimmed(orv::text::trim_unicode_space(text));
    // Counted in characters, not bytes, so no UTF-8 sequence is split. A text of 500 stays whole;
    // one of 501 becomes its first 500 plus the ellipsis.
    if (count_chars(trimmed) > 500) {
      trimmed = std::string(first_chars(trimmed, 500)) + "…";
    }
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace orv::llm
