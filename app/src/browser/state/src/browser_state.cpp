/*
 * Names the browser kinds and checks whether the launched browser still runs.
 */
#include "browser/browser_state.hpp"

namespace orv::browser {

std::string_view kind_name(BrowserKind kind) noexcept { return kind == BrowserKind::edge ? "edge" : "chrome"; }

bool browser_child_alive(BrowserState& state) {
  // Check and reset share one lock, so no other thread can swap the child in between.
  return state.child.with([](std::optional<process::Child>& child) {
    if (!child) return false;
    if (!child->try_wait()) return true;
    child.reset();  // reaped: destroying it touches nothing
    return false;
  });
}

}  // namespace orv::browser
