// The strict reader of AgentEvent JSON texts. The text is parsed into a small JSON tree that
// keeps members in order (so repeated names are seen), keeps non-negative integers, negative
// integers and other numbers apart, and guards nesting depth; the event is then read from it.

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "fmt/format.h"
#include "orv/text.hpp"
#include "records/agent_event.hpp"

namespace orv::records {
namespace {

// The "C" locale, for the one parse that from_chars cannot do alone.
locale_t c_locale() {
  // Created on first use, which C++ makes thread-safe for a local static, and kept until the
  // process ends.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Both numbers start at 1, and the column counts bytes, so a three-byte character moves it on by
// three.
struct Pos {
  std::size_t line = 1, column = 1;
};

struct Member;

// One node of the tree. The type says which of the other fields has meaning; the rest keep their
// defaults. pos is where the value starts, so errors found later, while the event is read, can
// still point into the text.
struct Value {
  enum class Type { Null, Bool, UInt, NegInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t neg = 0;
  double real = 0;
  // False for a number too large for a double, such as 1e999. The parser accepts such a number and
  // read_f64 rejects it, so it does no harm inside a member that is skipped.
  bool real_in_range = true;
  std::string text;  // string contents, or the number as written
  std::vector<Value> items;
  std::vector<Member> members;
  Pos pos;
};

struct Member {
  std::string key;
  Value value;
};

struct Failure {
  std::string message;
  Pos pos;
};

using Fail = Failure;

std::string located(const Failure& f) { return fmt::format("{} at line {} column {}", f.message, f.pos.line, f.pos.column); }

// enter refuses once the counter is down to 1, so 127 nested arrays or objects pass and the 128th
// fails. An event takes two levels, itself and its data, which leaves room for a chain of 63
// events.
constexpr int kDepthLimit = 128;

// A recursive-descent parser in which i_ is the next unread byte. A method that returns false has
// already filled in failure, and its caller must return false at once, or a later error would
// replace the first. Use one parser per text: after a failure the position and depth are not
// restored.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Parses exactly one value with whitespace around it.
  bool parse_document(Value& out) {
    skip_ws();
    if (!parse_value(out)) return false;
    skip_ws();
    // One value must use up the text, so a second value after the first is an error. Empty text
    // fails earlier, in parse_value, as an unexpected end.
    if (i_ < s_.size()) return error("trailing characters");
    return true;
  }

  // Meaningful only after parse_document has returned false.
  Failure failure;

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  // Only skip_ws moves these on. That is enough, because a raw newline inside a string is rejected
  // as a control character.
  std::size_t line_ = 1, line_start_ = 0;
  int depth_ = kDepthLimit;

  Pos here() const { return Pos{line_, i_ - line_start_ + 1}; }
  bool error(std::string message) {
    failure = Failure{std::move(message), here()};
    return false;
  }
  bool eof_error(std::string_view what) { return error(fmt::format("EOF while parsing {}", what)); }

  // Accepts just the four whitespace bytes of JSON. A carriage return does not start a line, so a
  // CR LF pair counts as one line break.
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Each successful enter is paired with a leave on the success path. The limit keeps deeply
  // nested text from exhausting the call stack, here and in the recursive readers of the tree.
  bool enter() {
    if (depth_ <= 1) return error("recursion limit exceeded");
    --depth_;
    return true;
  }
  void leave() { ++depth_; }

  // Does not look at what follows the word. For nullx it succeeds after null, and the caller then
  // rejects the x; nul ends in an EOF error and nulx in an identifier error.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return eof_error("a value");
      if (s_[i_] != c) return error("expected ident");
      ++i_;
    }
    return true;
  }

  // Chooses the parser from the first byte. Leading whitespace must already be skipped, and out
  // must be a fresh Value, since the parsers add to its text and lists.
  bool parse_value(Value& out) {
    if (i_ >= s_.size()) return eof_error("a value");
    out.pos = here();
    switch (s_[i_]) {
      case 'n':
        out.type = Value::Type::Null;
        return literal("null");
      case 't':
        out.type = Value::Type::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Value::Type::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.type = Value::Type::String;
        return parse_string(out.text);
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return parse_number(out);
        return error("expected value");
    }
  }

  // The empty array is handled before the loop, so inside it a value must follow each comma: for
  // [1,] the closing bracket reaches parse_value and gives an error.
  bool parse_array(Value& out) {
    if (!enter()) return false;
    out.type = Value::Type::Array;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      leave();
      return true;
    }
    while (true) {
      skip_ws();
      // The element is added first and parsed in place. The reference stays valid because nested
      // parsing grows only the element's own lists, not this one.
      out.items.emplace_back();
      if (!parse_value(out.items.back())) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_error("a list");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        leave();
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out) {
    if (!enter()) return false;
    out.type = Value::Type::Object;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      leave();
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return eof_error("an object");
      // This also rejects a comma before the closing brace, since the loop then finds a brace
      // where a key must start.
      if (s_[i_] != '"') return error("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_error("an object");
      if (s_[i_] != ':') return error("expected `:`");
      ++i_;
      skip_ws();
      // Members are appended without looking for an earlier one of the same name; the code that
      // reads the object decides whether a repeat is an error.
      out.members.push_back(Member{std::move(key), Value{}});
      if (!parse_value(out.members.back().value)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_error("an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        leave();
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  // Reads exactly four hex digits of either case, most significant first: 00e9 gives 14 * 16 + 9 =
  // 233. On a bad digit i_ stays on it, so the error points there.
  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return eof_error("a string");
      char c = s_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return error("invalid escape");
      out = out * 16 + d;
      ++i_;
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at i_, or 0.
  std::size_t utf8_sequence() const {
    char32_t cp = 0;
    return orv::text::decode_utf8_at(s_, i_, cp);
  }

  // Starts on the opening quote and ends just past the closing one. Appends the decoded contents
  // to out, which the callers pass in empty.
  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return eof_error("a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return eof_error("a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            unsigned cp;
            if (!hex4(cp)) return false;
            // A low surrogate must not come first, and a surrogate on its own has no valid UTF-8
            // form.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return eof_error("a string");
                return error("unexpected end of hex escape");
              }
              i_ += 2;
              unsigned low;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
              // Joins the pair's two 10-bit halves. For D83D and DE00 this is 0x10000 + (0x3D
              // shifted left by 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            orv::text::append_utf8(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            // The escape letter was already consumed, so step back to make the error column point
            // at it.
            --i_;
            return error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // Bytes above ASCII are checked a whole sequence at a time and copied unchanged, so the
      // strings in the tree stay valid UTF-8.
      const std::size_t len = utf8_sequence();
      if (len == 0) return error("invalid unicode code point");
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  // Checks the JSON number grammar first and converts afterwards, because from_chars alone would
  // accept forms that JSON forbids, such as a leading zero.
  bool parse_number(Value& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return eof_error("a value");
    if (s_[i_] == '0') {
      // After a leading 0 no digit may follow, so 012 is invalid while 0, 0.5 and 0e1 pass.
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return error("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return error("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return eof_error("a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // An exponent makes the number a float even when its value is whole, so 1e3 cannot fill an
      // integer field.
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof_error("a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    out.text = std::string(s_.substr(start, i_ - start));
    const char* first = out.text.data();
    const char* last = first + out.text.size();
    // The text is known to be all digits here, so the conversion fails only on overflow. Such an
    // integer falls through and is kept as a float: 18446744073709551615 is a UInt, while one more
    // becomes a Float. A minus sign gives NegInt, even for -0.
    if (!is_float) {
      if (!negative) {
        auto r = std::from_chars(first, last, out.uint);
        if (r.ec == std::errc()) {
          out.type = Value::Type::UInt;
          return true;
        }
      } else {
        auto r = std::from_chars(first, last, out.neg);
        if (r.ec == std::errc()) {
          out.type = Value::Type::NegInt;
          return true;
        }
      }
    }
    out.type = Value::Type::Float;
    // Never strtod alone: it follows LC_NUMERIC, and under a comma-decimal locale "0.25" reads 0.
    auto r = std::from_chars(first, last, out.real, std::chars_format::general);
    // from_chars reports the same error for too large and too small and leaves the result unset.
    // strtod_l tells them apart: 1e999 gives infinity and 1e-999 gives 0.
    if (r.ec == std::errc::result_out_of_range) {
      // Too large is out of range; too small reads as the nearest value (0), as the C locale gives it.
      out.real = strtod_l(out.text.c_str(), nullptr, c_locale());
    } else if (r.ec != std::errc() || r.ptr != last) {
      return error("invalid number");
    }
    out.real_in_range = std::isfinite(out.real);
    return true;
  }
};

// ---- reading the event from the tree ----

std::string describe(const Value& v) {
  // Numbers are shown as they were written, so the message matches the input and not a rounded
  // value.
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Type::UInt:
    case Value::Type::NegInt: return fmt::format("integer `{}`", v.text);
    case Value::Type::Float: return fmt::format("floating point `{}`", v.text);
    case Value::Type::String: return fmt::format("string \"{}\"", v.text);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Failure invalid_type(const Value& v, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", describe(v), expected), v.pos};
}

using ReadResult = orv::Expected<bool, Failure>;  // value unused; the error is what matters
ReadResult bad(Failure f) { return orv::Unexpected<Failure>(std::move(f)); }

ReadResult read_string(const Value& v, std::string& out) {
  if (v.type != Value::Type::String) return bad(invalid_type(v, "a string"));
  out = v.text;
  return true;
}

// Takes only integers written without sign, fraction or exponent. -1 is an invalid value, while
// 3.0 and integers beyond 64 bits are floats in the tree and so an invalid type.
ReadResult read_u64(const Value& v, std::uint64_t& out) {
  if (v.type == Value::Type::UInt) {
    out = v.uint;
    return true;
  }
  if (v.type == Value::Type::NegInt)
    return bad(Failure{fmt::format("invalid value: integer `{}`, expected u64", v.text), v.pos});
  return bad(invalid_type(v, "u64"));
}

// Integers are accepted as well, so a cost written as 2 reads as 2.0. Those above 2^53 may be
// rounded.
ReadResult read_f64(const Value& v, double& out) {
  switch (v.type) {
    case Value::Type::UInt: out = static_cast<double>(v.uint); return true;
    case Value::Type::NegInt: out = static_cast<double>(v.neg); return true;
    case Value::Type::Float:
      if (!v.real_in_range) return bad(Failure{"number out of range", v.pos});
      out = v.real;
      return true;
    default: return bad(invalid_type(v, "f64"));
  }
}

ReadResult read_bool(const Value& v, bool& out) {
  if (v.type != Value::Type::Bool) return bad(invalid_type(v, "a boolean"));
  out = v.boolean;
  return true;
}

// Pairs a member name with a function that stores its value. The helpers below capture their
// target by reference, so the target must stay in place until read_fields returns.
struct Field {
  std::string_view name;
  std::function<ReadResult(const Value&)> read;
};

// Reads an object's members into the listed fields: unknown members are skipped, a field
// given twice or missing fails naming it.
ReadResult read_fields(const Value& obj, std::string_view expected, std::vector<Field> fields) {
  if (obj.type != Value::Type::Object) return bad(invalid_type(obj, expected));
  // Runs parallel to fields and records which of them have been met, both to catch a repeat and to
  // find what is missing.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : obj.members) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name != key) continue;
      // A repeat fails even when both values are equal, and the position given is that of the
      // second value.
      if (seen[k]) return bad(Failure{fmt::format("duplicate field `{}`", key), value.pos});
      seen[k] = true;
      // On failure the fields read earlier have already been written, so the caller must discard
      // the target.
      auto r = fields[k].read(value);
      if (!r) return r;
      break;
    }
  }
  // Reports the first missing field in list order, at the start of the object. Token usage with
  // only input and output fails on reasoning, not on total.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (!seen[k]) return bad(Failure{fmt::format("missing field `{}`", fields[k].name), obj.pos});
  return true;
}

Field str_field(std::string_view name, std::string& slot) {
  return {name, [&slot](const Value& v) { return read_string(v, slot); }};
}
Field u64_field(std::string_view name, std::uint64_t& slot) {
  return {name, [&slot](const Value& v) { return read_u64(v, slot); }};
}
Field f64_field(std::string_view name, double& slot) {
  return {name, [&slot](const Value& v) { return read_f64(v, slot); }};
}
Field bool_field(std::string_view name, bool& slot) {
  return {name, [&slot](const Value& v) { return read_bool(v, slot); }};
}
// Reads a nested object by running read_fields again inside the outer field's reader, so its own
// fields are just as strictly required.
Field usage_field(std::string_view name, TokenUsage& u) {
  return {name, [&u](const Value& v) {
            return read_fields(v, "struct TokenUsage",
                               {u64_field("input", u.input), u64_field("output", u.output),
                                u64_field("reasoning", u.reasoning), u64_field("total", u.total)});
          }};
}

// Declared ahead because the two functions call each other: an event may contain a field that is
// itself an event. The parser's depth limit bounds this recursion.
orv::Expected<AgentEvent, Failure> read_event(const Value& v);

Field event_field(std::string_view name, EventBox& slot) {
  return {name, [&slot](const Value& v) -> ReadResult {
            // The nested event is read in full before the slot is touched, so a failure leaves the
            // slot as it was.
            auto nested = read_event(v);
            if (!nested) return bad(nested.error());
            *slot = std::move(*nested);
            return true;
          }};
}

// The by-value kind is the scratch object: the field list refers to its members, read_fields fills
// them, and only a complete result is moved into out. A failure therefore leaves out unchanged.
// The list builder is a plain function pointer, so the lambdas passed to it cannot capture
// anything.
template <class K>
ReadResult read_kind(const Value& payload, std::string_view expected, AgentEvent& out, K kind,
                     std::vector<Field> (*fields)(K&)) {
  auto r = read_fields(payload, expected, fields(kind));
  if (!r) return r;
  out.kind = std::move(kind);
  return true;
}

// The index is a position in kAgentEventKindNames, so the case numbers must follow the order of
// that table. A new kind needs a name there, a call operator in PayloadWriter and a case here with
// the same field names.
ReadResult read_payload(std::size_t index, const Value& payload, AgentEvent& out) {
  const std::string expected = fmt::format("struct variant AgentEvent::{}", kAgentEventKindNames[index]);
  using namespace events;
  switch (index) {
    case 0:
      return read_kind<TurnStarted>(payload, expected, out, {}, [](TurnStarted& e) {
        return std::vector<Field>{str_field("session_id", e.session_id), str_field("turn_id", e.turn_id),
                                  str_field("input", e.input)};
      });
    case 1:
      return read_kind<ModelRouted>(payload, expected, out, {}, [](ModelRouted& e) {
        return std::vector<Field>{str_field("provider", e.provider), str_field("model", e.model),
                                  str_field("reason", e.reason)};
      });
    case 2:
      return read_kind<Reasoning>(payload, expected, out, {},
                                  [](Reasoning& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 3:
      return read_kind<Text>(payload, expected, out, {},
                             [](Text& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 4:
      return read_kind<ToolCall>(payload, expected, out, {},
                                 [](ToolCall& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 5:
      return read_kind<ToolResult>(payload, expected, out, {},
                                   [](ToolResult& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 6:
      return read_kind<ToolOutputDelta>(payload, expected, out, {}, [](ToolOutputDelta& e) {
        return std::vector<Field>{str_field("call_id", e.call_id), str_field("text", e.text)};
      });
    case 7:
      return read_kind<Citations>(payload, expected, out, {},
                                  [](Citations& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 8:
      return read_kind<AnswerRevised>(
          payload, expected, out, {}, [](AnswerRevised& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 9:
      return read_kind<PermissionAsk>(
          payload, expected, out, {}, [](PermissionAsk& e) { return std::vector<Field>{str_field("content", e.content)}; });
    case 10:
      return read_kind<CapabilityEnabled>(payload, expected, out, {}, [](CapabilityEnabled& e) {
        return std::vector<Field>{str_field("capability", e.capability), str_field("label", e.label)};
      });
    case 11:
      return read_kind<CapabilityNeedsDownload>(payload, expected, out, {}, [](CapabilityNeedsDownload& e) {
        return std::vector<Field>{str_field("capability", e.capability), str_field("label", e.label)};
      });
    case 12:
      return read_kind<BudgetProgress>(payload, expected, out, {}, [](BudgetProgress& e) {
        return std::vector<Field>{str_field("content", e.content)};
      });
    case 13:
      return read_kind<TurnComplete>(payload, expected, out, {}, [](TurnComplete& e) {
        // tokens is an object with four counts here, while DelegationFinished carries a plain
        // integer under the same name.
        return std::vector<Field>{f64_field("cost", e.cost), usage_field("tokens", e.tokens),
                                  u64_field("duration_ms", e.duration_ms)};
      });
    case 14:
      return read_kind<AttemptRollback>(payload, expected, out, {}, [](AttemptRollback& e) {
        return std::vector<Field>{u64_field("text_chars", e.text_chars),
                                  u64_field("reasoning_chars", e.reasoning_chars)};
      });
    case 15:
      return read_kind<Error>(payload, expected, out, {}, [](Error& e) {
        return std::vector<Field>{str_field("message", e.message), bool_field("recoverable", e.recoverable)};
      });
    case 16:
      return read_kind<DelegationStarted>(payload, expected, out, {}, [](DelegationStarted& e) {
        return std::vector<Field>{str_field("ticket", e.ticket), str_field("slug", e.slug), str_field("name", e.name),
                                  str_field("description", e.description)};
      });
    case 17:
      return read_kind<DelegationFinished>(payload, expected, out, {}, [](DelegationFinished& e) {
        return std::vector<Field>{str_field("ticket", e.ticket),   str_field("slug", e.slug),
                                  str_field("name", e.name),       str_field("status", e.status),
                                  str_field("summary", e.summary), f64_field("cost", e.cost),
                                  u64_field("tokens", e.tokens),   u64_field("duration_ms", e.duration_ms)};
      });
    case 18:
      return read_kind<SubAgentEvent>(payload, expected, out, {}, [](SubAgentEvent& e) {
        return std::vector<Field>{str_field("slug", e.slug), str_field("name", e.name), str_field("ticket", e.ticket),
                                  event_field("event", e.event)};
      });
    default: break;
  }
  // Reached when the name table holds an entry that has no case above.
  return bad(Failure{"unknown variant", payload.pos});
}

// Returns the name's index in the table, which read_payload switches on. The comparison is exact
// and case-sensitive, and the list of accepted names is built only for the error message.
orv::Expected<std::size_t, Failure> read_kind_name(const Value& v) {
  if (v.type != Value::Type::String) return orv::Unexpected<Failure>(invalid_type(v, "variant identifier"));
  for (std::size_t k = 0; k < std::size(kAgentEventKindNames); ++k)
    if (kAgentEventKindNames[k] == v.text) return k;
  std::string names;
  for (std::size_t k = 0; k < std::size(kAgentEventKindNames); ++k)
    names += fmt::format("{}`{}`", k ? ", " : "", kAgentEventKindNames[k]);
  return orv::Unexpected<Failure>(Failure{fmt::format("unknown variant `{}`, expected one of {}", v.text, names), v.pos});
}

// Accepts type and data in either order and skips other members. If data comes first, its payload
// cannot be interpreted yet, so a pointer to it is held until the kind is known.
orv::Expected<AgentEvent, Failure> read_event(const Value& v) {
  using Out = orv::Unexpected<Failure>;
  if (v.type != Value::Type::Object) return Out(invalid_type(v, "adjacently tagged enum AgentEvent"));
  std::optional<std::size_t> kind;
  // Points into the tree under v, which does not change during this call, so it stays valid until
  // it is used after the loop.
  const Value* held = nullptr;
  bool data_seen = false;
  AgentEvent event;
  for (const auto& [key, value] : v.members) {
    if (key == "type") {
      if (kind) return Out(Failure{"duplicate field `type`", value.pos});
      auto k = read_kind_name(value);
      if (!k) return Out(k.error());
      kind = *k;
    } else if (key == "data") {
      if (data_seen) return Out(Failure{"duplicate field `data`", value.pos});
      // Set for whatever value data has, so a null counts as present and fails later as a wrong
      // type, not as a missing field.
      data_seen = true;
      if (kind) {
        auto r = read_payload(*kind, value, event);
        if (!r) return Out(r.error());
      } else {
        held = &value;
      }
    }
  }
  // Checked before data, so an empty object is reported as missing its type.
  if (!kind) return Out(Failure{"missing field `type`", v.pos});
  if (!data_seen) return Out(Failure{"missing field `data`", v.pos});
  if (held) {
    auto r = read_payload(*kind, *held, event);
    if (!r) return Out(r.error());
  }
  return event;
}

}  // namespace

orv::Result<AgentEvent> deserialize_agent_event(std::string_view text) {
  Parser parser(text);
  Value root;
  if (!parser.parse_document(root)) return orv::fail(located(parser.failure));
  auto event = read_event(root);
  if (!event) return orv::fail(located(event.error()));
  return std::move(*event);
}

}  // namespace orv::records
