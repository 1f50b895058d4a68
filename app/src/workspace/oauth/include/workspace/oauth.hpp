#pragma once
// Browser sign-in by loopback redirect. `oauth_loopback_begin` opens a listener on 127.0.0.1 at a
// port the system picks and files it under the sign-in's OAuth state; the page sends the user's
// browser to the provider, whose last redirect reaches http://127.0.0.1:<port>/oauth/callback;
// `oauth_loopback_wait` takes the listener, answers the browser with a small page and returns the
// authorization code. A listener is owned by the registry until a wait takes it, then by that
// wait alone, and closed when the wait ends.

#include "host/command.hpp"
#include "orv/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::workspace {

inline constexpr std::size_t oauth_read_bytes = 8192;

// How long a wait may take: the default and the cap, and the time one connection may take to
// send its request (tests scale them down).
struct OAuthTimings {
  std::chrono::milliseconds default_wait{180'000};
  std::chrono::milliseconds max_wait{600'000};
  std::chrono::milliseconds read_limit{10'000};
  // One second of `timeoutSecs` (1 s in production).
  std::chrono::milliseconds second{1000};
};

// The text after the first "?" of a request target (empty without one).
std::string_view split_query(std::string_view target);
// The value of the first "key=value" piece named `key` (split at "&", then at the first "="),
// unchanged; none when no piece has that key.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

// The three answers to the browser, byte for byte.
std::string_view oauth_success_response();
std::string_view oauth_failure_response();
std::string_view oauth_not_found_response();

// Opens and files a listener; answers its port.
Result<std::uint16_t> oauth_loopback_begin(std::string_view state);
// Takes the state's listener and waits for the redirect; answers the code.
Result<std::string> oauth_loopback_wait(std::string_view state, std::optional<std::uint64_t> timeout_secs,
                                        const OAuthTimings& timings = {});

// oauth_loopback_begin, oauth_loopback_wait (Runs::task).
void register_oauth_commands(host::CommandTable& table);

}  // namespace orv::workspace
