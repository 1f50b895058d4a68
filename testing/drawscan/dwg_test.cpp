// The DWG reader on real drawings: the report of each DWG equals that of its DXF twin, the
// samples without a twin give the counts their sources pin, and damaged copies of every
// version's sample end in an error text that names a position, never in a crash or a report
// (R2007 pages carry Reed-Solomon parity; the reader checks it and refuses damage rather than
// repairing it).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "drawscan/dwg_reader.hpp"
#include "drawscan/dxf_reader.hpp"
#include "drawscan/takeoff_report.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the DWG reader through the JSON report its entities add up to. The open helpers hand
// their stream to outcome_of, which drains it and leaves either a parsed report or an error text,
// so a test looks at the error before it indexes the report. Expected values come from a DXF twin,
// from pinned counts or from another save of the same drawing. For the damage test, two position
// helpers work out from a sample's own header which byte to flip. The drawings lie under the
// folder that the DRAWSCAN_FIXTURES macro names.
const fs::path kFixtures = fs::path(DRAWSCAN_FIXTURES) / "dwg";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One of the two members carries the result: a report that is not null means the stream was read
// to its end.
struct Outcome {
  json report;        // null on failure
  std::string error;  // the reader's text on failure
};

// Takes the stream by value, so it is released when the result is ready. The report is rendered
// only after the last entity; a failure halfway returns the error and drops what was added so far.
Outcome outcome_of(orv::Result<std::unique_ptr<drawscan::EntityStream>> opened, const std::string& format) {
  Outcome outcome;
  if (!opened) {
    outcome.error = opened.error();
    return outcome;
  }
  drawscan::TakeoffReport report(format);
  drawscan::Entity entity;
  for (;;) {
    auto more = (*opened)->next(entity);
    // A false result is a read failure, while a true result holding false is the normal end, so
    // the two checks must stay in this order.
    if (!more) {
      outcome.error = more.error();
      return outcome;
    }
    if (!*more) break;
    report.add(entity);
  }
  outcome.report = json::parse(report.to_json());
  return outcome;
}

// Reads the DWG file through the descriptor entry point, as the program does.
Outcome read_dwg_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing fixture becomes an error text of its own, so it shows up in the test output and no
  // invalid descriptor reaches the reader.
  if (fd < 0) return Outcome{json(), "cannot open " + path.string()};
  auto opened = drawscan::read_dwg(fd);
  ::close(fd);  // the reader keeps its own descriptor
  return outcome_of(std::move(opened), "dwg");
}

// The bytes need to live only for this call, because outcome_of finishes with the stream before it
// returns.
Outcome read_dwg_bytes(const std::string& bytes) { return outcome_of(drawscan::read_dwg_memory(bytes), "dwg"); }

Outcome read_dxf_file(const fs::path& path) { return outcome_of(drawscan::open_dxf_file(path.string()), "dxf"); }

double relative_difference(double a, double b) {
  // The floor of 1e-300 keeps two zero lengths from dividing zero by zero: 0 and 0 give 0, which
  // passes any tolerance.
  return std::abs(a - b) / std::max({std::abs(a), std::abs(b), 1e-300});
}

// Everything the report shows except the format tag; the line total to 1e-9 relative.
void expect_same_report(const json& dwg, const json& dxf) {
  EXPECT_EQ(dwg["meta"]["entity_count"], dxf["meta"]["entity_count"]);
  EXPECT_EQ(dwg["meta"]["layer_count"], dxf["meta"]["layer_count"]);
  // The report leaves out "texts" and "block_refs" when there are none, and indexing a const json
  // with an absent key is not allowed, so these two are read with an empty default.
  EXPECT_EQ(dwg.value("texts", json::array()), dxf.value("texts", json::array()));
  EXPECT_EQ(dwg["entity_stats"], dxf["entity_stats"]);
  EXPECT_EQ(dwg.value("block_refs", json::object()), dxf.value("block_refs", json::object()));
  EXPECT_EQ(dwg["takeoff_summary"]["text_note_count"], dxf["takeoff_summary"]["text_note_count"]);
  EXPECT_EQ(dwg["geometry"]["block_instance_count"], dxf["geometry"]["block_instance_count"]);
  EXPECT_EQ(dwg["geometry"]["dimension_count"], dxf["geometry"]["dimension_count"]);
  EXPECT_LE(relative_difference(dwg["geometry"]["line_total_length"].get<double>(),
                                dxf["geometry"]["line_total_length"].get<double>()),
            1e-9);
}

TEST(DwgReader, EachDrawingGivesTheReportOfItsDxfTwin) {
  struct Twin {
    const char* dwg;
    const char* dxf;
  };
  std::vector<Twin> twins;
  static const std::vector<std::string> kSetVersions = {"AC1015", "AC1018", "AC1021", "AC1024", "AC1027", "AC1032"};
  static std::vector<std::string> names;  // keeps the c_str()s alive
  // The vector is static and would keep its entries when the test is repeated within one process.
  names.clear();
  for (const std::string set : {"acadsharp-2025", "acadsharp-2022"}) {
    for (const auto& version : kSetVersions) {
      names.push_back(set + "/sample_" + version + ".dwg");
      names.push_back(set + "/sample_" + version + "_ascii.dxf");
    }
  }
  for (const std::string small : {"xdata", "hatch_pattern", "table_AC1032", "BLOCKVISIBILITYPARAMETER"}) {
    names.push_back("acadsharp-small/" + small + ".dwg");
    names.push_back("acadsharp-small/" + small + ".dxf");
  }
  // The names alternate, DWG at even and DXF at odd positions, so a step of two walks the pairs: 2
  // sets of 6 versions plus 4 small drawings make 16. A name pushed without its partner would
  // shift all later pairs.
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
    SCOPED_TRACE(names[i]);
    const Outcome dwg = read_dwg_file(kFixtures / names[i]);
    const Outcome dxf = read_dxf_file(kFixtures / names[i + 1]);
    // Both errors must be empty before the comparison, since a failed read leaves a null report
    // that cannot be indexed by key.
    ASSERT_EQ(dwg.error, "");
    ASSERT_EQ(dxf.error, "");
    expect_same_report(dwg.report, dxf.report);
  }
}

TEST(DwgReader, DrawingsWithoutTwinGiveTheCountsTheirSourcesPin) {
  struct Case {
    const char* file;
    std::map<std::string, int> stats;
    double line_total_length;  // < 0: not pinned
  };
  // The single R14 line spans 10 by 10, so its length is the square root of 100 + 100, about
  // 14.142. A drawing without LINE entities pins the length at 0, and -1 switches the length check
  // off.
  const std::vector<Case> cases = {
      // One LINE from (0, 0, 0) to (10, 10, 0).
      {"ixmilia/R14.dwg", {{"Line", 1}}, std::sqrt(200.0)},
      {"libopencad/1arc.dwg", {{"Arc", 1}}, 0.0},
      {"libopencad/triple_circles.dwg", {{"Circle", 3}}, 0.0},
      {"libopencad/4solids.dwg", {{"Solid", 4}}, 0.0},
      {"libopencad/5rays_3xlines.dwg", {{"Ray", 5}, {"XLine", 3}}, 0.0},
      {"libopencad/six_3dpolylines.dwg", {{"Polyline3D", 6}}, 0.0},
      {"libopencad/24127_circles_128_lines.dwg", {{"Circle", 24127}, {"Line", 128}}, -1.0},
      {"libopencad/256_lwpolylines_7vertexes.dwg", {{"LwPolyline", 256}}, 0.0},
      {"acadsharp-small/empty.dwg", {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome outcome = read_dwg_file(kFixtures / c.file);
    ASSERT_EQ(outcome.error, "");
    std::map<std::string, int> stats;
    // Copying the counts into a map makes the comparison exact in both directions: an unexpected
    // kind fails the test just as a missing one does.
    for (const auto& [kind, count] : outcome.report["entity_stats"].items()) stats[kind] = count.get<int>();
    EXPECT_EQ(stats, c.stats);
    // The libopencad drawings hold their geometry on one layer.
    EXPECT_LE(outcome.report["meta"]["layer_count"].get<int>(), 1);
    if (c.line_total_length >= 0) {
      EXPECT_NEAR(outcome.report["geometry"]["line_total_length"].get<double>(), c.line_total_length, 1e-9);
    }
  }
}

TEST(DwgReader, OtherProducersDrawingsReadWithoutError) {
  for (const auto& entry : fs::directory_iterator(kFixtures / "tika")) {
    if (entry.path().extension() != ".dwg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Outcome outcome = read_dwg_file(entry.path());
    // EXPECT rather than ASSERT lets the loop go on, so one run lists all the drawings that fail.
    EXPECT_EQ(outcome.error, "");
  }
  // The pangram drawing's texts come through as stored.
  const Outcome pangram = read_dwg_file(kFixtures / "tika" / "testDWG2010.dwg");
  ASSERT_EQ(pangram.error, "");
  EXPECT_EQ(pangram.report["texts"][0]["content"], "The quick brown fox jumps over the lazy dog");
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // above 0x7F would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// R14 keeps table names upper-case and without the characters that R2000 allowed ("0 @ 1"
// becomes "0___1"); apart from the names the R14 save holds the same drawing.
TEST(DwgReader, R14SavesMatchTheirSetsR2000Drawing) {
  for (const std::string set : {"acadsharp-2025", "acadsharp-2022"}) {
    SCOPED_TRACE(set);
    const Outcome r14 = read_dwg_file(kFixtures / set / "sample_AC1014.dwg");
    const Outcome r2000 = read_dwg_file(kFixtures / set / "sample_AC1015.dwg");
    ASSERT_EQ(r14.error, "");
    ASSERT_EQ(r2000.error, "");
    // Both files come through the DWG reader, so even the format tag agrees and "meta" can be
    // compared whole.
    EXPECT_EQ(r14.report["meta"], r2000.report["meta"]);
    EXPECT_EQ(r14.report["entity_stats"], r2000.report["entity_stats"]);
    EXPECT_EQ(r14.report["takeoff_summary"], r2000.report["takeoff_summary"]);
    std::map<std::string, json> r14_blocks;
    std::map<std::string, json> r2000_blocks;
    for (const auto& [name, ref] : r14.report["block_refs"].items()) r14_blocks[name] = ref;
    // Only the R2000 names are converted; the R14 names are taken as read, so a lower-case letter
    // there fails the comparison.
    for (const auto& [name, ref] : r2000.report["block_refs"].items()) r2000_blocks[upper(name)] = ref;
    EXPECT_EQ(r14_blocks, r2000_blocks);
    // The loop below indexes both lists with one counter, so unequal sizes must end the test here.
    ASSERT_EQ(r14.report["texts"].size(), r2000.report["texts"].size());
    for (std::size_t i = 0; i < r14.report["texts"].size(); ++i) {
      EXPECT_EQ(r14.report["texts"][i]["content"], r2000.report["texts"][i]["content"]);
      std::string layer = upper(r2000.report["texts"][i]["layer"].get<std::string>());
      std::replace_if(layer.begin(), layer.end(), [](char c) { return c == ' ' || c == '@'; }, '_');
      EXPECT_EQ(r14.report["texts"][i]["layer"], layer);
    }
  }
}

// The position of the page map (the map of the section pages) of a 2004-family or R2007 file.
std::size_t page_map_position(const std::string& bytes) {
  // The first six bytes are the version text, and compare returns 0 when they match.
  if (bytes.compare(0, 6, "AC1021") == 0) return 0x480 + 10;  // R2007: the page map comes first
  std::string header = bytes.substr(0x80, 0x6C);
  std::uint32_t seed = 1;
  for (auto& c : header) {
    // Each header byte is XORed with bits 16 to 23 of a running 32-bit generator whose overflow is
    // meant to wrap. From seed 1 the first step gives 0x29E2C0, so the first key byte is 0x29. The
    // key depends on the byte's index, so decoding starts at the header's first byte although only
    // the address is wanted.
    seed = seed * 0x343FDu + 0x269EC3u;
    c = static_cast<char>(c ^ static_cast<char>(seed >> 16));
  }
  std::uint64_t address = 0;
  // The address is stored with its low byte first, so the loop runs from the highest byte down.
  for (int i = 7; i >= 0; --i) address = (address << 8) | static_cast<unsigned char>(header[0x54 + i]);
  return static_cast<std::size_t>(address + 0x100 + 20 + 4);
}

// R13 to R2000: the object map's position from the section locators.
std::size_t object_map_position(const std::string& bytes) {
  for (std::size_t i = 0; i < 6; ++i) {
    // Locator records are 9 bytes long and start at 0x19, that is at 25, 34, 43 and so on: a
    // number byte, then a four-byte address with its low byte first. The file must hold at least
    // 75 bytes for all six to be read.
    const std::size_t record = 0x19 + i * 9;
    if (bytes[record] == 2) {
      std::uint32_t address = 0;
      for (int b = 3; b >= 0; --b) address = (address << 8) | static_cast<unsigned char>(bytes[record + 1 + b]);
      // The 10 added moves the target past the start of the map, into its content.
      return address + 10;
    }
  }
  return 0;
}

TEST(DwgReader, DamagedCopiesOfEachVersionFailWithAPosition) {
  const std::vector<std::string> samples = {
      "acadsharp-2022/sample_AC1014.dwg", "acadsharp-2022/sample_AC1015.dwg", "acadsharp-2022/sample_AC1018.dwg",
      "acadsharp-2022/sample_AC1021.dwg", "acadsharp-2022/sample_AC1024.dwg", "acadsharp-2022/sample_AC1027.dwg", "acadsharp-2022/sample_AC1032.dwg",
  };
  for (const auto& sample : samples) {
    const std::string bytes = read_file(kFixtures / sample);
    // The version texts sort by age, so a plain string comparison is enough: AC1014 and AC1015
    // give false, AC1018 and later give true.
    const bool r2004_family = bytes.compare(0, 6, "AC1015") > 0;
    struct Damage {
      std::string what;
      std::string bytes;
    };
    std::vector<Damage> damaged;
    for (const double fraction : {0.001, 0.1, 0.5, 0.9}) {
      damaged.push_back({"cut at " + std::to_string(fraction), bytes.substr(0, static_cast<std::size_t>(bytes.size() * fraction))});
    }
    damaged.push_back({"last byte cut", bytes.substr(0, bytes.size() - 1)});
    std::string map_flip = bytes;
    // The offset is computed from the intact bytes, then one bit is changed in the copy.
    map_flip[r2004_family ? page_map_position(bytes) : object_map_position(bytes)] ^= 0x20;
    damaged.push_back({"flipped byte in the section map", map_flip});
    std::string object_flip = bytes;
    object_flip[bytes.size() / 2] ^= 0x01;
    damaged.push_back({"flipped byte in an object", object_flip});
    std::string locator_flip = bytes;
    // For the older layout this is byte 36, the second byte of the address in the record at 34, so
    // the flip moves that address by 1024. In the other branch it hits the first byte of the field
    // page_map_position decodes; XOR coding passes the flipped bit straight through to the decoded
    // value.
    locator_flip[r2004_family ? 0x80 + 0x54 : 0x19 + 9 + 2] ^= 0x04;
    damaged.push_back({"flipped byte in the file header", locator_flip});
    for (const auto& damage : damaged) {
      SCOPED_TRACE(sample + ": " + damage.what);
      const Outcome outcome = read_dwg_bytes(damage.bytes);
      EXPECT_TRUE(outcome.report.is_null());
      EXPECT_NE(outcome.error, "");
      // The word "byte" in the text stands for the position that each kind of damage has to
      // report.
      EXPECT_NE(outcome.error.find("byte"), std::string::npos) << outcome.error;
    }
  }
}

TEST(DwgReader, WhatIsNoReadableDwgSaysWhatItIs) {
  struct Case {
    std::string bytes;
    std::string expected;  // part of the error text
  };
  std::string r12 = "AC1009";
  r12.append(0x40, '\0');
  // The cases run from no bytes at all, through other formats and unsupported version texts, to a
  // supported version with nothing behind it. The zero bytes are appended as counted strings
  // because a plain literal would end at its first NUL.
  const std::vector<Case> cases = {
      {"", "the file is empty"},
      {read_file(kFixtures / "acadsharp-small" / "xdata.dxf"), "DXF"},
      {r12, "AC1009"},
      {std::string("AC2.10") + std::string(40, '\0'), "AC2.10"},
      {"PK\x03\x04 not a drawing at all", "not a DWG"},
      {"AC1015", "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const Outcome outcome = read_dwg_bytes(c.bytes);
    EXPECT_TRUE(outcome.report.is_null());
    EXPECT_NE(outcome.error.find(c.expected), std::string::npos) << outcome.error;
  }
}

}  // namespace
