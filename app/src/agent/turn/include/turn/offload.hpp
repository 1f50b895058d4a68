#pragma once
// Long tool results go to a file in the work directory; the conversation keeps a preview.
// The hard-data guard rewrites a final answer whose figures have no support in the evidence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::turn {

// The key of one tool call's records: "{turn}:{call}". Model-given call ids repeat across turns
// (and turn ids are unique across sessions), so the turn id keeps the records of different turns
// apart: the tool_usage row and the offload file are both named after it.
std::string tool_call_key(std::string_view turn_id, std::string_view call_id);

// The offload file id: the file-name form of tool_call_key, with everything other than ASCII letters, digits and
// "-" replaced by "_", cut to 64 characters after the turn part so that the call part survives.
// Model-given call ids repeat across turns; the turn id keeps files of different turns apart.
std::string offload_file_id(std::string_view turn_id, std::string_view call_id);

// The text to store for one tool result.
std::string offload_tool_output(const std::optional<std::string>& work_dir, std::string_view turn_id,
                                std::string_view call_id, std::string_view result);

enum class ClaimKind { money, ratio, date, quantity };

struct NumberClaim {
  std::string text;
  std::string core;
  std::size_t start = 0;
  std::size_t end = 0;
  ClaimKind kind = ClaimKind::money;
};

std::string_view claim_label(ClaimKind kind);
// The kept (non-overlapping, ordered) claims of an answer.
std::vector<NumberClaim> find_number_claims(std::string_view answer);
// The claims that have no support in the evidence.
std::vector<NumberClaim> scan_number_claims(const std::vector<NumberClaim>& claims, std::string_view answer,
                                            std::string_view evidence);
// The rewritten answer, or nothing when every figure is supported.
std::optional<std::string> revise_unsupported_answer(std::string_view answer, std::string_view evidence);

}  // namespace orv::turn
