/*
 * Collects call bodies that arrive in pieces, keyed by id, until take() hands each one over whole.
 * The first piece of a body allocates its full size, and later pieces must state the same total.
 * Since overlapping pieces are refused, the count of received bytes alone tells whether a body is
 * complete.
 */
#include "host/body_uploads.hpp"

#include "orv/large_buffer.hpp"

#include <iterator>

namespace orv::host {

Result<> BodyUploads::add(std::uint64_t id, std::uint64_t offset, std::uint64_t total, const ReadInto& read) {
  if (total == 0 || total > largest_) return fail(std::string("a body piece of an unusable size"));
  if (offset >= total) return fail(std::string("a body piece outside its body"));
  auto at = open_.find(id);
  if (at == open_.end()) {
    // Room for the new body: bodies are held whole from their first piece, so the open ones
    // together stay within the largest body taken.
    const auto held = [this] {
      std::uint64_t sum = 0;
      for (const auto& [_, body] : open_) sum += body.bytes.size();
      return sum;
    };
    while (!open_.empty() && (open_.size() >= max_open || held() + total > largest_)) open_.erase(open_.begin());
    Body body;
    size_large_buffer(body.bytes, static_cast<std::size_t>(total));
    at = open_.emplace(id, std::move(body)).first;
  } else if (at->second.bytes.size() != total) {
    return fail(std::string("a body piece outside its body"));
  }
  auto& body = at->second;
  auto got = read(std::span<std::uint8_t>(body.bytes).subspan(static_cast<std::size_t>(offset)));
  if (!got) {
    open_.erase(at);
    return fail(std::move(got).error());
  }
  const std::uint64_t end = offset + *got;
  const auto next = body.pieces.lower_bound(offset);
  // Pieces are half-open ranges: after 0 to 10, a piece from 8 to 12 overlaps and drops the whole
  // body, while one from 10 fits.
  const bool overlaps = (next != body.pieces.end() && next->first < end) ||
                        (next != body.pieces.begin() && std::prev(next)->second > offset);
  if (overlaps) {
    open_.erase(at);
    return fail(std::string("a body piece outside its body"));
  }
  // An empty piece is not recorded, as its entry would block the real piece at the same offset.
  if (*got > 0) body.pieces.emplace(offset, end);
  body.received += *got;
  return {};
}

Result<std::vector<std::uint8_t>> BodyUploads::take(std::uint64_t id) {
  auto at = open_.find(id);
  if (at == open_.end()) return fail(std::string("the call's body did not arrive"));
  auto body = std::move(at->second);
  // Erased before the completeness check, so an incomplete body is gone too.
  open_.erase(at);
  if (body.received != body.bytes.size()) return fail(std::string("the call's body did not arrive"));
  return std::move(body.bytes);
}

}  // namespace orv::host
