#pragma once
// The DevTools protocol's messages as the session sees them: what one incoming text means
// (a reply to a command, a preview frame, an event for the page, or nothing), and the payloads
// of the three page events. Pure functions: no socket, no clock.
//
// Ids: the enable requests take 1 to 3; commands take 4 to 9999 and then go on from 2^30;
// preview captures take 10000 up to below 2^30 and then start again at 10000. Chromium refuses
// ids above 2^31 - 1.

#include "orv/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::browser {

// The member reached by following `path` through nested objects, or null where one is missing.
const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);

inline constexpr std::uint64_t first_preview_id = 10'000;
inline constexpr std::uint64_t last_low_command_id = 9'999;
inline constexpr std::uint64_t high_command_ids = 1ULL << 30;

// The id after `id` in the command range, and in the preview range.
std::uint64_t next_command_id(std::uint64_t id) noexcept;
std::uint64_t next_preview_id(std::uint64_t id) noexcept;
bool is_preview_id(std::uint64_t id) noexcept;

inline constexpr std::string_view event_frame = "browser-frame";
inline constexpr std::string_view event_navigated = "browser-navigated";
inline constexpr std::string_view event_log = "browser-log";

// A reply to command `id`: the "result" (null when absent) or the "error" member as compact JSON.
struct CdpReply {
  std::uint64_t id = 0;
  Result<std::string> outcome;  // the result's JSON text, or the error text
};

// A named event for the page with its JSON payload text.
struct PageEvent {
  std::string_view name;
  std::string payload;
};

using CdpInbound = std::variant<std::monostate, CdpReply, PageEvent>;

// What one incoming text means. `now_ms` is the "at" of log events.
CdpInbound interpret_cdp_message(std::string_view text, std::uint64_t now_ms);

// The texts of a console call's arguments, in order (see the log event).
std::vector<std::string> cdp_result_texts(const nlohmann::json& args);

// {"at","level","text","url"} of a "browser-log" event; url null when absent.
std::string browser_log_payload(std::string_view level, std::string_view text, const std::optional<std::string>& url,
                                std::uint64_t at_ms);

// One request's text: {"id":id,"method":method,"params":params}.
std::string cdp_request_text(std::uint64_t id, std::string_view method, std::string_view params_json);

// Milliseconds since 1970 on the wall clock (0 before 1970).
std::uint64_t unix_millis_now() noexcept;

}  // namespace orv::browser
