// Decoders over zlib (raw inflate), libbz2, liblzma and libzstd.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "decoder.hpp"
#include "orv/zip/zip.hpp"

namespace orv::zip::detail {
namespace {

// Builds the message for damaged data, so corrupt("bzip2") reads "invalid Zip archive: corrupt
// compressed data (bzip2)". Exceeded dictionary or window limits and unknown methods use the
// "unsupported Zip archive" prefix instead.
std::string corrupt(const std::string& what) { return "invalid Zip archive: corrupt compressed data (" + what + ")"; }

class StoredDecoder final : public Decoder {
 public:
  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool input_end) override {
    std::size_t n = std::min(in.size(), out.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(out.data(), in.data(), n);
    in = in.subspan(n);
    out = out.subspan(n);
    // Stored data has no end marker, so the end is the last input byte copied. With 10 bytes in
    // and room for 4, the first call copies 4 and answers false; the remaining 6 must fit before
    // it can answer true.
    return input_end && in.empty();
  }
};

class InflateDecoder final : public Decoder {
 public:
  InflateDecoder() {
    // Negative window bits select raw Deflate with a 32 KiB window and no zlib header or checksum.
    // The zeroed z_ makes zlib use its default allocators.
    if (inflateInit2(&z_, -15) == Z_OK) ok_ = true;
  }
  ~InflateDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's internal state points back to its z_stream, and a copy would also release that state
  // twice.
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;
  bool ok() const { return ok_; }
  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool) override {
    z_.next_in = const_cast<Bytef*>(in.data());
    // avail_in is narrower than size_t on 64-bit platforms, so each call offers at most 1 GiB. The
    // spans shrink only by what was used, and the rest stays for the next call.
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    int rc = inflate(&z_, Z_NO_FLUSH);
    in = in.subspan(static_cast<std::size_t>(z_.next_in - in.data()));
    out = out.subspan(static_cast<std::size_t>(z_.next_out - out.data()));
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR is not fatal: it means no progress was possible with the input and output space
    // given.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return fail(corrupt(z_.msg != nullptr ? z_.msg : "deflate"));
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() {
    if (BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK) ok_ = true;
  }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
  bool ok() const { return ok_; }
  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool) override {
    s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), 1u << 30));
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
    int rc = BZ2_bzDecompress(&s_);
    in = in.subspan(static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(s_.next_in) - in.data()));
    out = out.subspan(static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(s_.next_out) - out.data()));
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    // The spans have already been advanced here, so a failed call can still have consumed input
    // and written output.
    return fail(corrupt("bzip2"));
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

// liblzma for xz streams and for ZIP's LZMA entries (a 4-byte version and size header, the
// 5-byte LZMA properties, then raw LZMA1 data, with or without an end marker).
class LzmaDecoder final : public Decoder {
 public:
  // The size matters only for ZIP's LZMA entries; xz streams mark their own end.
  LzmaDecoder(bool xz, std::uint64_t size) : xz_(xz), size_(size) {}
  ~LzmaDecoder() override {
    if (started_) lzma_end(&s_);
  }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool input_end) override {
    if (!started_) {
      if (xz_) {
        // The memory limit is 256 MiB for the dictionary plus 64 MiB for the rest of the decoder,
        // 320 MiB in all. Exceeding it surfaces later from lzma_code as LZMA_MEMLIMIT_ERROR.
        if (lzma_stream_decoder(&s_, max_dictionary + (64u << 20), 0) != LZMA_OK)
          return fail("invalid Zip archive: cannot start the xz decoder");
        started_ = true;
      } else {
        // The header may arrive in pieces. If one call brings 4 bytes, header_len_ stays at 4 and
        // the next call goes on with the fifth.
        while (header_len_ < sizeof header_ && !in.empty()) {
          header_[header_len_++] = in.front();
          in = in.subspan(1);
        }
        if (header_len_ < sizeof header_) {
          if (input_end) return fail(corrupt("LZMA header cut short"));
          return false;
        }
        // Bytes 2 and 3 hold the properties size in little-endian order, so 5 must appear as 05
        // 00.
        if (header_[2] != 5 || header_[3] != 0) return fail(corrupt("LZMA properties size"));
        lzma_filter filters[2]{};
        filters[0].id = LZMA_FILTER_LZMA1;
        // This id ends the filter list; liblzma reads the array up to it.
        filters[1].id = LZMA_VLI_UNKNOWN;
        if (lzma_properties_decode(&filters[0], nullptr, header_ + 4, 5) != LZMA_OK)
          return fail(corrupt("LZMA properties"));
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // Checked before the decoder is set up, because lzma_raw_decoder takes no memory limit and
        // would allocate whatever dictionary the properties ask for.
        bool too_big = options->dict_size > max_dictionary;
        lzma_ret rc = too_big ? LZMA_MEMLIMIT_ERROR : lzma_raw_decoder(&s_, filters);
        // lzma_properties_decode allocated the options with malloc, as it was given no allocator.
        // Freeing them before the checks below covers both the failure and success paths.
        free(filters[0].options);
        if (too_big) return fail("unsupported Zip archive: LZMA dictionary too large");
        if (rc != LZMA_OK) return fail(corrupt("LZMA properties"));
        started_ = true;
      }
    }
    // Without an end marker the stream ends with the declared size.
    if (!xz_ && produced_ == size_ && input_end && in.empty()) return true;
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    std::size_t made = static_cast<std::size_t>(s_.next_out - out.data());
    // Counts output across all calls, since the end test compares the total with the declared
    // size.
    produced_ += made;
    in = in.subspan(static_cast<std::size_t>(s_.next_in - in.data()));
    out = out.subspan(made);
    if (rc == LZMA_STREAM_END) return true;
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) {
      // Tested again because this call may have produced the last byte. For a size of 100,
      // reaching 100 with all input used ends the entry, while 99 answers false.
      if (!xz_ && produced_ == size_ && input_end && in.empty()) return true;
      return false;
    }
    if (rc == LZMA_MEMLIMIT_ERROR) return fail("unsupported Zip archive: xz dictionary too large");
    return fail(corrupt(xz_ ? "xz" : "LZMA"));
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool xz_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  bool started_ = false;
  std::uint8_t header_[9]{};
  std::size_t header_len_ = 0;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDStream()) {
    // A window log of 28 is 256 MiB, equal to max_dictionary; larger frames fail with the
    // windowTooLarge error handled in run.
    if (d_ != nullptr) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 28);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  bool ok() const { return d_ != nullptr; }
  Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool input_end) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // The result is an error code, 0 when a frame is fully decoded and flushed, or otherwise a
    // hint for the next input size.
    std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    in = in.subspan(ib.pos);
    out = out.subspan(ob.pos);
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
        return fail("unsupported Zip archive: zstd window too large");
      return fail(corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc)));
    }
    // A frame ended; more frames may follow in the same entry.
    return rc == 0 && input_end && in.empty();
  }

 private:
  ZSTD_DStream* d_;
};

}  // namespace

// Constructors cannot return a failure, so library setup is checked through ok() before the object
// is handed out as a Decoder.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t m, std::uint64_t size) {
  switch (m) {
    case method::stored:
      return std::unique_ptr<Decoder>(new StoredDecoder());
    case method::deflate: {
      auto d = std::make_unique<InflateDecoder>();
      if (!d->ok()) return fail("invalid Zip archive: cannot start the Deflate decoder");
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case method::deflate64:
      return make_deflate64_decoder();
    case method::bzip2: {
      auto d = std::make_unique<Bzip2Decoder>();
      if (!d->ok()) return fail("invalid Zip archive: cannot start the bzip2 decoder");
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case method::lzma:
      // LZMA setup waits until run has the header, so bad properties are reported there and not
      // here.
      return std::unique_ptr<Decoder>(new LzmaDecoder(false, size));
    case method::xz:
      return std::unique_ptr<Decoder>(new LzmaDecoder(true, size));
    case method::zstd:
    case method::zstd_old: {
      auto d = std::make_unique<ZstdDecoder>();
      if (!d->ok()) return fail("invalid Zip archive: cannot start the zstd decoder");
      return std::unique_ptr<Decoder>(std::move(d));
    }
    default:
      return fail("unsupported Zip archive: Compression method not supported");
  }
}

}  // namespace orv::zip::detail
