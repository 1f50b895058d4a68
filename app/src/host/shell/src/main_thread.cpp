/*
 * Queued work moves to the heap, where its one-shot GLib source owns it until the destroy notify
 * frees it.
 */
#include "main_thread.hpp"

#include <glib.h>

#include <algorithm>

namespace orv::host::gtk {

namespace {

using Work = std::move_only_function<void()>;

gboolean run_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

// True only while this thread owns the default context, as inside its running loop; otherwise
// run_on_main queues.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void run_on_main(Work work) {
  if (on_main_thread()) {
    work();
    return;
  }
  post_to_main(std::move(work));
}

void post_to_main(Work work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Work(std::move(work)), destroy);
}

void post_to_main_after(std::chrono::milliseconds delay, Work work) {
  // A negative delay becomes 0: -5 cast to guint would wait about 49 days.
  const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new Work(std::move(work)), destroy);
}

}  // namespace orv::host::gtk
