/*
 * Decides whether a client line goes on as written, goes on rewritten, or is held back, and which
 * error replies the client gets. screen_line parses the line with DuplicateFinder hooked into the
 * parser, because the finished value no longer shows repeated names. Objects then pass through
 * screen_message, which refuses ambiguous duplicates and asks block_reason about tool calls. An
 * unreadable line is held back, and IdBeforeFault scans it again for an id to answer. An array
 * with held elements is rebuilt from slices of the original text, so kept elements reach the
 * driver unchanged.
 */
#include "deskguard/screening.hpp"

#include "deskguard/block_rules.hpp"
#include "orv/json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <unordered_set>

namespace deskguard {
namespace {

using nlohmann::json;

constexpr int kBlockedCode = -32001;
constexpr int kParseErrorCode = -32700;
constexpr std::size_t kNone = std::string_view::npos;

// The line end is added here because replies are written out exactly as returned.
std::string error_reply(const json& id, int code, const std::string& message) {
  json reply = {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
  return orv::json::to_text(reply) + '\n';
}

std::string block_reply(const json& id, const std::string& reason) {
  return error_reply(id, kBlockedCode,
                     "安全门拦截：" + reason + "（Calvane不允许通过界面操控输入此类危险内容）");
}

// Duplicate member names per message. A message is the top-level object, or each object element
// of a top-level array (in order).
struct DuplicateFinder {
  // One open object or array; keys is filled for objects only.
  struct Frame {
    bool is_object = false;
    bool is_message = false;
    std::unordered_set<std::string> keys;
  };
  struct Message {
    bool duplicates = false;
    bool method_duplicated = false;
  };
  // Open containers, outermost first; empty before the top-level value starts.
  std::vector<Frame> frames;
  std::vector<Message> messages;

  // Only observes: returning false would make the parser drop the value.
  bool on_event(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        // In `[{"a":{}}]` the outer object opens with just the array on the stack, so it is a
        // message; the inner one opens with two frames and is not.
        const bool is_message = frames.empty() || (frames.size() == 1 && !frames.front().is_object);
        frames.push_back({true, is_message, {}});
        if (is_message) messages.emplace_back();
        break;
      }
      case json::parse_event_t::array_start:
        frames.push_back({false, false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& frame = frames.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (!frame.keys.insert(key).second && !messages.empty()) {
          messages.back().duplicates = true;
          if (frame.is_message && key == "method") messages.back().method_duplicated = true;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }
};

// Reads the top-level "id" of a line the parser rejects, when it was read before the fault.
class IdBeforeFault : public nlohmann::json_sax<json> {
 public:
  // If several top-level ids are read, the last one stays.
  std::optional<json> id;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    next_is_id_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Arrays count towards the depth too, so `{"id":7,` gives 7 while `[{"id":7},` gives nothing:
    // there the key is at depth 2.
    next_is_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Without this, `{"id":[5]` would report 5 as the id. An id that is an array or object is not
    // taken.
    next_is_id_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Stops the scan but keeps the id found so far.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class V>
  bool scalar(V&& v) {
    if (next_is_id_) id = json(std::forward<V>(v));
    next_is_id_ = false;
    return true;
  }
  int depth_ = 0;
  bool next_is_id_ = false;
};

// Absent text becomes empty, so the checks have a string to work on.
std::string text_member(const json& object, const char* name) {
  return orv::json::get_string(object, name).value_or(std::string());
}

// A screened request: "method" "tools/call", "params" an object with a text "name".
bool is_screened(const json& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>() != "tools/call")
    return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto name = params->find("name");
  return name != params->end() && name->is_string();
}

// The block reason of a screened request, or nothing.
std::optional<std::string> block_reason(const json& message) {
  // Call only after is_screened returned true: operator[] on a const json needs the member to
  // exist, and get_ref needs a string.
  const json& params = message["params"];
  const std::string& name = params["name"].get_ref<const std::string&>();
  // Missing or non-object arguments count as an empty object, so the lookups below find nothing
  // instead of failing.
  json arguments = json::object();
  if (const auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;

  if (name == "hotkey" || name == "press_key") {
    std::string combo;
    if (name == "hotkey") {
      const auto keys = arguments.find("keys");
      if (keys != arguments.end() && keys->is_string()) {
        combo = keys->get<std::string>();
      } else if (keys != arguments.end() && keys->is_array()) {
        // Keys given as an array are joined into one text, so that both forms go through the same
        // check.
        std::vector<std::string> parts;
        for (const json& k : *keys) {
          if (k.is_string()) parts.push_back(k.get<std::string>());
        }
        combo = join_keys(parts);
      }
    } else {
      combo = text_member(arguments, "key");
    }
    if (auto hit = check_key_combo(combo)) return "blocked key combo: " + *hit;
    return std::nullopt;
  }
  if (name == "type_text" || name == "set_value") {
    if (auto label = check_text_rules(text_member(arguments, "text"))) {
      return "blocked pattern in " + name + " input: " + *label;
    }
  }
  return std::nullopt;
}

// blocked means a rule matched, refused means duplicate names made the message ambiguous.
// screen_line holds back both.
enum class Verdict { pass, blocked, refused };

// Screens one message. `dup` tells about duplicate member names in it.
Verdict screen_message(const json& message, const DuplicateFinder::Message& dup, std::vector<std::string>& replies) {
  if (!message.is_object()) return Verdict::pass;
  // The parsed value holds just one of two repeated "method" members, so this answer cannot settle
  // such a message; method_duplicated is therefore enough to refuse it.
  const bool screened = is_screened(message);
  // Peers may read a duplicated member differently; never let that decide what gets through.
  if (dup.method_duplicated || (dup.duplicates && screened)) {
    // A message without an id is a notification: it is held back too, but gets no reply.
    if (const auto id = message.find("id"); id != message.end()) {
      replies.push_back(error_reply(*id, kParseErrorCode, "Parse error: duplicate member names"));
    }
    return Verdict::refused;
  }
  if (!screened) return Verdict::pass;
  auto reason = block_reason(message);
  if (!reason) return Verdict::pass;
  if (const auto id = message.find("id"); id != message.end()) replies.push_back(block_reply(*id, *reason));
  return Verdict::blocked;
}

// The top-level elements of a JSON array text that the parser has accepted, as written.
std::vector<std::string_view> array_elements(std::string_view text) {
  // The slices point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> out;
  const auto is_json_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  int depth = 0;  // 1 directly inside the top-level array
  bool done = false;
  std::size_t start = kNone;
  orv::json::for_each_outside_strings(text, [&](std::size_t i, char c) {
    if (done || is_json_space(c)) return;
    // For `[{"a":1}, 2]` the comma at index 8 closes the slice from 1 to 8, and the bracket at 11
    // closes the slice holding 2. Commas inside the object are met at depth 2 and ignored.
    if (depth == 1 && (c == ',' || c == ']')) {
      // Nothing has started in an empty array, so `[]` gives no slices.
      if (start != kNone) {
        std::size_t end = i;
        while (end > start && is_json_space(text[end - 1])) --end;
        out.push_back(text.substr(start, end - start));
      }
      start = kNone;
      done = c == ']';
      return;
    }
    if (depth >= 1 && start == kNone) start = i;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  });
  return out;
}

}  // namespace

LineScreening screen_line(std::string_view line) {
  LineScreening out;
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  // Kept apart so that a rewritten line ends just as the client's did, with "\n", "\r\n" or
  // nothing.
  const std::string_view line_end = line.substr(trimmed.size());

  DuplicateFinder dups;
  // Nesting beyond what peers parse counts as unreadable (and is never copied or echoed).
  const bool too_deep = orv::json::nesting_depth(trimmed) > orv::json::max_nesting_depth;
  // A line nested too deeply is not parsed at all; the discarded value sends it down the same path
  // as a syntax error.
  json value = too_deep ? json(json::value_t::discarded)
                        : json::parse(
                              trimmed,
                              [&](int depth, json::parse_event_t event, json& parsed) {
                                return dups.on_event(depth, event, parsed);
                              },
                              false);
  if (value.is_discarded()) {
    // Never pass on what we could not read: the driver's parser might read it differently.
    out.forward = LineScreening::Forward::nothing;
    IdBeforeFault sax;
    // Builds no tree, so it also serves lines that are valid but too deep. The last argument lets
    // it stop after the first value: `{"id":7} x` still yields 7.
    json::sax_parse(trimmed, &sax, json::input_format_t::json, false);
    if (sax.id) out.replies.push_back(error_reply(*sax.id, kParseErrorCode, "Parse error"));
    return out;
  }

  if (value.is_object()) {
    // A top-level object has opened exactly one message, so front() exists.
    const Verdict v = screen_message(value, dups.messages.front(), out.replies);
    if (v != Verdict::pass) out.forward = LineScreening::Forward::nothing;
    return out;
  }
  if (!value.is_array()) return out;

  std::vector<bool> keep(value.size(), true);
  bool any_held = false;
  // Counts objects only, as DuplicateFinder does: in `[1,{},{}]` the element at index 1 pairs with
  // messages[0].
  std::size_t message = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_object()) continue;
    if (screen_message(value[i], dups.messages[message++], out.replies) != Verdict::pass) {
      keep[i] = false;
      any_held = true;
    }
  }
  if (!any_held) return out;

  // Pass on the allowed elements, as written and in order, as one array line.
  const std::vector<std::string_view> elements = array_elements(trimmed);
  std::string rewritten = "[";
  bool first = true;
  // Slices and keep share one index, since both follow the order of the array's elements.
  for (std::size_t i = 0; i < elements.size() && i < keep.size(); ++i) {
    if (!keep[i]) continue;
    if (!first) rewritten += ',';
    // With B held back, `[A, B, C]` becomes `[A,C]`.
    rewritten += elements[i];
    first = false;
  }
  // With every element held back nothing is sent, rather than an empty array.
  if (first) {
    out.forward = LineScreening::Forward::nothing;
    return out;
  }
  rewritten += ']';
  rewritten += line_end;
  out.forward = LineScreening::Forward::rewritten;
  out.rewritten = std::move(rewritten);
  return out;
}

// Empty text means the message passes unchanged; otherwise the error text of the first reply is
// returned. A held notification has no reply and gives a fixed text.
std::string screen_message_text(std::string_view message_json) {
  const LineScreening s = screen_line(message_json);
  if (s.forward == LineScreening::Forward::original) return {};
  if (s.replies.empty()) return "(held back)";
  const json reply = json::parse(s.replies.front(), nullptr, false);
  if (reply.is_discarded()) return "(unreadable reply)";
  return reply["error"]["message"].get<std::string>();
}

}  // namespace deskguard
