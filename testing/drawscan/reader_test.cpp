// The DXF reader, read in memory: structure, sub-entities, numbers, binary layouts, texts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drawscan/dxf_reader.hpp"
#include "dxf_builder.hpp"

namespace {

using drawscan::Entity;
using drawscan::EntityKind;
using drawscan_test::ascii_drawing;
using drawscan_test::Pairs;

// Feeds DXF documents held in memory to the reader and compares the entities or the error text
// that come out. read_all drains a stream into this struct, and the tests build their input with
// the DXF builders or, where the exact layout matters, as literal text. Broken documents are
// mostly made by cutting a complete one at a place found by searching its content. The last test
// goes through a real file instead, to cover opening and reading in pieces.
struct ReadResult {
  std::vector<Entity> entities;
  std::string error;  // empty when the whole document read
};

// One Entity is reused for all calls to next and copied out each time. On an error the entities
// read before it stay in the result.
ReadResult read_all(const std::string& data) {
  ReadResult result;
  auto stream = drawscan::open_dxf_memory(data);
  Entity entity;
  for (;;) {
    auto more = stream->next(entity);
    if (!more) {
      result.error = more.error();
      return result;
    }
    if (!*more) return result;
    result.entities.push_back(entity);
  }
}

// Turns the entities into kind names, so a whole document can be compared in one list and a
// mismatch prints readably.
std::vector<std::string> kinds(const ReadResult& result) {
  std::vector<std::string> names;
  for (const auto& e : result.entities) names.emplace_back(drawscan::entity_kind_name(e.kind));
  return names;
}

TEST(DxfReader, WalksOnlyTheEntitiesSectionAndFoldsSubEntities) {
  // Group 70 decides what a POLYLINE becomes: 8 gives Polyline3D, 64 PolyfaceMesh, 16 PolygonMesh
  // and 1 a plain Polyline2D. The LINE and TEXT inside BLOCKS must not show up, and neither must
  // VERTEX, ATTRIB or SEQEND, which belong to the entity before them.
  const std::string data = drawscan_test::ascii_dxf({
      {999, "a comment"},
      {0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, "AC1009"}, {0, "ENDSEC"},
      {0, "SECTION"}, {2, "TABLES"}, {0, "TABLE"}, {2, "LAYER"}, {0, "LAYER"}, {2, "Walls"}, {0, "ENDTAB"},
      {0, "ENDSEC"},
      {0, "SECTION"}, {2, "BLOCKS"}, {0, "BLOCK"}, {2, "A"}, {0, "LINE"}, {8, "0"}, {0, "TEXT"}, {1, "in block"},
      {0, "ENDBLK"}, {0, "ENDSEC"},
      {0, "SECTION"}, {2, "ENTITIES"},
      {0, "POLYLINE"}, {8, "P"}, {66, "1"}, {70, "8"},
      {0, "VERTEX"}, {10, "0"}, {0, "VERTEX"}, {10, "1"}, {0, "SEQEND"},
      {0, "INSERT"}, {8, "I"}, {66, "1"}, {2, "DOOR"},
      {0, "ATTRIB"}, {1, "attribute text"}, {0, "SEQEND"},
      {0, "INSERT"}, {2, "WINDOW"},
      {0, "POLYLINE"}, {70, "64"}, {0, "VERTEX"}, {0, "SEQEND"},
      {0, "POLYLINE"}, {70, "16"}, {0, "SEQEND"},
      {0, "POLYLINE"}, {70, "1"}, {0, "SEQEND"},
      {0, "3DFACE"}, {0, "MULTILEADER"}, {0, "PDFUNDERLAY"}, {0, "TRACE"},
      {0, "ARC_DIMENSION"}, {0, "LARGE_RADIAL_DIMENSION"},
      {0, "LINE"}, {8, "L"}, {67, "1"},  // paper space
      {0, "ENDSEC"},
      {0, "SECTION"}, {2, "OBJECTS"}, {0, "DICTIONARY"}, {0, "ENDSEC"},
      {0, "EOF"},
  });
  const auto result = read_all(data);
  ASSERT_EQ(result.error, "");
  // TRACE appears as "Unknown" rather than being dropped, so a kind without a name of its own
  // still counts as an entity.
  EXPECT_EQ(kinds(result), (std::vector<std::string>{"Polyline3D", "Insert", "Insert", "PolyfaceMesh", "PolygonMesh",
                                                     "Polyline2D", "Face3D", "MultiLeader", "Underlay", "Unknown",
                                                     "Dimension", "Dimension", "Line"}));
  EXPECT_EQ(result.entities[1].block_name, "DOOR");
  EXPECT_EQ(result.entities[1].layer, "I");
  // The entity before this one had layer "I" and the Entity object is reused, so the checks also
  // show that nothing is carried over.
  EXPECT_EQ(result.entities[2].block_name, "WINDOW");
  EXPECT_EQ(result.entities[2].layer, "0");  // no group 8: the default layer
}

TEST(DxfReader, ReadsLinePointsAndTextsWithToleratedLayout) {
  // CRLF line ends, blanks around group codes, a byte-order mark, app-data groups and XDATA.
  std::string data =
      "\xEF\xBB\xBF  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\nLINE\r\n102\r\n{ACAD_REACTORS\r\n  8\r\nnot-a-layer\r\n"
      "102\r\n}\r\n  8\r\nWalls\r\n 10\r\n1.5\r\n 20\r\n-2\r\n 30\r\n7\r\n 11\r\n+4.5\r\n 21\r\n2e0\r\n 31\r\n9\r\n"
      "1001\r\nAPP\r\n1000\r\nx\r\n  0\r\nMTEXT\r\n  3\r\nfirst \r\n  3\r\nsecond \r\n  1\r\nlast\\Pline\r\n"
      "101\r\nEmbedded Object\r\n  1\r\nnot text\r\n  0\r\nTEXT\r\n  1\r\n  padded  \r\n  0\r\nENDSEC\r\n  0\r\nEOF";
  const auto result = read_all(data);
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.entities.size(), 3u);
  const Entity& line = result.entities[0];
  // The first group 8 lies between the 102 braces of an application group and must not be taken
  // for the layer.
  EXPECT_EQ(line.layer, "Walls");
  EXPECT_DOUBLE_EQ(line.start.x, 1.5);
  EXPECT_DOUBLE_EQ(line.start.y, -2.0);
  EXPECT_DOUBLE_EQ(line.start.z, 7.0);
  EXPECT_DOUBLE_EQ(line.end.x, 4.5);
  EXPECT_DOUBLE_EQ(line.end.y, 2.0);
  // The group 3 pieces come first and group 1 closes the text, joined without a separator. The
  // second group 1 follows the 101 marker and belongs to an embedded object, so it is left out.
  EXPECT_EQ(result.entities[1].text, "first second last\\Pline");
  // Blanks are tolerated around group codes, but in a value they are part of the text.
  EXPECT_EQ(result.entities[2].text, "  padded  ");
}

TEST(DxfReader, NonFiniteCoordinatesAreReadNotRejected) {
  // 1e400 overflows to infinity with its sign kept, and 1e-400 underflows to zero; neither counts
  // as a malformed number.
  const auto result = read_all(ascii_drawing({{0, "LINE"}, {10, "nan"}, {20, "1e400"}, {11, "-1e400"}, {21, "1e-400"}}));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.entities.size(), 1u);
  EXPECT_TRUE(std::isnan(result.entities[0].start.x));
  EXPECT_TRUE(std::isinf(result.entities[0].start.y) && result.entities[0].start.y > 0);
  EXPECT_TRUE(std::isinf(result.entities[0].end.x) && result.entities[0].end.x < 0);
  EXPECT_EQ(result.entities[0].end.y, 0.0);
}

TEST(DxfReader, BadInputGivesAnErrorText) {
  const std::string complete = ascii_drawing({{0, "LINE"}, {8, "0"}, {10, "1"}, {20, "2"}});
  // The explicit length of 14 keeps the NUL bytes in the middle of the literal.
  const std::string dwg_head = std::string("AC1015\0\0\0\0\0\0\x01\x02", 14) + std::string(200, '\x7F');
  const std::string binary = drawscan_test::binary_dxf(
      {{0, std::string("SECTION")}, {2, std::string("ENTITIES")}, {0, std::string("LINE")}, {10, 1.0},
       {20, 2.0}, {0, std::string("ENDSEC")}, {0, std::string("EOF")}},
      true);
  struct Case {
    const char* name;
    std::string data;
    const char* error_part;
  };
  // The offsets place each cut exactly. Adding 3 to the position of "10\n1\n" keeps the group code
  // and drops its value. In the binary document, 5 bytes pass "LINE" and its NUL, 2 the next code,
  // and 4 end halfway through the 8-byte double.
  const std::vector<Case> cases = {
      {"empty file", "", "empty"},
      {"DWG bytes", dwg_head, "DWG"},
      {"non-numeric group code", "0\nSECTION\nxx\nENTITIES\n", "invalid group code \"xx\""},
      {"group code out of range", "99999999999\nSECTION\n", "invalid group code"},
      {"cut mid-entity", complete.substr(0, complete.find("10\n1\n")), "inside a LINE entity"},
      {"cut between code and value", complete.substr(0, complete.find("10\n1\n") + 3), "has no value"},
      {"no EOF", complete.substr(0, complete.rfind("0\nEOF")), "no EOF"},
      {"bad coordinate", ascii_drawing({{0, "LINE"}, {10, "1.2.3"}}), "invalid number"},
      {"garbage", "hello world\n", "invalid group code"},
      {"binary cut in a double", binary.substr(0, binary.find("LINE") + 5 + 2 + 4), "cut short"},
      {"binary cut in a string", binary.substr(0, binary.find("ENTITIES") + 3), "cut short"},
      {"binary sentinel only", binary.substr(0, 10), "cut short"},
      {"section without a name", "0\nSECTION\n8\nX\n", "SECTION without a name"},
      {"stray structure", "0\nLINE\n0\nEOF\n", "expected SECTION"},
  };
  for (const auto& c : cases) {
    const auto result = read_all(c.data);
    // A document that is wrongly accepted has an empty error, in which no expected part can be
    // found, so it fails here too.
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.name << ": " << result.error;
  }
}

TEST(DxfReader, ReadsBothBinaryLayouts) {
  // Covers both code widths, each with and without a leading comment. The comment changes the
  // first bytes the reader sees after the sentinel: code 999 is E7 03 in the two-byte layout and
  // FF E7 03 in the other.
  for (const auto& [two_byte, comment] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    drawscan_test::BinaryTags tags;
    if (comment) tags.push_back({999, std::string("written by a test")});
    // The 1040 and 1070 groups carry a double and a 16-bit integer. The reader must know their
    // sizes even though it ignores them, or it would lose its place before the INSERT.
    const drawscan_test::BinaryTags body =
        {{0, std::string("SECTION")}, {2, std::string("HEADER")}, {9, std::string("$ACADVER")},
         {1, std::string(two_byte ? "AC1015" : "AC1009")}, {0, std::string("ENDSEC")},
         {0, std::string("SECTION")}, {2, std::string("ENTITIES")},
         {0, std::string("LINE")}, {8, std::string("W")}, {10, 0.0}, {20, 0.0}, {11, 3.0}, {21, 4.0},
         {1001, std::string("APP")}, {1040, 2.5}, {1070, std::int16_t{3}},
         {0, std::string("INSERT")}, {66, std::int16_t{1}}, {2, std::string("B")},
         {0, std::string("ATTRIB")}, {1, std::string("v")}, {0, std::string("SEQEND")},
         {0, std::string("ENDSEC")}, {0, std::string("EOF")}};
    tags.insert(tags.end(), body.begin(), body.end());
    const auto result = read_all(drawscan_test::binary_dxf(tags, two_byte));
    ASSERT_EQ(result.error, "") << two_byte << comment;
    EXPECT_EQ(kinds(result), (std::vector<std::string>{"Line", "Insert"}));
    EXPECT_DOUBLE_EQ(result.entities[0].end.y, 4.0);
    EXPECT_EQ(result.entities[0].layer, "W");
    EXPECT_EQ(result.entities[1].block_name, "B");
  }
}

TEST(DxfReader, DecodesTextByVersionAndCodePage) {
  struct Case {
    const char* name;
    std::string acadver;
    std::string codepage;
    std::string raw;
    std::string expected;
  };
  // Literals such as "Stra\xDF" "e" are split because a hex escape would swallow the following
  // letter. The surrogate pair D83D DE00 combines to 0x10000 + 0xF400 + 0x200, which is 0x1F600.
  // In the double-byte escapes the digit after the plus sign names the encoding, 5 for GBK and 1
  // for Shift-JIS; one that does not decode stays as written.
  const std::vector<Case> cases = {
      {"GBK before AC1021", "AC1015", "ANSI_936", "\xD6\xD0\xCE\xC4", "中文"},
      {"GBK trail byte 0x5C is no escape", "AC1015", "ANSI_936", "\xD5\x5C", "誠"},
      {"invalid GBK bytes", "AC1015", "ANSI_936", "a\x81\xFF" "b\xD6", "a\uFFFD\uFFFDb\uFFFD"},
      {"Cyrillic code page", "AC1009", "ANSI_1251", "\xD1\xF2\xE5\xED\xE0", "Стена"},
      {"Western default", "AC1015", "", "Stra\xDF" "e", "Straße"},
      {"unknown code page", "AC1015", "ANSI_99999", "caf\xE9", "café"},
      {"UTF-8 from AC1021", "AC1021", "ANSI_1252", "中文", "中文"},
      {"invalid UTF-8", "AC1032", "", "a\xC3(\xED\xA0\x80z", "a\uFFFD(\uFFFD\uFFFD\uFFFDz"},
      {"escapes", "AC1015", "ANSI_1252", "\\U+4E2D\\u+6587 \\U+00e9", "中文 é"},
      {"surrogate pair escape", "AC1015", "", "\\U+D83D\\U+DE00", "\U0001F600"},
      {"lone surrogate escape", "AC1015", "", "\\U+D83Dx", "\uFFFDx"},
      {"not an escape", "AC1015", "", "\\U+12G4 \\P \\U+", "\\U+12G4 \\P \\U+"},
      {"double-byte escapes", "AC1015", "", "\\M+5D6D0\\M+182A0", "中あ"},
      {"double-byte escape that does not decode", "AC1015", "", "\\M+9D6D0 \\M+5FFFF", "\\M+9D6D0 \\M+5FFFF"},
  };
  for (const auto& c : cases) {
    // The same bytes go in as layer and as text, so both fields must pass through the same
    // decoding.
    const auto result = read_all(ascii_drawing({{0, "TEXT"}, {8, c.raw}, {1, c.raw}}, c.acadver, c.codepage));
    ASSERT_EQ(result.error, "") << c.name;
    ASSERT_EQ(result.entities.size(), 1u) << c.name;
    EXPECT_EQ(result.entities[0].text, c.expected) << c.name;
    EXPECT_EQ(result.entities[0].layer, c.expected) << c.name;
  }
}

TEST(DxfReader, ReadsAFileAndRefusesAFolder) {
  const std::string dir = ::testing::TempDir() + "/drawscan_reader_file_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The destructor removes the folder even when an ASSERT leaves the test early. The stream is
  // declared later and so is destroyed first, before its file is deleted.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  auto folder = drawscan::open_dxf_file(dir);
  // A folder has to be refused on opening, not at the first call to next.
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("directory"), std::string::npos);
  auto missing = drawscan::open_dxf_file(dir + "/missing.dxf");
  ASSERT_FALSE(missing);

  // A file larger than the read buffer, so lines straddle refills.
  Pairs entities;
  for (int i = 0; i < 60000; ++i) {
    entities.push_back({0, "LINE"});
    // The layer follows the line number modulo 7, so a line that is lost or out of order shows up
    // in the check below.
    entities.push_back({8, "layer-" + std::to_string(i % 7)});
    entities.push_back({11, std::to_string(i)});
  }
  const std::string path = dir + "/big.dxf";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string text = ascii_drawing(entities);
    // Guards the purpose of the test: the text must stay above 1 MiB if the loop is ever
    // shortened.
    ASSERT_GT(text.size(), std::size_t{1} << 20);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto stream = drawscan::open_dxf_file(path);
  ASSERT_TRUE(stream);
  Entity entity;
  int count = 0;
  double sum = 0;
  for (;;) {
    auto more = (*stream)->next(entity);
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    EXPECT_EQ(entity.layer, "layer-" + std::to_string(count % 7));
    sum += entity.end.x;
    ++count;
  }
  EXPECT_EQ(count, 60000);
  // The x values 0 to 59999 add up to 1799970000, which a double holds exactly, so a number
  // damaged at a refill would change the sum.
  EXPECT_DOUBLE_EQ(sum, 60000.0 * 59999.0 / 2.0);
}

}  // namespace
