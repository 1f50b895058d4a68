/*
 * Turns DXF data, ASCII or binary, into a stream of entities, one for each successful advance().
 * The first bytes select a tag reader, then sections are walked in file order: HEADER supplies the
 * settings for text decoding, ENTITIES supplies the results, and other sections are skipped.
 * Reading runs one tag ahead, because an entity ends only where the next group code 0 appears.
 * That tag's value is kept in pending_type_ and is where the following step begins. HEADER has to
 * precede ENTITIES for its settings to reach the entity texts.
 */
#include "drawscan/dxf_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "byte_input.hpp"
#include "dxf_tags.hpp"
#include "entity_types.hpp"
#include "latching_stream.hpp"
#include "text_decoder.hpp"

namespace drawscan {

namespace {

using detail::ByteInput;
using detail::Tag;
using detail::TagReader;
using detail::TagValueKind;

// POLYLINE flags (group 70) -> kind.
EntityKind polyline_kind(std::int64_t flags) {
  // Bits are tested from the highest down and the first match wins: 80 (64 + 16) gives
  // PolyfaceMesh, 9 (8 + 1) gives Polyline3D, and 1 gives Polyline2D.
  if (flags & 64) return EntityKind::PolyfaceMesh;
  if (flags & 16) return EntityKind::PolygonMesh;
  if (flags & 8) return EntityKind::Polyline3D;
  return EntityKind::Polyline2D;
}

bool looks_like_dwg(std::string_view head) {
  // DWG files start with their version tag ("AC1015") followed by binary data.
  if (head.size() < 7 || head.substr(0, 4) != "AC10") return false;
  if (head[4] < '0' || head[4] > '9' || head[5] < '0' || head[5] > '9') return false;
  return head[6] != '\r' && head[6] != '\n';
}

class DxfStream final : public detail::LatchingEntityStream {
 public:
  explicit DxfStream(std::unique_ptr<ByteInput> input) : input_(std::move(input)) {}

 private:
  // Start leads to BetweenSections, which alternates with InEntities until the EOF marker leads to
  // Done.
  enum class State { Start, BetweenSections, InEntities, Done };

  // Returns true with out filled, false once the EOF marker was reached, or an error. The loop is
  // needed because a change of state alone yields no entity: an empty ENTITIES section passes
  // straight back to BetweenSections within one call.
  orv::Result<bool> advance(Entity& out) override {
    for (;;) {
      switch (state_) {
        case State::Start: {
          auto started = start();
          if (!started) return orv::fail(started.error());
          state_ = State::BetweenSections;
          break;
        }
        case State::BetweenSections: {
          auto found = find_entities_section();
          if (!found) return orv::fail(found.error());
          if (!*found) {
            state_ = State::Done;
            return false;
          }
          state_ = State::InEntities;
          break;
        }
        case State::InEntities: {
          // ENDSEC arrives under group code 0 just like an entity type, so it has to be caught
          // before read_entity() takes it for one. The search then resumes, so a further ENTITIES
          // section would be read too.
          if (pending_type_ == "ENDSEC") {
            state_ = State::BetweenSections;
            break;
          }
          auto read = read_entity(out);
          if (!read) return orv::fail(read.error());
          return true;
        }
        case State::Done:
          return false;
      }
    }
  }

  // Tells ASCII from binary (and from what is no DXF at all) and sets up the tag reader.
  orv::Result<void> start() {
    // The two bytes beyond the sentinel are what decides the width of binary group codes below.
    auto more = input_->ensure(detail::kBinarySentinel.size() + 2);
    if (!more) return orv::fail(more.error());
    std::string_view head = input_->available();
    if (head.empty()) return orv::fail("the file is empty");
    if (looks_like_dwg(head)) return orv::fail("the file is a DWG drawing, not DXF");
    if (head.starts_with(detail::kBinarySentinel)) {
      input_->consume(detail::kBinarySentinel.size());
      // consume() advances the input, not this local view, so the view is moved as well to make
      // head[0] the first byte after the sentinel.
      head.remove_prefix(detail::kBinarySentinel.size());
      // R12 writes one-byte group codes (255 escapes a two-byte one), later versions two-byte
      // codes. The first tag is normally (0, "SECTION"): one zero byte, then the text.
      const bool one_byte = head.size() >= 2 && ((head[0] == '\0' && head[1] != '\0') || head[0] == '\xFF');
      // After the sentinel, bytes 00 53 mean one-byte codes (code 0, then 'S'), while 00 00 means
      // two-byte codes. With fewer than two bytes left, two-byte is assumed.
      const bool two_byte = !one_byte;
      tags_ = std::make_unique<detail::BinaryTagReader>(*input_, two_byte);
      return {};
    }
    const std::string_view sentinel_part = head.substr(0, std::min(head.size(), detail::kBinarySentinel.size()));
    // A complete sentinel was handled above, so a match here means the input ended partway through
    // it. Heads under 8 bytes go on to the ASCII reader.
    if (head.size() >= 8 && detail::kBinarySentinel.starts_with(sentinel_part)) {
      return orv::fail("binary DXF is cut short");
    }
    // A UTF-8 byte order mark would otherwise stand in front of the first group code.
    if (head.starts_with("\xEF\xBB\xBF")) input_->consume(3);
    tags_ = std::make_unique<detail::AsciiTagReader>(*input_);
    return {};
  }

  // Overwrites tag_, so views into the previous tag's text must not be used after this call. False
  // means the input has ended.
  orv::Result<bool> read_tag() {
    auto got = tags_->next(tag_);
    if (!got) return orv::fail(got.error());
    return *got;
  }

  std::string where() const { return tags_->position(); }

  // Walks top-level sections until the ENTITIES section starts (true) or EOF (false).
  orv::Result<bool> find_entities_section() {
    for (;;) {
      auto got = read_tag();
      if (!got) return orv::fail(got.error());
      // Running out of input is an error here; only an explicit EOF marker ends the drawing
      // normally.
      if (!*got) return orv::fail("unexpected end of file: no EOF marker");
      if (tag_.code == 999) continue;  // comment
      const std::string_view value = detail::trim_blanks(tag_.text);
      if (tag_.code != 0 || tag_.kind != TagValueKind::Text) {
        return orv::fail(where() + ": expected a section, found group code " + std::to_string(tag_.code));
      }
      if (value == "EOF") return false;
      if (value != "SECTION") return orv::fail(where() + ": expected SECTION or EOF");
      got = read_tag();
      if (!got) return orv::fail(got.error());
      if (!*got) return orv::fail("unexpected end of file after SECTION");
      if (tag_.code != 2 || tag_.kind != TagValueKind::Text) {
        return orv::fail(where() + ": SECTION without a name");
      }
      // Copied because skip_section() reads further tags into tag_ while it still needs the name
      // for its error message.
      const std::string name(detail::trim_blanks(tag_.text));
      if (name == "ENTITIES") {
        // Reads one tag ahead so that read_entity() finds its type pending; for an empty section
        // that is ENDSEC.
        got = read_tag();
        if (!got) return orv::fail(got.error());
        if (!*got) return orv::fail("unexpected end of file in section ENTITIES");
        if (tag_.code != 0) return orv::fail(where() + ": expected an entity in section ENTITIES");
        pending_type_.assign(detail::trim_blanks(tag_.text));
        return true;
      }
      auto skipped = name == "HEADER" ? read_header() : skip_section(name);
      if (!skipped) return orv::fail(skipped.error());
    }
  }

  orv::Result<void> skip_section(const std::string& name) {
    for (;;) {
      auto got = read_tag();
      if (!got) return orv::fail(got.error());
      if (!*got) return orv::fail("unexpected end of file in section " + name);
      if (tag_.code == 0 && detail::trim_blanks(tag_.text) == "ENDSEC") return {};
    }
  }

  // Takes $ACADVER and $DWGCODEPAGE, which decide how texts decode.
  orv::Result<void> read_header() {
    std::string variable;
    std::string acadver;
    std::string codepage;
    for (;;) {
      auto got = read_tag();
      if (!got) return orv::fail(got.error());
      if (!*got) return orv::fail("unexpected end of file in section HEADER");
      if (tag_.kind != TagValueKind::Text) continue;
      if (tag_.code == 0) {
        if (detail::trim_blanks(tag_.text) == "ENDSEC") break;
        return orv::fail(where() + ": unexpected structure in section HEADER");
      }
      if (tag_.code == 9) {
        variable.assign(detail::trim_blanks(tag_.text));
      } else if (tag_.code == 1 && variable == "$ACADVER") {
        acadver.assign(detail::trim_blanks(tag_.text));
      } else if (tag_.code == 3 && variable == "$DWGCODEPAGE") {
        codepage.assign(detail::trim_blanks(tag_.text));
      }
    }
    // Done after ENDSEC so that the two variables may come in either order. One that is absent is
    // passed as an empty string.
    decoder_.configure(acadver, codepage);
    return {};
  }

  // Reads the entity whose type is pending, and the sub-entities that belong to it.
  orv::Result<void> read_entity(Entity& out) {
    out.reset();
    const std::string type = pending_type_;
    out.kind = detail::kind_of_dxf_type(type);
    // These buffers outlive the call, and MTEXT appends to its one, so leftovers would run into
    // the next entity.
    raw_layer_.clear();
    raw_text_.clear();
    raw_block_.clear();
    bool has_layer = false;
    bool in_app_data = false;
    bool text_done = false;
    std::int64_t polyline_flags = 0;
    bool attributes_follow = false;

    for (;;) {
      auto got = read_tag();
      if (!got) return orv::fail(got.error());
      if (!*got) return orv::fail("unexpected end of file inside a " + type + " entity");
      const int code = tag_.code;
      if (code == 0) {
        pending_type_.assign(detail::trim_blanks(tag_.text));
        break;
      }
      if (code == 102) {
        const std::string_view marker = detail::trim_blanks(tag_.text);
        // A marker starting with '{' opens an application group and any other closes it. Codes in
        // between have private meanings; a group 8 there must not replace the layer. Code 0 is
        // tested earlier, so an unclosed group still ends with its entity.
        in_app_data = !marker.empty() && marker.front() == '{';
        continue;
      }
      if (in_app_data || code >= 1000) continue;
      if (code == 8 && tag_.kind == TagValueKind::Text) {
        raw_layer_.assign(tag_.text);
        has_layer = true;
        continue;
      }
      // Polyline2D is provisional at this point; the flags settle the real kind after the loop.
      switch (out.kind) {
        case EntityKind::Line: {
          // The tens digit picks the axis and the units digit the point: 10, 20, 30 fill start,
          // and 21 sets end.y. Coordinates not given keep what out.reset() left.
          double* target = nullptr;
          switch (code) {
            case 10: target = &out.start.x; break;
            case 20: target = &out.start.y; break;
            case 30: target = &out.start.z; break;
            case 11: target = &out.end.x; break;
            case 21: target = &out.end.y; break;
            case 31: target = &out.end.z; break;
            default: break;
          }
          if (target != nullptr) {
            auto value = detail::tag_real(tag_);
            if (!value) return orv::fail(where() + ": " + value.error());
            *target = *value;
          }
          break;
        }
        case EntityKind::Text:
          if (code == 1 && tag_.kind == TagValueKind::Text) raw_text_.assign(tag_.text);
          break;
        case EntityKind::MText:
          // The content comes in 250-byte pieces (group 3) and ends with group 1; an embedded
          // object (group 101) carries column data, not text.
          if (code == 101) text_done = true;
          // Pieces are joined undecoded, so a character split between two of them is whole again
          // when decoded at the end.
          if (!text_done && (code == 1 || code == 3) && tag_.kind == TagValueKind::Text) raw_text_.append(tag_.text);
          break;
        case EntityKind::Insert:
          if (code == 2 && tag_.kind == TagValueKind::Text) raw_block_.assign(tag_.text);
          if (code == 66) {
            auto value = detail::tag_integer(tag_);
            if (!value) return orv::fail(where() + ": " + value.error());
            attributes_follow = *value != 0;
          }
          break;
        case EntityKind::Polyline2D:
          if (code == 70) {
            auto value = detail::tag_integer(tag_);
            if (!value) return orv::fail(where() + ": " + value.error());
            polyline_flags = *value;
          }
          break;
        default:
          break;
      }
    }

    if (out.kind == EntityKind::Polyline2D) {
      out.kind = polyline_kind(polyline_flags);
      // Each skip_entity() moves pending_type_ on, which ends the loop at the first other type. A
      // vertex's own group 70 is discarded there and cannot disturb polyline_flags.
      while (pending_type_ == "VERTEX") {
        auto skipped = skip_entity("VERTEX");
        if (!skipped) return skipped;
      }
      if (pending_type_ == "SEQEND") {
        auto skipped = skip_entity("SEQEND");
        if (!skipped) return skipped;
      }
    } else if (out.kind == EntityKind::Insert) {
      bool had_attributes = false;
      while (pending_type_ == "ATTRIB") {
        had_attributes = true;
        auto skipped = skip_entity("ATTRIB");
        if (!skipped) return skipped;
      }
      // SEQEND is consumed only if attributes were seen or group 66 announced them; otherwise it
      // stays pending for the next call.
      if (pending_type_ == "SEQEND" && (had_attributes || attributes_follow)) {
        auto skipped = skip_entity("SEQEND");
        if (!skipped) return skipped;
      }
    }

    if (has_layer) decoder_.decode(raw_layer_, out.layer);
    if (out.kind == EntityKind::Text || out.kind == EntityKind::MText) decoder_.decode(raw_text_, out.text);
    if (out.kind == EntityKind::Insert) decoder_.decode(raw_block_, out.block_name);
    return {};
  }

  // Discards tags up to the next group code 0, whose value becomes pending. The type serves only
  // the error message.
  orv::Result<void> skip_entity(std::string_view type) {
    for (;;) {
      auto got = read_tag();
      if (!got) return orv::fail(got.error());
      if (!*got) return orv::fail("unexpected end of file inside a " + std::string(type) + " entity");
      if (tag_.code == 0) {
        pending_type_.assign(detail::trim_blanks(tag_.text));
        return {};
      }
    }
  }

  // Declared before tags_, which is built on *input_, so that it is destroyed after it.
  std::unique_ptr<ByteInput> input_;
  std::unique_ptr<TagReader> tags_;
  detail::TextDecoder decoder_;
  State state_ = State::Start;
  Tag tag_;
  std::string pending_type_;
  std::string raw_layer_;
  std::string raw_text_;
  std::string raw_block_;
};

}  // namespace

// Reports only failures to open or stat the path and directories. The format is examined when
// advance() first runs, so a file that is not DXF still opens here.
orv::Result<std::unique_ptr<EntityStream>> open_dxf_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv::fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return orv::fail(std::strerror(error));
  }
  // Opening a directory read-only succeeds, so it has to be turned away explicitly.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return orv::fail(std::strerror(EISDIR));
  }
  return std::unique_ptr<EntityStream>(std::make_unique<DxfStream>(std::make_unique<ByteInput>(fd)));
}

// Has no error result: empty or unsuitable data is reported by the first advance().
std::unique_ptr<EntityStream> open_dxf_memory(std::string_view data) {
  return std::make_unique<DxfStream>(std::make_unique<ByteInput>(data));
}

}  // namespace drawscan
