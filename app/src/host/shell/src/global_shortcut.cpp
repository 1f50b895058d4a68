/*
 * Binds one fixed key combination through keybinder, runs the caller's callback at each press and
 * reports a refused bind as a failure.
 */
#include "global_shortcut.hpp"

#include <keybinder.h>

namespace orv::host::gtk {

namespace {
constexpr const char* combination = "<Ctrl><Shift>space";
}

Result<> bind_global_shortcut(std::function<void()> on_press) {
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // On the heap because the callback must outlast this call; the destroy notify below deletes it.
  auto* handler = new std::function<void()>(std::move(on_press));
  const gboolean ok = keybinder_bind_full(
      combination, [](const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }, handler,
      [](void* data) { delete static_cast<std::function<void()>*>(data); });
  if (!ok) return fail("Ctrl+Shift+Space is already taken by another program");
  return {};
}

}  // namespace orv::host::gtk
