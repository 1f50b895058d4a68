#pragma once
// Checks applied to every streamed model try: the periodic-tail detector, the answer-text and
// reasoning guards, the reasoning display filter and the retry classifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::turn {

// True when the end of the text repeats one block at least five times in a row.
bool tail_repeats(std::string_view text);

// True when the error text carries one of the retry markers.
bool is_retryable(std::string_view error);

// The reasoning delta as shown to the user: empty when it holds a display marker.
std::string_view displayed_reasoning(std::string_view delta);

// What a guard decided: the note for the interface, the try's error text, and for the
// answer-text guard how many characters of the answer to keep.
struct GuardTrip {
  std::string note;
  std::string error;
  std::optional<std::size_t> keep_text_chars;
};

// Guard state of one try. The texts handed in only grow between calls (each call sees the
// previous text plus the new delta), so characters are counted once, as they arrive.
class StreamGuards {
 public:
  explicit StreamGuards(bool deeper) : reasoning_cap_(deeper ? 16000 : 6000) {}

  // After an answer-text delta was appended to `text`.
  std::optional<GuardTrip> after_text(std::string_view text);
  // After a reasoning delta was appended to `reasoning`.
  std::optional<GuardTrip> after_reasoning(std::string_view reasoning, bool has_text_or_tool_calls);

 private:
  // Characters of a growing text, counted over the bytes added since the last call.
  struct GrowingCount {
    std::size_t bytes = 0;
    std::size_t chars = 0;
    std::size_t update(std::string_view text);
  };
  GrowingCount text_count_;
  GrowingCount reasoning_count_;
  std::size_t text_baseline_ = 0;
  std::size_t reasoning_baseline_ = 0;
  std::size_t reasoning_cap_;
};

}  // namespace orv::turn
