/*
 * Gathers counts, line lengths, layer names and text notes from a drawing's entities and writes
 * them as one compact JSON object. Each entity goes through add once, which updates running
 * totals; to_json only reads them. The JSON is put together by hand in a fixed order of sections,
 * with strings passing through one quoting helper that error objects use too.
 */
#include "drawscan/takeoff_report.hpp"

#include <charconv>
#include <cmath>

#include "orv/json.hpp"

namespace drawscan {

// Kinds outside the list, Dimension among them, give nullopt and so add nothing to the layer
// count. The view points into entity.layer and must not outlive it.
std::optional<std::string_view> entity_layer(const Entity& entity) {
  switch (entity.kind) {
    case EntityKind::Line:
    case EntityKind::Circle:
    case EntityKind::Arc:
    case EntityKind::LwPolyline:
    case EntityKind::Text:
    case EntityKind::MText:
    case EntityKind::Insert:
      return std::string_view(entity.layer);
    default:
      return std::nullopt;
  }
}

void TakeoffReport::add(const Entity& entity) {
  ++entity_count_;
  ++entity_stats_[entity_kind_name(entity.kind)];
  const auto layer = entity_layer(entity);
  // An empty layer name counts as a layer like any other.
  if (layer && layers_.find(*layer) == layers_.end()) layers_.emplace(*layer);

  switch (entity.kind) {
    case EntityKind::Insert: {
      auto found = block_refs_.find(entity.block_name);
      if (found == block_refs_.end()) {
        block_refs_.emplace(entity.block_name, 1);
      } else {
        ++found->second;
      }
      ++block_instance_count_;
      break;
    }
    case EntityKind::Line: {
      // Length is measured in the plane: a line from (0,0) to (3,4) adds 5 whatever its z values
      // are.
      const double dx = entity.end.x - entity.start.x;
      const double dy = entity.end.y - entity.start.y;
      line_total_length_ += std::sqrt(dx * dx + dy * dy);
      break;
    }
    case EntityKind::Dimension:
      ++dimension_count_;
      break;
    case EntityKind::Text:
    case EntityKind::MText:
      ++text_note_count_;
      // Beyond kMaxTexts a note is still counted but its text is dropped, so text_note_count can
      // exceed the length of "texts".
      if (texts_.size() < kMaxTexts) {
        texts_.push_back(TextNote{entity.text, layer ? std::optional<std::string>(std::string(*layer)) : std::nullopt});
      }
      break;
    default:
      break;
  }
}

void append_json_string(std::string_view text, std::string& out) { orv::json::append_quoted(out, text); }

void append_json_number(double value, std::string& out) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters, so the buffer cannot run out.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out.append(text);
  // Marks whole numbers as floating point: 5 becomes 5.0, while 2.5 and 1e+20 stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

std::string error_object(std::string_view text) {
  std::string out = "{\"error\":";
  append_json_string(text, out);
  out.push_back('}');
  return out;
}

namespace {

void append_uint(std::uint64_t value, std::string& out) {
  // The largest 64-bit value has 20 digits, so 24 bytes are enough.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_key(std::string_view key, std::string& out) {
  append_json_string(key, out);
  out.push_back(':');
}

}  // namespace

std::string TakeoffReport::to_json() const {
  std::string out;
  out.reserve(128);
  out.append("{\"meta\":{\"format\":");
  append_json_string(format_, out);
  out.append(",\"entity_count\":");
  append_uint(entity_count_, out);
  out.append(",\"layer_count\":");
  append_uint(layers_.size(), out);
  out.push_back('}');

  // "texts" and "block_refs" are left out when empty, while "entity_stats" is written even as {}.
  if (!texts_.empty()) {
    out.append(",\"texts\":[");
    bool first = true;
    for (const auto& note : texts_) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"content\":");
      append_json_string(note.content, out);
      if (note.layer) {
        out.append(",\"layer\":");
        append_json_string(*note.layer, out);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }

  out.append(",\"entity_stats\":{");
  bool first = true;
  for (const auto& [kind, count] : entity_stats_) {
    if (!first) out.push_back(',');
    first = false;
    append_key(kind, out);
    append_uint(count, out);
  }
  out.push_back('}');

  if (!block_refs_.empty()) {
    out.append(",\"block_refs\":{");
    first = true;
    for (const auto& [name, count] : block_refs_) {
      if (!first) out.push_back(',');
      first = false;
      append_key(name, out);
      out.append("{\"count\":");
      append_uint(count, out);
      out.push_back('}');
    }
    out.push_back('}');
  }

  out.append(",\"geometry\":{\"line_total_length\":");
  append_json_number(line_total_length_, out);
  out.append(",\"block_instance_count\":");
  append_uint(block_instance_count_, out);
  out.append(",\"dimension_count\":");
  append_uint(dimension_count_, out);
  // The summary repeats totals given above from the same members, so the two places agree.
  out.append("},\"takeoff_summary\":{\"total_entities\":");
  append_uint(entity_count_, out);
  out.append(",\"text_note_count\":");
  append_uint(text_note_count_, out);
  out.append(",\"line_total_length\":");
  append_json_number(line_total_length_, out);
  out.append(",\"block_instance_count\":");
  append_uint(block_instance_count_, out);
  out.append(",\"dimension_count\":");
  append_uint(dimension_count_, out);
  out.append("}}");
  return out;
}

}  // namespace drawscan
