#pragma once
// Doom-loop bookkeeping over the tool batches of one turn: refuses a batch that keeps repeating
// without progress or keeps failing with one tool, and hints after a repeated batch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::turn {

struct BatchCall {
  std::string_view name;
  std::string_view arguments;
};

// "{name}|{arguments}" with the arguments re-written as compact, key-sorted JSON (or trimmed
// when they are not JSON).
std::string call_signature(std::string_view name, std::string_view arguments);
// The result with timestamps and UUIDs masked, trimmed.
std::string normalise_result(std::string_view result);
// A result that reads as a failure.
bool is_failed_result(std::string_view result);
// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view data);

class LoopGuard {
 public:
  struct Check {
    bool blocked = false;
    std::vector<std::string> blocked_results;  // one per call when blocked
  };

  // Before a batch runs.
  Check doom_loop_check(std::span<const BatchCall> calls);
  // After the batch (executed or blocked). May append the repeat hint to the last result.
  // Returns the number of failed results.
  std::uint64_t after_batch(std::span<const BatchCall> calls, std::vector<std::string>& results);

  std::uint32_t no_progress_count() const { return no_progress_count_; }
  std::uint32_t same_tool_fail_count() const { return same_tool_fail_count_; }

 private:
  std::vector<std::string> prev_signatures_;
  std::vector<std::string> signatures_;
  std::optional<std::string> single_tool_;
  std::optional<std::string> prev_single_tool_;
  std::uint32_t no_progress_count_ = 0;
  std::uint32_t same_tool_fail_count_ = 0;
  std::optional<std::uint64_t> last_batch_hash_;
  bool blocked_ = false;
};

}  // namespace orv::turn
