#pragma once
// Answers given as JSON text written already, or as bytes: for a large value (a file's bytes)
// whose JSON tree would cost many times its text.

#include "host/command.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::host {

// An answer of bytes that goes to the page as it is produced (a file read piece by piece, an
// HTTP body as it arrives). Opening one is the call's answer: no other answer follows.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Hands a piece on; waits while the page has much unread. Fails when the page is gone (the
  // producer then stops).
  virtual Result<> write(std::string bytes) = 0;
  // Ends the bytes: complete, or failed (the page's read of them fails). Destroying an unfinished
  // stream fails it.
  virtual void finish(Result<> outcome) = 0;
};

// A responder that passes JSON text on as it is (the page bridge writes it into its envelope).
class JsonTextResponder : public Responder {
 public:
  // The text must be one JSON value.
  virtual void answer_json_text(Result<std::string> json_text) = 0;
  // Bytes the page receives as a Uint8Array. This default hands them on as a JSON array of
  // numbers, the form every responder takes.
  virtual void answer_bytes(Result<std::string> bytes);
  // A stream for the answer's bytes (`length` when known), when this responder's call came by
  // the page's byte path; null otherwise, and the caller answers otherwise.
  virtual std::unique_ptr<ByteStream> open_byte_stream(std::optional<std::uint64_t> length) {
    (void)length;
    return nullptr;
  }
};

// The responder's byte stream, or null when it takes none.
std::unique_ptr<ByteStream> open_byte_stream(Responder& responder, std::optional<std::uint64_t> length);

// Answers with the text when the responder takes text; otherwise parses it and answers the value.
void answer_json_text(Responder& responder, Result<std::string> json_text);

// Answers bytes: as bytes when the responder takes them, otherwise as a JSON array of numbers.
void answer_bytes(Responder& responder, Result<std::string> bytes);

// Bytes as a JSON array of numbers 0..255, compact ("[37,80,...]"): a file's bytes as the page
// takes them.
std::string byte_array_json(std::string_view bytes);

}  // namespace orv::host
