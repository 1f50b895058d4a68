/*
 * Decodes a server-sent event stream into chat chunks. feed() splits arbitrary byte pieces into
 * lines, end_line() gathers them into an event, and a blank line makes dispatch() parse it and
 * queue the chunks that pop() returns in order. After the last bytes the owner calls finish() to
 * parse an unterminated event, or abandon() to discard it. Malformed events give no chunks rather
 * than an error.
 */
#include "llm/sse.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "llm/text.hpp"
#include "orv/text.hpp"

namespace orv::llm {

namespace {

using nlohmann::json;

// Absent, negative, fractional and non-numeric values count as 0.
std::uint64_t count_of(const json* v) {
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// The pointer refers into obj, so it must not outlive it. Returning null for non-objects lets
// callers probe nested fields without checking types first.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

StreamUsage parse_usage(const json& u) {
  StreamUsage out;
  if (!u.is_object()) return out;
  out.prompt_tokens = count_of(member(u, "prompt_tokens"));
  // The top-level hit count wins; the nested cached_tokens is read only when that one is not an
  // unsigned number.
  if (auto* hit = member(u, "prompt_cache_hit_tokens"); hit && hit->is_number_unsigned()) {
    out.prompt_cache_hit_tokens = hit->get<std::uint64_t>();
  } else if (auto* details = member(u, "prompt_tokens_details")) {
    out.prompt_cache_hit_tokens = count_of(member(*details, "cached_tokens"));
  }
  if (auto* miss = member(u, "prompt_cache_miss_tokens"); miss && miss->is_number_unsigned()) {
    out.prompt_cache_miss_tokens = miss->get<std::uint64_t>();
  } else {
    // A missing miss count is derived: 100 prompt tokens with 30 hits give 70. If hits exceed the
    // prompt the result is 0, since the unsigned difference would wrap.
    out.prompt_cache_miss_tokens = out.prompt_tokens >= out.prompt_cache_hit_tokens
                                       ? out.prompt_tokens - out.prompt_cache_hit_tokens
                                       : 0;
  }
  out.completion_tokens = count_of(member(u, "completion_tokens"));
  if (auto* details = member(u, "completion_tokens_details")) {
    out.reasoning_tokens = count_of(member(*details, "reasoning_tokens"));
  }
  return out;
}

// Unicode trimming with a fast path: most lines start and end with ASCII that is not space.
std::string_view trim_line(std::string_view line) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && ascii_space(line.back())) line.remove_suffix(1);
  if (line.empty() || (static_cast<unsigned char>(line.front()) < 0x80 && static_cast<unsigned char>(line.back()) < 0x80)) {
    return line;
  }
  return orv::text::trim_unicode_space(line);
}

bool non_empty_string(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

}  // namespace

// Malformed text parses to a discarded value, which is not an object, so the result is a default
// StreamUsage.
StreamUsage parse_usage_text(std::string_view json_text) {
  auto v = json::parse(json_text, nullptr, false);
  return parse_usage(v);
}

std::vector<StreamChunk> parse_sse_event(std::string_view event) {
  std::string payload;
  std::size_t pos = 0;
  while (pos <= event.size()) {
    std::size_t nl = event.find('\n', pos);
    if (nl == std::string_view::npos) nl = event.size();
    auto line = trim_line(event.substr(pos, nl - pos));
    // Other lines, such as event names or comments, are skipped. The contents of several data
    // lines are joined with nothing between them.
    if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
      payload += trim_line(line.substr(5));
    }
    pos = nl + 1;
  }
  std::vector<StreamChunk> out;
  if (payload.empty() || payload == "[DONE]") return out;

  const json root = json::parse(payload, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return out;
  const json* choices = member(root, "choices");
  if (!choices || !choices->is_array()) return out;
  const json* usage = member(root, "usage");
  // An event with no choices can still carry the token usage.
  if (choices->empty()) {
    if (usage) out.emplace_back(Usage{parse_usage(*usage)});
    return out;
  }
  const json& first = (*choices)[0];
  const json* delta = member(first, "delta");
  if (!delta) return out;
  // When a finish reason is present, usage goes out before Finish, and the delta's own fields are
  // not read.
  if (const json* finish = member(first, "finish_reason"); finish && finish->is_string()) {
    if (usage) out.emplace_back(Usage{parse_usage(*usage)});
    out.emplace_back(Finish{finish->get<std::string>()});
    return out;
  }
  if (const json* r = member(*delta, "reasoning_content"); non_empty_string(r)) {
    out.emplace_back(ReasoningDelta{r->get<std::string>()});
    return out;
  }
  if (const json* c = member(*delta, "content"); non_empty_string(c)) {
    out.emplace_back(ContentDelta{c->get<std::string>()});
    return out;
  }
  if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const json& el : *calls) {
      ToolCallDelta d;
      if (const json* idx = member(el, "index"); idx && idx->is_number_unsigned()) d.index = idx->get<std::uint64_t>();
      if (const json* id = member(el, "id"); id && id->is_string()) d.id = id->get<std::string>();
      if (const json* fn = member(el, "function")) {
        if (const json* name = member(*fn, "name"); name && name->is_string()) d.name = name->get<std::string>();
        if (const json* args = member(*fn, "arguments"); non_empty_string(args)) d.arguments = args->get<std::string>();
      }
      // A fragment without id, name or argument text tells the receiver nothing, so it is skipped.
      if (d.arguments.empty() && !d.id && !d.name) continue;
      out.emplace_back(std::move(d));
    }
  }
  return out;
}

// Bytes may be cut anywhere, even inside a line end or a character; line_ and event_ carry the
// unfinished part to the next call.
orv::Result<void> SseDecoder::feed(std::string_view bytes) {
  std::size_t pos = 0;
  if (pending_cr_ && !bytes.empty()) {
    pending_cr_ = false;
    if (bytes[0] == '\n') pos = 1;  // the LF of a CR LF split across reads
  }
  while (pos < bytes.size()) {
    const char* start = bytes.data() + pos;
    const std::size_t rest = bytes.size() - pos;
    // Find the next line end (LF or CR).
    const void* lf = std::memchr(start, '\n', rest);
    // The CR search stops at the LF, so whichever comes first becomes the line end.
    const void* cr = std::memchr(start, '\r', lf ? static_cast<const char*>(lf) - start : rest);
    const char* eol = cr ? static_cast<const char*>(cr) : static_cast<const char*>(lf);
    if (!eol) {
      line_.append(start, rest);
      break;
    }
    const std::size_t len = static_cast<std::size_t>(eol - start);
    // A line that lies wholly in this piece is passed on as a view, without going through line_.
    if (line_.empty()) {
      end_line(std::string_view(start, len));
    } else {
      line_.append(start, len);
      std::string line = std::move(line_);
      line_.clear();
      end_line(line);
    }
    pos += len + 1;
    if (*eol == '\r') {
      if (pos < bytes.size()) {
        if (bytes[pos] == '\n') ++pos;
      } else {
        // Whether an LF follows is not known yet. For "data: x\r" then "\n\r\n", the second call
        // skips the LF, and the CR LF after it ends the event; without the flag that LF would
        // count as a blank line.
        pending_cr_ = true;
      }
    }
  }
  // Tested once the whole piece is consumed, so completed events are already queued and only
  // unfinished data is dropped. Shrinking gives the memory back.
  if (pending_bytes() > kMaxPendingEvent) {
    line_.clear();
    line_.shrink_to_fit();
    event_.clear();
    event_.shrink_to_fit();
    return orv::fail("event larger than 16 MiB without an end");
  }
  return {};
}

void SseDecoder::end_line(std::string_view line) {
  if (line.empty()) {
    // Repeated blank lines find event_ empty and dispatch nothing.
    if (!event_.empty()) dispatch(event_);
    event_.clear();
    return;
  }
  event_.append(line);
  event_.push_back('\n');
}

void SseDecoder::dispatch(std::string_view event) {
  // UTF-8 is repaired on the whole event, after characters split between reads have been joined
  // again.
  for (auto& chunk : parse_sse_event(to_valid_utf8(event))) queue_.push_back(std::move(chunk));
}

// Runs once; later calls return at once. Lines in event_ already end with LF, so appending the
// open line_ rebuilds the event as received.
void SseDecoder::finish() {
  if (finished_) return;
  finished_ = true;
  std::string leftover = std::move(event_);
  leftover += line_;
  event_.clear();
  line_.clear();
  const bool blank = leftover.find_first_not_of(" \t\n\f\r") == std::string::npos;
  if (!blank) dispatch(leftover);
}

// The queue is left alone, so chunks already decoded can still be popped.
void SseDecoder::abandon() {
  finished_ = true;
  event_.clear();
  line_.clear();
}

std::optional<StreamChunk> SseDecoder::pop() {
  if (queue_.empty()) return std::nullopt;
  StreamChunk c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

}  // namespace orv::llm
