#pragma once
// Answers given as JSON text written already, or as bytes: for a large value (a file's bytes)
// whose JSON tree would cost many times its text.

#include "host/command.hpp"

#include <string>
#include <string_view>

namespace orv::host {

// A responder that passes JSON text on as it is (the page bridge writes it into its envelope).
class JsonTextResponder : public Responder {
 public:
  // The text must be one JSON value.
  virtual void answer_json_text(Result<std::string> json_text) = 0;
  // Bytes the page receives as a Uint8Array. This default hands them on as a JSON array of
  // numbers, the form every responder takes.
  virtual void answer_bytes(Result<std::string> bytes);
};

// Answers with the text when the responder takes text; otherwise parses it and answers the value.
void answer_json_text(Responder& responder, Result<std::string> json_text);

// Answers bytes: as bytes when the responder takes them, otherwise as a JSON array of numbers.
void answer_bytes(Responder& responder, Result<std::string> bytes);

// Bytes as a JSON array of numbers 0..255, compact ("[37,80,...]"): a file's bytes as the page
// takes them.
std::string byte_array_json(std::string_view bytes);

}  // namespace orv::host
