// Arbitrary model and user text through the turn runner's text checks.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv/text.hpp"
#include "turn/loop_guard.hpp"
#include "turn/offload.hpp"
#include "turn/prompt.hpp"
#include "turn/routing.hpp"
#include "turn/stream_guards.hpp"
#include "turn/text.hpp"

// Results are discarded because only crashes and sanitizer reports count, so each check must cope
// with arbitrary bytes, invalid UTF-8 and empty input. The view carries its length, so NUL bytes
// pass through, and size / 2 may fall inside a multi-byte character.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::turn::revise_unsupported_answer(text, "evidence 12");
  (void)orv::turn::tail_repeats(text);
  (void)orv::turn::triage_request(text, "auto", false);
  (void)orv::turn::choose_route(text, false, false);
  (void)orv::turn::is_plan_approval(text);
  (void)orv::turn::call_signature("read", text);
  (void)orv::turn::normalise_result(text);
  (void)orv::turn::offload_file_id(text, text);
  (void)orv::text::cut_at_char_boundary(text, size / 2);
  return 0;
}
