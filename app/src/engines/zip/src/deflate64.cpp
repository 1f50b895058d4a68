// Deflate64 ("enhanced deflate", ZIP method 9): Deflate with a 64 KiB window, length code 285
// carrying 16 extra bits (lengths 3 to 65538) and distance codes 30 and 31 (up to 65536).
//
// The decoder is resumable at element boundaries: every element (block header, stored-block
// header, code tables, one literal or one length/distance pair) is decoded from buffered input
// only when the whole element is there; when the input runs out part-way, the element is
// decoded again once more input has arrived. Output goes through the 64 KiB window, and a long
// match that does not fit the caller's buffer is finished on the next call.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "decoder.hpp"

namespace orv::zip::detail {
namespace {

constexpr int max_bits = 15;
constexpr std::size_t window_size = 1u << 16;
// Input kept buffered at most; the largest element (the code tables) needs far less.
constexpr std::size_t input_cap = 1u << 16;

constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> dist_base = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                     49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                     2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> dist_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

std::string corrupt(const char* what) {
  return std::string("invalid Zip archive: corrupt compressed data (deflate64: ") + what + ")";
}

// Signals that the buffered input ended inside an element.
struct NeedInput {};

// A canonical Huffman code: symbols by code length, decoded by a first-code walk per length and
// a lookup table for codes up to `fast_bits` long.
struct Huffman {
  static constexpr int fast_bits = 9;
  std::array<std::uint16_t, max_bits + 1> count{};
  std::vector<std::uint16_t> symbol;
  // Per fast_bits-bit input value: (symbol << 4) | length, or 0 when the code is longer.
  std::array<std::uint16_t, 1u << fast_bits> fast{};

  // False for an over-subscribed set, or an incomplete one that is not a single code.
  bool build(const std::uint8_t* lengths, int n) {
    count.fill(0);
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    if (count[0] == n) {
      symbol.clear();
      fast.fill(0);
      return true;  // no codes: any use of this code is an error
    }
    int left = 1;
    for (int len = 1; len <= max_bits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, max_bits + 2> offs{};
    for (int len = 1; len < max_bits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count[len]);
    symbol.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    // An incomplete code is allowed only as a single code of length 1 (as zlib does).
    if (left > 0 && !(n - count[0] == 1 && count[1] == 1)) return false;
    // The fast table: walk codes in canonical order.
    fast.fill(0);
    int code = 0, index = 0;
    for (int len = 1; len <= fast_bits; ++len) {
      for (int k = 0; k < count[len]; ++k, ++code, ++index) {
        // Codes are sent most significant bit first: reverse into the input bit order.
        int reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
        for (int fill = reversed; fill < (1 << fast_bits); fill += 1 << len) {
          fast[static_cast<std::size_t>(fill)] = static_cast<std::uint16_t>((symbol[static_cast<std::size_t>(index)] << 4) | len);
        }
      }
      code <<= 1;
    }
    return true;
  }
};

class Deflate64Decoder final : public Decoder {
 public:
  Deflate64Decoder() : window_(window_size) {}

  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool input_end) override {
    // Take what fits into the input buffer.
    if (pos_ > 0 && (pos_ >= input_.size() / 2 || input_.size() + in.size() > input_cap)) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const std::size_t take = std::min(in.size(), input_cap > input_.size() ? input_cap - input_.size() : 0);
    input_.insert(input_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    input_end_ = input_end && in.empty();

    try {
      for (;;) {
        if (match_left_ > 0) {
          if (out.empty()) return false;
          copy_match(out);
          continue;
        }
        if (stored_left_ > 0) {
          if (out.empty()) return false;
          if (!copy_stored(out)) return need_more();
          continue;
        }
        if (state_ == State::done) return true;
        if (state_ == State::header) {
          if (last_block_) {
            // Bits after the final block up to the byte boundary are padding; a whole byte
            // buffered beyond it is data after the stream.
            if (bit_count_ >= 8 || pos_ < input_.size()) return fail(corrupt("data after the end of the stream"));
            state_ = State::done;
            continue;
          }
          Mark mark = save();
          try {
            read_block_header();
          } catch (const NeedInput&) {
            restore(mark);
            return need_more();
          }
          continue;
        }
        // Inside a Huffman block.
        if (out.empty()) return false;
        Mark mark = save();
        try {
          if (!symbol(out)) state_ = State::header;
        } catch (const NeedInput&) {
          restore(mark);
          return need_more();
        }
      }
    } catch (const std::string& error) {
      return fail(error);
    }
  }

 private:
  enum class State { header, huffman, done };
  // Where an element began: decoding it again from here must see the same state, including the
  // final-block flag a header that ran out of input part-way has already set.
  struct Mark {
    std::size_t pos;
    std::uint64_t bits;
    int bit_count;
    bool last_block;
  };

  Mark save() const { return {pos_, bits_, bit_count_, last_block_}; }
  void restore(const Mark& m) {
    pos_ = m.pos;
    bits_ = m.bits;
    bit_count_ = m.bit_count;
    last_block_ = m.last_block;
  }
  Result<bool> need_more() {
    if (input_end_) return fail(corrupt("stream ends early"));
    return false;
  }

  void need(int n) {
    while (bit_count_ < n) {
      if (pos_ >= input_.size()) throw NeedInput{};
      bits_ |= static_cast<std::uint64_t>(input_[pos_++]) << bit_count_;
      bit_count_ += 8;
    }
  }
  std::uint32_t bits(int n) {
    if (n == 0) return 0;
    need(n);
    const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    bit_count_ -= n;
    return v;
  }

  int decode(const Huffman& h) {
    // Fast path: enough bits buffered for a table lookup.
    while (bit_count_ < Huffman::fast_bits && pos_ < input_.size()) {
      bits_ |= static_cast<std::uint64_t>(input_[pos_++]) << bit_count_;
      bit_count_ += 8;
    }
    if (bit_count_ >= Huffman::fast_bits) {
      const auto entry = h.fast[bits_ & ((1u << Huffman::fast_bits) - 1)];
      if (entry != 0) {
        const int len = entry & 15;
        bits_ >>= len;
        bit_count_ -= len;
        return entry >> 4;
      }
    }
    // Slow path: one bit at a time against the first code of each length.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_bits; ++len) {
      code |= static_cast<int>(bits(1));
      const int count = h.count[static_cast<std::size_t>(len)];
      if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw corrupt("invalid code");
  }

  void read_block_header() {
    last_block_ = bits(1) != 0;
    const auto type = bits(2);
    if (type == 0) {
      // Stored: skip to the byte boundary, then LEN and its complement.
      bits(bit_count_ % 8);
      const auto len = bits(16);
      const auto nlen = bits(16);
      if (len != (~nlen & 0xffffu)) throw corrupt("stored block length");
      stored_left_ = len;
      state_ = State::header;
      return;
    }
    if (type == 1) {
      if (!fixed_built_) build_fixed();
      lit_ = fixed_lit_;
      dist_ = fixed_dist_;
      state_ = State::huffman;
      return;
    }
    if (type == 3) throw corrupt("invalid block type");
    read_dynamic_tables();
    state_ = State::huffman;
  }

  void build_fixed() {
    std::array<std::uint8_t, 288> l{};
    for (int i = 0; i < 144; ++i) l[static_cast<std::size_t>(i)] = 8;
    for (int i = 144; i < 256; ++i) l[static_cast<std::size_t>(i)] = 9;
    for (int i = 256; i < 280; ++i) l[static_cast<std::size_t>(i)] = 7;
    for (int i = 280; i < 288; ++i) l[static_cast<std::size_t>(i)] = 8;
    fixed_lit_.build(l.data(), 288);
    std::array<std::uint8_t, 32> d{};
    d.fill(5);
    fixed_dist_.build(d.data(), 32);
    fixed_built_ = true;
  }

  void read_dynamic_tables() {
    static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlen = static_cast<int>(bits(5)) + 257;
    const int ndist = static_cast<int>(bits(5)) + 1;
    const int ncode = static_cast<int>(bits(4)) + 4;
    if (nlen > 286) throw corrupt("too many length codes");
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) lengths[order[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(bits(3));
    Huffman code_lengths;
    if (!code_lengths.build(lengths.data(), 19)) throw corrupt("invalid code lengths set");
    lengths.fill(0);
    int index = 0;
    while (index < nlen + ndist) {
      int sym = decode(code_lengths);
      if (sym < 16) {
        lengths[static_cast<std::size_t>(index++)] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      int repeat = 0;
      if (sym == 16) {
        if (index == 0) throw corrupt("repeat with no first length");
        value = lengths[static_cast<std::size_t>(index - 1)];
        repeat = 3 + static_cast<int>(bits(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(bits(3));
      } else {
        repeat = 11 + static_cast<int>(bits(7));
      }
      if (index + repeat > nlen + ndist) throw corrupt("too many lengths");
      while (repeat-- > 0) lengths[static_cast<std::size_t>(index++)] = value;
    }
    if (lengths[256] == 0) throw corrupt("missing end-of-block code");
    if (!lit_.build(lengths.data(), nlen)) throw corrupt("invalid literal/lengths set");
    if (!dist_.build(lengths.data() + nlen, ndist)) throw corrupt("invalid distances set");
  }

  void put(std::uint8_t byte, std::span<std::uint8_t>& out) {
    window_[win_pos_] = byte;
    win_pos_ = (win_pos_ + 1) & (window_size - 1);
    if (win_filled_ < window_size) ++win_filled_;
    out[0] = byte;
    out = out.subspan(1);
  }

  // One literal, one length/distance pair, or the end of the block (false).
  bool symbol(std::span<std::uint8_t>& out) {
    int sym = decode(lit_);
    if (sym < 256) {
      put(static_cast<std::uint8_t>(sym), out);
      return true;
    }
    if (sym == 256) return false;
    sym -= 257;
    if (sym >= 29) throw corrupt("invalid length code");
    const std::uint32_t length = length_base[static_cast<std::size_t>(sym)] + bits(length_extra[static_cast<std::size_t>(sym)]);
    const int dsym = decode(dist_);
    if (dsym >= 32) throw corrupt("invalid distance code");
    const std::uint32_t distance = dist_base[static_cast<std::size_t>(dsym)] + bits(dist_extra[static_cast<std::size_t>(dsym)]);
    if (distance > win_filled_) throw corrupt("distance too far back");
    match_left_ = length;
    match_distance_ = distance;
    copy_match(out);
    return true;
  }

  // Copies in runs that do not wrap around the window and are no longer than the distance, so no
  // byte of a run is read after it was written in the same run.
  void copy_match(std::span<std::uint8_t>& out) {
    while (match_left_ > 0 && !out.empty()) {
      const auto from = (win_pos_ + window_size - match_distance_) & (window_size - 1);
      const std::size_t n = std::min({static_cast<std::size_t>(match_left_), out.size(),
                                      static_cast<std::size_t>(match_distance_), window_size - win_pos_, window_size - from});
      std::memmove(&window_[win_pos_], &window_[from], n);  // the runs may overlap; every byte read is older than the run
      std::memcpy(out.data(), &window_[win_pos_], n);
      win_pos_ = (win_pos_ + n) & (window_size - 1);
      win_filled_ = std::min(window_size, win_filled_ + n);
      out = out.subspan(n);
      match_left_ -= static_cast<std::uint32_t>(n);
    }
  }

  // Copies stored-block bytes; false when the buffered input ran out first.
  bool copy_stored(std::span<std::uint8_t>& out) {
    // Whole bytes left in the bit buffer come first (there are none after the header's LEN/NLEN
    // but keep it general).
    while (stored_left_ > 0 && !out.empty() && bit_count_ >= 8) {
      put(static_cast<std::uint8_t>(bits(8)), out);
      --stored_left_;
    }
    while (stored_left_ > 0 && !out.empty()) {
      if (pos_ >= input_.size()) return false;
      put(input_[pos_++], out);
      --stored_left_;
    }
    return true;
  }

  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  int bit_count_ = 0;
  bool input_end_ = false;

  State state_ = State::header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t match_left_ = 0;
  std::uint32_t match_distance_ = 0;

  Huffman fixed_lit_, fixed_dist_, lit_, dist_;
  bool fixed_built_ = false;

  std::vector<std::uint8_t> window_;
  std::size_t win_pos_ = 0;
  std::size_t win_filled_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace orv::zip::detail
