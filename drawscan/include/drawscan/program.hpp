#pragma once
// The drawscan program: `drawscan <path>` prints the take-off report of one drawing.

#include <cstdio>
#include <string>
#include <string_view>

namespace drawscan {

// The format tag of a path: the file name's extension, lower-cased with the full Unicode
// mapping; empty when there is none or it is not valid UTF-8.
std::string format_tag(std::string_view path);

// The whole program. Writes the report to `out`, failures to `err`; returns the exit status.
int drawscan_main(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace drawscan
