#pragma once
// The interface's browser commands, all run as tasks: browser_launch, browser_status,
// browser_close, browser_clear_data, browser_data_info, browser_navigate, browser_click,
// browser_type, browser_eval, browser_screenshot. Their bodies take BrowserState, HostPaths and
// EventSink from the shared state and act through the one BrowserControl.

#include "browser/browser_control.hpp"
#include "host/command.hpp"

#include <memory>

namespace orv::browser {

void register_browser_commands(host::CommandTable& table, std::shared_ptr<BrowserControl> control);

}  // namespace orv::browser
