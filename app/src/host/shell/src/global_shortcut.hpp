#pragma once
// The system-wide shortcut (X11 key grab through keybinder).

#include "orv/result.hpp"

#include <functional>

namespace orv::host::gtk {

// Grabs Ctrl+Shift+Space; `on_press` runs on the window thread at each key press. Fails when
// another program holds the combination.
Result<> bind_global_shortcut(std::function<void()> on_press);

}  // namespace orv::host::gtk
