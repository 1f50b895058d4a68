#include "browser/browser_state.hpp"

namespace orv::browser {

bool BrowserState::empty() const { return !pid.get() && !port.get() && !debug_url.get(); }

}  // namespace orv::browser
