#pragma once
// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// A throw inside is caught there and handed back as the error text.

#include "orv/result.hpp"

#include <functional>

namespace orv::host {

inline constexpr std::size_t context_thread_stack = 8u << 20;

// Runs `build` on a new thread named "orv-context" with an 8 MiB stack and joins it. Errors:
// "unable to create thread with 8MiB stack: …", "waiting for the context thread failed: …",
// or the caught exception's message.
Result<> run_on_context_thread(std::function<void()> build);

}  // namespace orv::host
