#pragma once
// The take-off report: counts, texts, block references and line lengths of one drawing,
// gathered in one pass over its entities and written as one compact JSON object.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drawscan/entity.hpp"

namespace drawscan {

// The layer name of a Line, Circle, Arc, LwPolyline, Text, MText or Insert; nothing for
// every other kind.
std::optional<std::string_view> entity_layer(const Entity& entity);

struct TextNote {
  std::string content;
  std::optional<std::string> layer;
};

// Hash of texts that looks up std::string keys by std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

class TakeoffReport {
 public:
  static constexpr std::size_t kMaxTexts = 50;

  explicit TakeoffReport(std::string format) : format_(std::move(format)) {}

  void add(const Entity& entity);
  // The report as one compact JSON object (no line end).
  std::string to_json() const;

  std::uint64_t entity_count() const { return entity_count_; }
  std::uint64_t text_note_count() const { return text_note_count_; }
  std::uint64_t block_instance_count() const { return block_instance_count_; }
  std::uint64_t dimension_count() const { return dimension_count_; }
  double line_total_length() const { return line_total_length_; }
  std::size_t layer_count() const { return layers_.size(); }
  const std::vector<TextNote>& texts() const { return texts_; }

 private:
  std::string format_;
  std::uint64_t entity_count_ = 0;
  std::uint64_t text_note_count_ = 0;
  std::uint64_t block_instance_count_ = 0;
  std::uint64_t dimension_count_ = 0;
  double line_total_length_ = 0.0;
  std::vector<TextNote> texts_;
  std::unordered_map<std::string_view, std::uint64_t> entity_stats_;  // keys are static kind names
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> block_refs_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> layers_;
};

// Appends `text` to `out` as a JSON string (UTF-8 kept; invalid bytes become U+FFFD).
void append_json_string(std::string_view text, std::string& out);
// Appends `value` as a JSON number in the shortest form that reads back exactly, keeping a
// fractional part for whole values ("12.0"); not-finite values are written as null.
void append_json_number(double value, std::string& out);
// {"error":"<text>"}
std::string error_object(std::string_view text);

}  // namespace drawscan
