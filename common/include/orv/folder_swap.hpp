#pragma once
// Putting a freshly prepared folder in place of an installed one in one step, so that a reader
// sees either the old folder whole or the new one whole, never a half of each.
//
// The kernel's exchange rename (renameat2 with RENAME_EXCHANGE) swaps the two names atomically.
// File systems without it get two renames: the installed folder moves aside to a free sibling
// name, then the new one takes its place; a failure of the second rename moves the old one back.

#include "orv/result.hpp"

#include <filesystem>
#include <optional>

namespace orv::folder_swap {

// Moves the folder `incoming` to `target`. Both must lie on one file system (siblings, as a rule).
// When `target` existed, its old content now sits at the answered path (`incoming` itself after
// an exchange, a sibling "<target>.old-<random>" after the two renames) for the caller to remove;
// nothing is answered when `target` did not exist. On failure nothing has moved: `target` still
// holds its old content and `incoming` its new one. The error is the system's text.
// `Method::renames` skips the exchange (for file systems known to lack it, and for tests).
enum class Method { exchange, renames };

Result<std::optional<std::filesystem::path>> swap_into_place(const std::filesystem::path& incoming,
                                                            const std::filesystem::path& target,
                                                            Method method = Method::exchange);

}  // namespace orv::folder_swap
