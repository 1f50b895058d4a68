#include "drawscan/dwg_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dwg_bits.hpp"
#include "dwg_container.hpp"
#include "entity_types.hpp"
#include "latching_stream.hpp"
#include "orv/text.hpp"
#include "text_decoder.hpp"

namespace drawscan {

namespace {

using detail::BitReader;
using detail::DwgContainer;
using detail::DwgInput;
using detail::DwgVersion;

constexpr std::uint32_t kTypeText = 1;
constexpr std::uint32_t kTypeInsert = 7;
constexpr std::uint32_t kTypeMInsert = 8;
constexpr std::uint32_t kTypeLine = 19;
constexpr std::uint32_t kTypeMText = 44;
constexpr std::uint32_t kTypeBlockHeader = 49;
constexpr std::uint32_t kTypeLayer = 51;
constexpr std::uint32_t kFirstClassType = 500;

// What the fixed object types are: their DXF entity name, or empty for a non-entity.
std::string_view fixed_entity_name(std::uint32_t type) {
  static constexpr std::array<std::string_view, 48> kNames = {
      "",         "TEXT",      "ATTRIB",    "ATTDEF",    "BLOCK",    "ENDBLK",    "SEQEND",  "INSERT",
      "INSERT",   "",          "VERTEX",    "VERTEX",    "VERTEX",   "VERTEX",    "VERTEX",  "POLYLINE",
      "POLYLINE", "ARC",       "CIRCLE",    "LINE",      "DIMENSION", "DIMENSION", "DIMENSION", "DIMENSION",
      "DIMENSION", "DIMENSION", "DIMENSION", "POINT",    "3DFACE",   "POLYLINE",  "POLYLINE", "SOLID",
      "TRACE",    "SHAPE",     "VIEWPORT",  "ELLIPSE",   "SPLINE",   "REGION",    "3DSOLID", "BODY",
      "RAY",      "XLINE",     "",          "OLEFRAME",  "MTEXT",    "LEADER",    "TOLERANCE", "MLINE",
  };
  if (type < kNames.size()) return kNames[type];
  switch (type) {
    case 74: return "OLE2FRAME";
    case 77: return "LWPOLYLINE";
    case 78: return "HATCH";
    case 498: return "ACAD_PROXY_ENTITY";
    default: return "";
  }
}

// Entities that belong to another one (a polyline's vertices, an insert's attributes, the end
// markers) or frame a block; the document's entity list does not hold them apart.
bool is_sub_entity(std::string_view name) {
  return name == "VERTEX" || name == "SEQEND" || name == "ATTRIB" || name == "BLOCK" || name == "ENDBLK";
}

EntityKind kind_of_fixed_type(std::uint32_t type, std::string_view name) {
  switch (type) {
    case 15: return EntityKind::Polyline2D;
    case 16: return EntityKind::Polyline3D;
    case 29: return EntityKind::PolyfaceMesh;
    case 30: return EntityKind::PolygonMesh;
    default: return detail::kind_of_dxf_type(name);
  }
}

struct ClassInfo {
  std::string dxf_name;
  bool entity = false;
};

// Where a block's entity chain goes on: the next entity and the block's last one (0: done).
struct Chain {
  std::uint64_t next = 0;
  std::uint64_t last = 0;
};

struct MapEntry {
  std::uint64_t handle = 0;
  std::uint64_t offset = 0;
};

std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// One object as the file stores it, with the three streams of its bits.
struct ObjectView {
  std::uint64_t handle = 0;
  std::uint64_t position = 0;  // byte offset in the file or the objects section, for messages
  std::uint32_t type = 0;
  bool entity = false;
  std::string_view entity_name;  // DXF name of an entity's type
  // Common entity data.
  unsigned entmode = 0;
  std::uint32_t reactors = 0;
  bool xdic_missing = false;
  bool nolinks = true;
  bool bylayer_ltype = true;
  unsigned color_flags = 0;
  unsigned ltype_flags = 0;
  unsigned plotstyle_flags = 0;
  unsigned material_flags = 0;
  unsigned shadow_flags = 0;
  unsigned visual_styles = 0;
  std::uint64_t next_entity = 0;  // R13 to R2000: the next entity of the block's chain
  BitReader data;
  BitReader handles;
  BitReader strings;
  bool has_strings = false;
};

// UTF-16LE bytes -> UTF-8, unpaired surrogates as U+FFFD.
void utf16_to_utf8(std::string_view bytes, std::string& out) {
  out.clear();
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = unit_at(i);
    if (cp == 0) break;  // texts may carry their terminating zero
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 && unit_at(i + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    orv::text::append_utf8(out, cp);
  }
}

class DwgDocument final : public detail::LatchingEntityStream {
 public:
  DwgDocument(std::unique_ptr<DwgInput> input, DwgContainer container)
      : input_(std::move(input)), container_(std::move(container)), version_(container_.version) {
    if (version_ >= DwgVersion::R2007) {
      decoder_.configure("AC1021", "");
    } else {
      decoder_.configure(container_.acadver, detail::dwg_codepage_name(container_.codepage));
    }
  }

  orv::Result<void> prepare() {
    auto classes = read_classes();
    if (!classes) return classes;
    auto map = read_object_map();
    if (!map) return map;
    auto blocks = read_block_table();
    if (!blocks) return blocks;
    if (container_.objects_in_file) {
      // The chains reach only the entities of the two spaces; every other object is still
      // checked here (its CRC and header), so that damage anywhere is reported, not skipped.
      for (const MapEntry& entry : map_) {
        ObjectView object;
        auto checked = load_object(entry, record_buffer_, object, /*entity_common=*/false);
        if (!checked) return checked;
      }
    }
    // Only the objects stay needed; the other sections' bytes can go.
    std::vector<std::uint8_t>().swap(container_.classes);
    std::vector<std::uint8_t>().swap(container_.handles);
    return {};
  }

 private:
  // Model-space entities, then the paper-space ones, as a DXF export lists them: in the order
  // their blocks own them (R2004 on) or link them up (before); in handle order for a drawing
  // without a block table.
  orv::Result<bool> advance(Entity& out) override {
    if (owned_order_) {
      while (next_index_ < order_.size()) {
        const std::uint64_t handle = order_[next_index_++];
        const MapEntry* entry = find(handle);
        if (entry == nullptr) {
          return orv::fail("a block lists entity " + hex(handle) + ", which the object map does not hold");
        }
        ObjectView object;
        auto loaded = load_object(*entry, entity_buffer_, object, /*entity_common=*/true);
        if (!loaded) return orv::fail(loaded.error());
        if (!object.entity) return orv::fail(where(object) + ": a block lists it as an entity, but it is none");
        if (is_sub_entity(object.entity_name)) continue;
        auto layer = read_entity_handles(object);
        if (!layer) return orv::fail(layer.error());
        auto built = build_entity(object, *layer, out);
        if (!built) return orv::fail(built.error());
        return true;
      }
      return false;
    }
    if (chain_order_) {
      while (chain_index_ < chains_.size()) {
        Chain& chain = chains_[chain_index_];
        if (chain.next == 0) {
          ++chain_index_;
          continue;
        }
        // A chain visits each entity once; more steps than objects means it loops.
        if (++chain_steps_ > map_.size()) return orv::fail("the entity chain of a block runs in a circle");
        const std::uint64_t handle = chain.next;
        const MapEntry* entry = find(handle);
        if (entry == nullptr) {
          return orv::fail("a block's entity chain reaches handle " + hex(handle) + ", which the object map does not hold");
        }
        ObjectView object;
        auto loaded = load_object(*entry, entity_buffer_, object, /*entity_common=*/true);
        if (!loaded) return orv::fail(loaded.error());
        if (!object.entity) return orv::fail(where(object) + ": a block's entity chain reaches it, but it is no entity");
        auto layer = read_entity_handles(object);
        if (!layer) return orv::fail(layer.error());
        chain.next = handle == chain.last ? 0 : object.next_entity;
        if (is_sub_entity(object.entity_name)) continue;
        auto built = build_entity(object, *layer, out);
        if (!built) return orv::fail(built.error());
        return true;
      }
      return false;
    }
    while (next_index_ < map_.size()) {
      const MapEntry entry = map_[next_index_++];
      auto emitted = visit(entry, out, /*model_pass=*/true);
      if (!emitted) return orv::fail(emitted.error());
      if (*emitted) return true;
    }
    while (next_paper_ < paper_.size()) {
      const MapEntry entry = paper_[next_paper_++];
      auto emitted = visit(entry, out, /*model_pass=*/false);
      if (!emitted) return orv::fail(emitted.error());
      if (*emitted) return true;
    }
    return false;
  }

  orv::Result<bool> visit(const MapEntry& entry, Entity& out, bool model_pass) {
    ObjectView object;
    auto loaded = load_object(entry, entity_buffer_, object, /*entity_common=*/true);
    if (!loaded) return orv::fail(loaded.error());
    if (!object.entity || (object.entmode != 1 && object.entmode != 2) || is_sub_entity(object.entity_name)) {
      return false;
    }
    if (model_pass && object.entmode == 1) {
      paper_.push_back(entry);
      return false;
    }
    auto layer = read_entity_handles(object);
    if (!layer) return orv::fail(layer.error());
    auto built = build_entity(object, *layer, out);
    if (!built) return orv::fail(built.error());
    return true;
  }

  std::string where(const ObjectView& object) const {
    return "object " + hex(object.handle) + " at byte " + std::to_string(object.position);
  }

  // --- Sections ------------------------------------------------------------------------------

  orv::Result<void> read_classes() {
    const std::vector<std::uint8_t>& bytes = container_.classes;
    if (bytes.size() < 20) return orv::fail("the class section is too small");
    std::size_t header = 20;
    const std::uint32_t size = detail::le32(bytes.data() + 16);
    std::uint32_t bitsize = 0;
    if (version_ >= DwgVersion::R2004) {
      if (version_ >= DwgVersion::R2010) header += 4;  // the size's high half
      if (version_ >= DwgVersion::R2007) {
        if (bytes.size() < header + 4) return orv::fail("the class section is too small");
        bitsize = detail::le32(bytes.data() + header);
        header += 4;
      }
    }
    // The size counts from the end of the size fields.
    const std::size_t base = version_ >= DwgVersion::R2010 ? 24 : 20;
    if (bytes.size() < base || size > bytes.size() - base) {
      return orv::fail("the class section's size runs past its end");
    }
    const std::size_t end_bit = (base + std::size_t{size}) * 8;
    BitReader data(bytes.data(), header * 8, end_bit);
    BitReader strings;
    bool separate_strings = false;
    if (version_ >= DwgVersion::R2007) {
      // The strings sit in their own stream at the end of the class data.
      if (bitsize == 0) return orv::fail("the class section is inconsistent");
      const std::size_t flag_bit = base * 8 + bitsize - 1;
      auto located = locate_strings(bytes.data(), std::min(end_bit, flag_bit + 1), flag_bit, strings);
      if (!located) return orv::fail("the class section: " + located.error());
      separate_strings = *located;
    }
    std::uint32_t count = 0;
    if (version_ >= DwgVersion::R2004) {
      const std::uint16_t max_number = data.bs();
      data.rc();
      data.rc();
      data.b();
      if (max_number < kFirstClassType - 1) return orv::fail("the class section is inconsistent");
      count = max_number - (kFirstClassType - 1);
    }
    std::string app;
    std::string cpp;
    std::string dxf;
    for (std::uint32_t i = 0; version_ >= DwgVersion::R2004 ? i < count : data.remaining() >= 8 * 8; ++i) {
      const std::uint16_t number = data.bs();
      data.bs();  // proxy flags
      BitReader& text_source = separate_strings ? strings : data;
      read_text(text_source, app);
      read_text(text_source, cpp);
      read_text(text_source, dxf);
      data.b();  // was a zombie
      const std::uint16_t item_class = data.bs();
      if (version_ >= DwgVersion::R2004) {
        data.bl();
        data.bl();
        data.bl();
        data.bl();
        data.bl();
      }
      if (data.overrun() || strings.overrun()) return orv::fail("the class section is cut short");
      if (number < kFirstClassType || number >= kFirstClassType + 4096) {
        return orv::fail("the class section holds class number " + std::to_string(number));
      }
      const std::size_t index = number - kFirstClassType;
      if (classes_.size() <= index) classes_.resize(index + 1);
      std::string name;
      decode_text(dxf, name);
      classes_[index] = ClassInfo{std::move(name), item_class == 0x1F2};
    }
    return {};
  }

  // Finds the string stream that ends just before `flag_bit` + 1 of the bits ending at
  // `end_bit`; false when the data has none.
  static orv::Result<bool> locate_strings(const std::uint8_t* bytes, std::size_t end_bit, std::size_t flag_bit,
                                          BitReader& strings) {
    if (flag_bit >= end_bit) return orv::fail("its string stream lies outside it");
    BitReader probe(bytes, 0, end_bit);
    probe.seek(flag_bit);
    if (probe.b() == 0) return false;
    if (flag_bit < 16) return orv::fail("its string stream lies outside it");
    std::size_t pos = flag_bit - 16;
    probe.seek(pos);
    std::size_t size = probe.rs();
    if (size & 0x8000) {
      if (pos < 16) return orv::fail("its string stream lies outside it");
      pos -= 16;
      probe.seek(pos);
      const std::size_t high = probe.rs();
      size = (size & 0x7FFF) | (high << 15);
    }
    if (size > pos) return orv::fail("its string stream lies outside it");
    strings = BitReader(bytes, pos - size, pos);
    return true;
  }

  orv::Result<void> read_object_map() {
    const std::vector<std::uint8_t>& bytes = container_.handles;
    std::size_t pos = 0;
    for (;;) {
      if (pos + 2 > bytes.size()) return orv::fail("the object map is cut short at its byte " + std::to_string(pos));
      const std::size_t section_size = (std::size_t{bytes[pos]} << 8) | bytes[pos + 1];
      if (section_size <= 2) break;
      if (pos + section_size + 2 > bytes.size()) {
        return orv::fail("the object map is cut short at its byte " + std::to_string(pos));
      }
      const std::uint16_t stored = static_cast<std::uint16_t>((bytes[pos + section_size] << 8) | bytes[pos + section_size + 1]);
      if (detail::dwg_crc16(0xC0C1, bytes.data() + pos, section_size) != stored) {
        return orv::fail("the object map's CRC does not match at its byte " + std::to_string(pos));
      }
      BitReader reader(bytes.data(), (pos + 2) * 8, (pos + section_size) * 8);
      std::uint64_t handle = 0;
      std::int64_t offset = 0;
      constexpr std::int64_t kMaxOffset = std::int64_t{1} << 40;
      while (reader.remaining() > 0) {
        handle += reader.umc();
        const std::int64_t step = reader.mc();
        if (reader.overrun()) return orv::fail("the object map is cut short at its byte " + std::to_string(pos));
        if (step > kMaxOffset || step < -kMaxOffset) {
          return orv::fail("the object map places an object outside the file at its byte " + std::to_string(pos));
        }
        offset += step;
        if (offset < 0 || offset > kMaxOffset) {
          return orv::fail("the object map places an object outside the file at its byte " + std::to_string(pos));
        }
        map_.push_back(MapEntry{handle, static_cast<std::uint64_t>(offset)});
      }
      pos += section_size + 2;
    }
    std::stable_sort(map_.begin(), map_.end(), [](const MapEntry& a, const MapEntry& b) { return a.handle < b.handle; });
    return {};
  }

  // The block table's records in their order (the first control object of type BLOCK_CONTROL
  // lists them); a drawing without one keeps its anonymous block names unnumbered.
  orv::Result<void> read_block_table() {
    constexpr std::uint32_t kTypeBlockControl = 48;
    for (const MapEntry& entry : map_) {
      ObjectView control;
      auto loaded = load_object(entry, record_buffer_, control, /*entity_common=*/false);
      if (!loaded) return loaded;
      if (control.type != kTypeBlockControl) continue;
      const std::uint32_t count = control.data.bl();
      BitReader& h = control.handles;
      h.h();  // owner
      if (control.reactors > h.remaining() / 8) return orv::fail(where(control) + ": it lists more reactors than it holds");
      for (std::uint32_t i = 0; i < control.reactors; ++i) h.h();
      if (version_ < DwgVersion::R2004 || !control.xdic_missing) h.h();
      if (control.data.overrun() || count > h.remaining() / 8) {
        return orv::fail(where(control) + ": the block table lists more records than it holds");
      }
      for (std::uint32_t i = 0; i < count; ++i) block_places_.emplace(h.handle(control.handle), i);
      const std::uint64_t model_space = h.handle(control.handle);
      const std::uint64_t paper_space = h.handle(control.handle);
      if (h.overrun()) return orv::fail(where(control) + ": the block table runs past its end");
      // From R2004 on a block lists the entities it owns, in the order a DXF export writes
      // them; before, it names the first and last of a chain its entities link up.
      if (version_ <= DwgVersion::R2000) {
        auto model = entity_chain(model_space, control);
        if (!model) return orv::fail(model.error());
        auto paper = entity_chain(paper_space, control);
        if (!paper) return orv::fail(paper.error());
        chains_ = {*model, *paper};
        chain_order_ = true;
      } else {
        auto model = owned_entities(model_space, control);
        if (!model) return orv::fail(model.error());
        auto paper = owned_entities(paper_space, control);
        if (!paper) return orv::fail(paper.error());
        order_ = std::move(*model);
        order_.insert(order_.end(), paper->begin(), paper->end());
        owned_order_ = true;
      }
      return {};
    }
    return {};
  }

  // Loads the block record `handle` that `from` refers to, refusing any other kind of object.
  orv::Result<void> load_block_record(std::uint64_t handle, const ObjectView& from, ObjectView& block) {
    const MapEntry* entry = find(handle);
    if (entry == nullptr) {
      return orv::fail(where(from) + ": it refers to handle " + hex(handle) + ", which the object map does not hold");
    }
    auto loaded = load_object(*entry, record_buffer_, block, /*entity_common=*/false);
    if (!loaded) return orv::fail(loaded.error());
    if (block.type != kTypeBlockHeader) {
      return orv::fail(where(from) + ": it refers to object " + hex(handle) + " of type " + std::to_string(block.type) +
                       " where a block belongs");
    }
    return {};
  }

  // The first and last entity of a block record's chain (R13 to R2000); none for an xref.
  orv::Result<Chain> entity_chain(std::uint64_t handle, const ObjectView& from) {
    ObjectView block;
    auto loaded = load_block_record(handle, from, block);
    if (!loaded) return orv::fail(loaded.error());
    BitReader& r = block.data;
    std::string ignored;
    read_text(r, ignored);  // the name
    r.b();                  // 64-flag
    r.bs();                 // xref index
    r.b();                  // xref dependent
    r.b();                  // anonymous
    r.b();                  // has attributes
    const bool xref = r.b() != 0;
    const bool overlaid = r.b() != 0;
    if (r.overrun()) return orv::fail(where(block) + ": its flags run past its end");
    if (xref || overlaid) return Chain{};
    BitReader& h = block.handles;
    h.h();  // owner
    if (block.reactors > h.remaining() / 8) return orv::fail(where(block) + ": it lists more reactors than it holds");
    for (std::uint32_t i = 0; i < block.reactors; ++i) h.h();
    h.h();  // extension dictionary
    h.h();  // null
    h.h();  // the BLOCK entity
    Chain chain;
    chain.next = h.handle(block.handle);
    chain.last = h.handle(block.handle);
    if (h.overrun()) return orv::fail(where(block) + ": its entity chain runs past its end");
    if (chain.next == 0 || chain.last == 0) return Chain{};
    return chain;
  }

  // The entity handles a block record (R2004 on) lists as its own.
  orv::Result<std::vector<std::uint64_t>> owned_entities(std::uint64_t handle, const ObjectView& from) {
    ObjectView block;
    auto loaded = load_block_record(handle, from, block);
    if (!loaded) return orv::fail(loaded.error());
    BitReader& r = block.data;
    std::string ignored;
    if (!block.has_strings) read_text(r, ignored);  // the name
    r.b();  // 64-flag
    if (version_ < DwgVersion::R2007) r.bs();  // xref index (gone from R2007 on)
    r.b();  // xref dependent
    r.b();  // anonymous
    r.b();  // has attributes
    r.b();  // is an xref
    r.b();  // xref overlaid
    r.b();  // loaded
    const std::uint32_t count = r.bl();
    BitReader& h = block.handles;
    h.h();  // owner
    if (block.reactors > h.remaining() / 8) return orv::fail(where(block) + ": it lists more reactors than it holds");
    for (std::uint32_t i = 0; i < block.reactors; ++i) h.h();
    if (!block.xdic_missing) h.h();
    h.h();  // null
    h.h();  // the BLOCK entity
    if (r.overrun() || count > h.remaining() / 8) return orv::fail(where(block) + ": it lists more entities than it holds");
    std::vector<std::uint64_t> owned;
    owned.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) owned.push_back(h.handle(block.handle));
    if (h.overrun()) return orv::fail(where(block) + ": its entity list runs past its end");
    return owned;
  }

  // --- Objects -------------------------------------------------------------------------------

  const MapEntry* find(std::uint64_t handle) const {
    const auto found = std::lower_bound(map_.begin(), map_.end(), handle,
                                        [](const MapEntry& e, std::uint64_t h) { return e.handle < h; });
    if (found == map_.end() || found->handle != handle) return nullptr;
    return &*found;
  }

  // A window onto the file: objects are mostly read in file order, so one read serves many.
  struct FileWindow {
    static constexpr std::size_t kSize = std::size_t{256} << 10;
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;
  };

  // Points `bytes` at the object's size prefix and everything after it (data and CRC).
  orv::Result<void> object_bytes(const MapEntry& entry, FileWindow& window, const std::uint8_t*& bytes,
                                 std::size_t& available) {
    auto at = [&] { return "object " + hex(entry.handle) + " at byte " + std::to_string(entry.offset); };
    if (!container_.objects_in_file) {
      if (entry.offset >= container_.objects.size()) return orv::fail(at() + " lies outside the objects section");
      bytes = container_.objects.data() + entry.offset;
      available = container_.objects.size() - entry.offset;
      return {};
    }
    if (entry.offset >= input_->size()) return orv::fail(at() + " lies outside the file");
    // The size prefix (at most 4 bytes in a file of these versions), then the whole object.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool inside = entry.offset >= window.start && entry.offset - window.start < window.bytes.size();
      if (inside) {
        const std::size_t from = static_cast<std::size_t>(entry.offset - window.start);
        const std::size_t held = window.bytes.size() - from;
        BitReader ms(window.bytes.data() + from, 0, std::min<std::size_t>(held, 4) * 8);
        const std::uint64_t size = ms.ms();
        const std::uint64_t total = ms.position() / 8 + size + 2;
        if (!ms.overrun() && total <= held) {
          bytes = window.bytes.data() + from;
          available = held;
          return {};
        }
        if (!ms.overrun() && total > input_->size() - entry.offset) return orv::fail(at() + " runs past the end of the file");
        if (ms.overrun() && held >= 4) return orv::fail(at() + " is cut short");
        if (attempt == 1) {
          if (total > input_->size() - entry.offset) return orv::fail(at() + " runs past the end of the file");
          // Larger than the window: read it whole.
          window.bytes.resize(static_cast<std::size_t>(total));
          if (!input_->read(entry.offset, window.bytes.data(), window.bytes.size())) return orv::fail(at() + " cannot be read");
          window.start = entry.offset;
          continue;
        }
      }
      const std::uint64_t count = std::min<std::uint64_t>(FileWindow::kSize, input_->size() - entry.offset);
      window.bytes.resize(static_cast<std::size_t>(count));
      if (!input_->read(entry.offset, window.bytes.data(), window.bytes.size())) return orv::fail(at() + " cannot be read");
      window.start = entry.offset;
    }
    const std::size_t from = static_cast<std::size_t>(entry.offset - window.start);
    if (entry.offset < window.start || from >= window.bytes.size()) return orv::fail(at() + " cannot be read");
    bytes = window.bytes.data() + from;
    available = window.bytes.size() - from;
    return {};
  }

  // The object's bits stay valid until the next load into the same `buffer`.
  orv::Result<void> load_object(const MapEntry& entry, FileWindow& buffer, ObjectView& object,
                                bool entity_common) {
    const std::uint8_t* bytes = nullptr;
    std::size_t available = 0;
    auto got = object_bytes(entry, buffer, bytes, available);
    if (!got) return got;
    object.handle = entry.handle;
    object.position = entry.offset;

    BitReader prefix(bytes, 0, std::min<std::size_t>(available, 16) * 8);
    const std::uint64_t size = prefix.ms();
    std::uint64_t handle_bits = 0;
    if (version_ >= DwgVersion::R2010) handle_bits = prefix.umc();
    if (prefix.overrun()) return orv::fail(where(object) + ": the size is cut short");
    const std::size_t start = prefix.position() / 8;
    if (size + 2 > available - start) return orv::fail(where(object) + ": it runs past the end of its section");
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[start + size] | (bytes[start + size + 1] << 8));
    if (detail::dwg_crc16(0xC0C1, bytes, start + size) != stored) {
      return orv::fail(where(object) + ": the CRC does not match");
    }
    const std::uint8_t* data = bytes + start;
    const std::size_t data_bits = static_cast<std::size_t>(size) * 8;
    BitReader& r = object.data;
    r = BitReader(data, 0, data_bits);

    // Type.
    if (version_ >= DwgVersion::R2010) {
      switch (r.bb()) {
        case 0: object.type = r.rc(); break;
        case 1: object.type = r.rc() + 0x1F0u; break;
        default: object.type = r.rs(); break;
      }
    } else {
      object.type = r.bs();
    }
    std::size_t handle_start = 0;
    if (version_ >= DwgVersion::R2000 && version_ <= DwgVersion::R2007) handle_start = r.rl();
    if (version_ >= DwgVersion::R2010) {
      if (handle_bits > data_bits) return orv::fail(where(object) + ": its handle stream is larger than the object");
      handle_start = data_bits - static_cast<std::size_t>(handle_bits);
    }
    const std::uint64_t own = r.h().value;
    if (own != entry.handle) {
      return orv::fail(where(object) + ": it carries handle " + hex(own) + ", not the one the object map gives");
    }
    // Extended data: size, application handle, bytes; until a zero size.
    for (;;) {
      const std::uint16_t eed_size = r.bs();
      if (eed_size == 0 || r.overrun()) break;
      r.h();
      r.skip(std::size_t{eed_size} * 8);
    }
    if (r.overrun()) return orv::fail(where(object) + ": its extended data runs past its end");

    if (object.type >= kFirstClassType) {
      const std::size_t index = object.type - kFirstClassType;
      if (object.type == 498 || object.type == 499) {
        object.entity = object.type == 498;
        object.entity_name = object.entity ? "ACAD_PROXY_ENTITY" : "";
      } else if (index < classes_.size() && !classes_[index].dxf_name.empty()) {
        object.entity = classes_[index].entity;
        object.entity_name = classes_[index].dxf_name;
      } else {
        return orv::fail(where(object) + ": its type " + std::to_string(object.type) + " has no class");
      }
    } else {
      object.entity_name = fixed_entity_name(object.type);
      object.entity = !object.entity_name.empty();
    }

    if (object.entity) {
      if (r.b()) {  // graphic image
        const std::uint64_t image = version_ >= DwgVersion::R2010 ? r.bll() : r.rl();
        if (image > r.remaining() / 8) return orv::fail(where(object) + ": its graphic image runs past its end");
        r.skip(static_cast<std::size_t>(image) * 8);
      }
      if (version_ <= DwgVersion::R14) handle_start = r.rl();
    } else if (version_ <= DwgVersion::R14) {
      handle_start = r.rl();
    }
    if (r.overrun() || handle_start > data_bits) {
      return orv::fail(where(object) + ": its handle stream lies outside it");
    }
    object.handles = BitReader(data, handle_start, data_bits);
    // From R2007 on the texts sit in a stream of their own, just before the handles.
    if (version_ >= DwgVersion::R2007 && handle_start > 0) {
      auto located = locate_strings(data, handle_start, handle_start - 1, object.strings);
      if (!located) return orv::fail(where(object) + ": " + located.error());
      object.has_strings = *located;
    }
    r = BitReader(data, r.position(), handle_start);

    if (object.entity && entity_common) {
      object.entmode = r.bb();
      object.reactors = r.bl();
      if (version_ <= DwgVersion::R14) object.bylayer_ltype = r.b() != 0;
      if (version_ >= DwgVersion::R2004) object.xdic_missing = r.b() != 0;
      if (version_ <= DwgVersion::R2000) object.nolinks = r.b() != 0;
      if (version_ >= DwgVersion::R2013) r.b();  // binary data follows
      if (version_ >= DwgVersion::R2004) {
        const std::uint16_t raw = r.bs();
        const unsigned flags = raw >> 8;
        object.color_flags = flags;
        std::string ignored;
        if (flags & 0x20) r.bl();  // transparency
        if (!(flags & 0x40) && (flags & 0x80)) r.bl();  // true colour
        if ((flags & 0x41) == 0x41) read_text(object.has_strings ? object.strings : r, ignored);
        if ((flags & 0x42) == 0x42) read_text(object.has_strings ? object.strings : r, ignored);
      } else {
        r.bs();
      }
      r.bd();  // linetype scale
      if (version_ >= DwgVersion::R2000) {
        object.ltype_flags = r.bb();
        object.plotstyle_flags = r.bb();
      }
      if (version_ >= DwgVersion::R2007) {
        object.material_flags = r.bb();
        object.shadow_flags = r.rc();
      }
      if (version_ >= DwgVersion::R2010) object.visual_styles = r.b() + r.b() + r.b();
      r.bs();  // invisibility
      if (version_ >= DwgVersion::R2000) r.rc();  // line weight
      if (r.overrun()) return orv::fail(where(object) + ": its common entity data runs past its end");
    } else if (!object.entity) {
      object.reactors = r.bl();
      if (version_ >= DwgVersion::R2004) object.xdic_missing = r.b() != 0;
      if (version_ >= DwgVersion::R2013) r.b();
      if (r.overrun()) return orv::fail(where(object) + ": its common data runs past its end");
    }
    return {};
  }

  void read_text(BitReader& reader, std::string& raw) {
    if (version_ >= DwgVersion::R2007) {
      reader.text16(raw);
    } else {
      reader.text8(raw);
    }
  }

  void decode_text(const std::string& raw, std::string& out) {
    if (version_ >= DwgVersion::R2007) {
      utf16_to_utf8(raw, utf8_scratch_);
      decoder_.decode(utf8_scratch_, out);
    } else {
      decoder_.decode(raw, out);
    }
    to_caret_form(out);
  }

  // Control characters as a DXF export writes them ("^J" for a line feed, "^ " for a caret),
  // so that a text reads the same from a drawing and from its DXF copy.
  static void to_caret_form(std::string& text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
      return c == '^' || (static_cast<unsigned char>(c) < 0x20);
    });
    if (plain) return;
    std::string result;
    result.reserve(text.size() + 8);
    for (const char c : text) {
      if (c == '^') {
        result.append("^ ");
      } else if (static_cast<unsigned char>(c) < 0x20) {
        result.push_back('^');
        result.push_back(static_cast<char>(c + 0x40));
      } else {
        result.push_back(c);
      }
    }
    text = std::move(result);
  }

  // Reads the common entity handles up to the layer; leaves the handle stream after them.
  orv::Result<std::uint64_t> read_entity_handles(ObjectView& object) {
    BitReader& h = object.handles;
    if (version_ >= DwgVersion::R2004 && (object.color_flags & 0x40)) h.h();
    if (object.entmode == 0) h.h();
    if (object.reactors > h.remaining() / 8) return orv::fail(where(object) + ": it lists more reactors than it holds");
    for (std::uint32_t i = 0; i < object.reactors; ++i) h.h();
    if (!(version_ >= DwgVersion::R2004 && object.xdic_missing)) h.h();
    std::uint64_t layer = 0;
    if (version_ <= DwgVersion::R14) {
      layer = h.handle(object.handle);
      if (!object.bylayer_ltype) h.h();
    }
    if (version_ <= DwgVersion::R2000) {
      if (object.nolinks) {
        object.next_entity = object.handle + 1;  // "no links": the neighbours by handle
      } else {
        h.h();  // previous
        object.next_entity = h.handle(object.handle);
      }
    }
    if (version_ >= DwgVersion::R2000) {
      layer = h.handle(object.handle);
      if (object.ltype_flags == 3) h.h();
    }
    if (version_ >= DwgVersion::R2007) {
      if (object.material_flags == 3) h.h();
      if (object.shadow_flags == 3) h.h();
    }
    if (version_ >= DwgVersion::R2000 && object.plotstyle_flags == 3) h.h();
    for (unsigned i = 0; i < object.visual_styles; ++i) h.h();
    if (h.overrun()) return orv::fail(where(object) + ": its handles run past its end");
    return layer;
  }

  // The name of the table record (layer, block) `handle` refers to; cached.
  orv::Result<const std::string*> record_name(std::uint64_t handle, std::uint32_t expected_type,
                                              std::unordered_map<std::uint64_t, std::string>& cache,
                                              const ObjectView& from) {
    if (const auto found = cache.find(handle); found != cache.end()) return &found->second;
    const MapEntry* entry = find(handle);
    if (entry == nullptr) {
      return orv::fail(where(from) + ": it refers to handle " + hex(handle) + ", which the object map does not hold");
    }
    ObjectView record;
    auto loaded = load_object(*entry, record_buffer_, record, /*entity_common=*/false);
    if (!loaded) return orv::fail(loaded.error());
    if (record.type != expected_type) {
      return orv::fail(where(from) + ": it refers to object " + hex(handle) + " of type " + std::to_string(record.type) +
                       " where a " + (expected_type == kTypeLayer ? "layer" : "block") + " belongs");
    }
    std::string raw;
    read_text(record.has_strings ? record.strings : record.data, raw);
    if (record.data.overrun() || record.strings.overrun()) return orv::fail(where(record) + ": its name runs past its end");
    std::string name;
    decode_text(raw, name);
    return &cache.emplace(handle, std::move(name)).first->second;
  }

  // Fills `out` from an entity whose common handles have been read (giving `layer`).
  orv::Result<void> build_entity(ObjectView& object, std::uint64_t layer, Entity& out) {
    out.reset();
    out.kind = object.type >= kFirstClassType ? detail::kind_of_dxf_type(object.entity_name)
                                              : kind_of_fixed_type(object.type, object.entity_name);
    auto layer_name = record_name(layer, kTypeLayer, layers_, object);
    if (!layer_name) return orv::fail(layer_name.error());
    out.layer = **layer_name;

    BitReader& r = object.data;
    switch (object.type) {
      case kTypeLine:
        if (version_ <= DwgVersion::R14) {
          out.start = Point3{r.bd(), r.bd(), r.bd()};
          out.end = Point3{r.bd(), r.bd(), r.bd()};
        } else {
          const bool flat = r.b() != 0;
          out.start.x = r.rd();
          out.end.x = r.dd(out.start.x);
          out.start.y = r.rd();
          out.end.y = r.dd(out.start.y);
          if (!flat) {
            out.start.z = r.rd();
            out.end.z = r.dd(out.start.z);
          }
        }
        if (r.overrun()) return orv::fail(where(object) + ": the line runs past its end");
        break;
      case kTypeText: {
        std::string raw;
        if (version_ >= DwgVersion::R2007) {
          read_text(object.strings, raw);
        } else {
          if (version_ <= DwgVersion::R14) {
            r.bd();
            r.rd();
            r.rd();
            r.rd();
            r.rd();
            r.skip_3bd();
            for (int i = 0; i < 5; ++i) r.bd();
          } else {
            const unsigned flags = r.rc();
            if (!(flags & 0x01)) r.rd();
            const double x = r.rd();
            const double y = r.rd();
            if (!(flags & 0x02)) {
              r.dd(x);
              r.dd(y);
            }
            r.skip_be();
            r.skip_bt();
            if (!(flags & 0x04)) r.rd();
            if (!(flags & 0x08)) r.rd();
            r.rd();
            if (!(flags & 0x10)) r.rd();
          }
          read_text(r, raw);
        }
        if (r.overrun() || object.strings.overrun()) return orv::fail(where(object) + ": the text runs past its end");
        decode_text(raw, out.text);
        break;
      }
      case kTypeMText: {
        std::string raw;
        if (version_ >= DwgVersion::R2007) {
          read_text(object.strings, raw);
        } else {
          r.skip_3bd();
          r.skip_3bd();
          r.skip_3bd();
          r.bd();
          r.bd();
          r.bs();
          r.bs();
          r.bd();
          r.bd();
          read_text(r, raw);
        }
        if (r.overrun() || object.strings.overrun()) return orv::fail(where(object) + ": the text runs past its end");
        decode_text(raw, out.text);
        break;
      }
      case kTypeInsert:
      case kTypeMInsert: {
        const std::uint64_t block = object.handles.handle(object.handle);
        if (object.handles.overrun()) return orv::fail(where(object) + ": its block reference runs past its end");
        auto name = record_name(block, kTypeBlockHeader, blocks_, object);
        if (!name) return orv::fail(name.error());
        out.block_name = **name;
        // Anonymous blocks ("*U", "*D", ...) are stored without their number; a DXF export
        // numbers them by their place in the block table.
        if (out.block_name.size() == 2 && out.block_name[0] == '*') {
          if (const auto place = block_places_.find(block); place != block_places_.end()) {
            out.block_name += std::to_string(place->second);
          }
        }
        break;
      }
      default:
        break;
    }
    return {};
  }

  std::unique_ptr<DwgInput> input_;
  DwgContainer container_;
  DwgVersion version_;
  detail::TextDecoder decoder_;
  std::vector<ClassInfo> classes_;
  std::vector<MapEntry> map_;
  std::vector<MapEntry> paper_;
  bool chain_order_ = false;  // R13 to R2000: the entities along their blocks' chains
  std::vector<Chain> chains_;  // model space, then paper space
  std::size_t chain_index_ = 0;
  std::size_t chain_steps_ = 0;
  bool owned_order_ = false;          // R2004 on: the entities in their blocks' order
  std::vector<std::uint64_t> order_;  // model space, then paper space
  std::size_t next_index_ = 0;
  std::size_t next_paper_ = 0;
  std::unordered_map<std::uint64_t, std::string> layers_;
  std::unordered_map<std::uint64_t, std::string> blocks_;
  std::unordered_map<std::uint64_t, std::uint32_t> block_places_;  // block record -> place in the table
  FileWindow entity_buffer_;
  FileWindow record_buffer_;
  std::string utf8_scratch_;
};

orv::Result<std::unique_ptr<EntityStream>> open_document(std::unique_ptr<DwgInput> input) {
  auto container = detail::open_container(*input);
  if (!container) return orv::fail(container.error());
  auto document = std::make_unique<DwgDocument>(std::move(input), std::move(*container));
  auto prepared = document->prepare();
  if (!prepared) return orv::fail(prepared.error());
  return std::unique_ptr<EntityStream>(std::move(document));
}

}  // namespace

orv::Result<std::unique_ptr<EntityStream>> read_dwg(int fd) { return open_document(detail::file_input(fd)); }

orv::Result<std::unique_ptr<EntityStream>> read_dwg_memory(std::string_view bytes) {
  return open_document(detail::memory_input(bytes));
}

}  // namespace drawscan
