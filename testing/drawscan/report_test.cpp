// Report pieces that the program tests cannot pin down exactly: number and string forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drawscan/program.hpp"
#include "drawscan/takeoff_report.hpp"

namespace {

// Pins down the report's text forms by calling its helpers directly, with no drawing read. Numbers
// and strings are appended to an output string the caller owns, while names and tags come back as
// values. The tests share no state, and most walk a table of inputs with their exact expected
// text.
TEST(TakeoffReport, NumbersTakeTheShortestExactForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    drawscan::append_json_number(value, out);
    EXPECT_EQ(out, expected);
    // Infinity and NaN become null, so there is no number to read back. The finite forms must
    // parse to the very same double: 0.1 + 0.2 needs all 17 digits, since 0.3 would be another
    // value.
    if (expected != "null") {
      EXPECT_EQ(std::stod(out), value);
    }
  }
}

TEST(TakeoffReport, StringsAreEscapedAndKeptValidUtf8) {
  // The NUL case passes its length, 5, because a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 中文", "\"plain 中文\""},
      {"q\"b\\n\nr\rt\t", "\"q\\\"b\\\\n\\nr\\rt\\t\""},
      {std::string("nul\0\x1f", 5), "\"nul\\u0000\\u001f\""},
      {"bad \xFF", "\"bad \xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    drawscan::append_json_string(text, out);
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(drawscan::error_object("C:\\plan \"x\"\nline"), "{\"error\":\"C:\\\\plan \\\"x\\\"\\nline\"}");
}

TEST(TakeoffReport, EntityLayerCoversSevenKinds) {
  drawscan::Entity entity;
  entity.layer = "L";
  int with_layer = 0;
  // Walks the kinds by number, so a kind added to the enum is counted here too.
  for (std::size_t k = 0; k < drawscan::kEntityKindCount; ++k) {
    entity.kind = static_cast<drawscan::EntityKind>(k);
    if (drawscan::entity_layer(entity)) ++with_layer;
  }
  EXPECT_EQ(with_layer, 7);
  EXPECT_EQ(drawscan::entity_kind_name(drawscan::EntityKind::PolygonMesh), "PolygonMesh");
  EXPECT_EQ(drawscan::entity_kind_name(drawscan::EntityKind::Unknown), "Unknown");
}

TEST(TakeoffReport, FormatTagTakesTheLastExtensionOfTheFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plan.DWG", "dwg"}, {"dir.d/plan", ""}, {"dir/.hidden", ""}, {"/a/b.ΣΑ", "σα"},
      {"x.İ", "i\xCC\x87"},  // full lower-case mapping, not a one-to-one one
      {"plan.dxf/", "dxf"}, {"..", ""}, {"", ""},
  };
  for (const auto& [path, tag] : cases) EXPECT_EQ(drawscan::format_tag(path), tag) << path;
}

}  // namespace
