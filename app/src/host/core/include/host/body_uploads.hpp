#pragma once
// The bodies of byte-path calls that the page sends in pieces: each piece is its own request,
// a few in flight at once, and the call names the assembled body instead of carrying it. One
// large request body is copied whole several times on its way from the page (each copy into
// fresh memory); pieces of a megabyte go through memory that is used again.

#include "orv/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace orv::host {

class BodyUploads {
 public:
  // The largest body taken (and the most all open bodies hold together), and how many bodies may
  // be assembled at once (an older one is dropped for a newer: a page that gave up on a call does
  // not hold its bytes for the rest of the run).
  static constexpr std::uint64_t max_total = 2ull << 30;
  static constexpr std::size_t max_open = 8;

  // Reads a piece into the given room; answers the count read, or the failure text. A piece
  // longer than its room is an error the reader reports.
  BodyUploads() = default;
  // A smaller largest body, for tests.
  explicit BodyUploads(std::uint64_t largest) : largest_(largest) {}

  using ReadInto = std::function<Result<std::size_t>(std::span<std::uint8_t> room)>;

  // Adds the piece at `offset` of body `id` of `total` bytes (the same total for every piece).
  Result<> add(std::uint64_t id, std::uint64_t offset, std::uint64_t total, const ReadInto& read);
  // Takes a body whose every byte has come; it is forgotten either way.
  Result<std::vector<std::uint8_t>> take(std::uint64_t id);
  // Forgets every body (the page that sent them is gone).
  void clear() { open_.clear(); }
  std::size_t open_count() const { return open_.size(); }

 private:
  struct Body {
    std::vector<std::uint8_t> bytes;
    std::uint64_t received = 0;
    // Where each piece began and ended: a piece over another would count its bytes twice and
    // leave a gap counted as received.
    std::map<std::uint64_t, std::uint64_t> pieces;
  };
  std::uint64_t largest_ = max_total;
  std::map<std::uint64_t, Body> open_;
};

}  // namespace orv::host
