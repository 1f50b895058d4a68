#pragma once
// Work for the window thread (the GLib main context), from any thread.

#include <chrono>
#include <functional>

namespace orv::host::gtk {

// Runs `work` on the window thread: at once when called there, else at the next loop turn.
void run_on_main(std::move_only_function<void()> work);

// Queues `work` for the next loop turn even when called on the window thread.
void post_to_main(std::move_only_function<void()> work);

// Queues `work` for the first loop turn after `delay`.
void post_to_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> work);

bool on_main_thread();

}  // namespace orv::host::gtk
