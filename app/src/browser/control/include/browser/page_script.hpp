#pragma once
// The page-side script that finds an element's centre, with the selector written as a
// JavaScript string literal that denotes exactly the selector's text.

#include <string>
#include <string_view>

namespace orv::browser {

// A double-quoted JavaScript string literal: backslash and double quote escaped, NUL, tab, line
// feed and carriage return as \0 \t \n \r, other control characters, U+2028/U+2029, invalid UTF-8
// (as U+FFFD) and combining marks as \u{hex}; everything else unchanged.
std::string js_string_literal(std::string_view text);

// (() => { const el = document.querySelector(<selector>); if(!el) return null; ... })()
std::string element_center_script(std::string_view selector);

}  // namespace orv::browser
