/*
 * Detects a model that keeps calling tools without getting anywhere and refuses its next batch.
 * doom_loop_check runs before a batch and records its signatures; after_batch runs once the
 * results are in, reads that record and updates the two counters that the next check tests. One
 * counter follows identical calls with identical results, the other follows batches in which a
 * single tool failed throughout. Skipping or swapping the two calls would pair results with the
 * wrong signatures.
 */
#include "turn/loop_guard.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orv/log.hpp"
#include "turn/regex.hpp"
#include "turn/text.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

const Regex& timestamp_pattern() {
  static const Regex re(R"(\b\d{4}-\d{2}-\d{2}[tT ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:[zZ]|[+-]\d{2}:?\d{2})?\b)");
  return re;
}
const Regex& uuid_pattern() {
  static const Regex re(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
  return re;
}

}  // namespace

std::uint64_t siphash13(std::string_view data) {
  SipState s;  // keys are zero, so the initial state is the bare constants
  const std::size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // Blocks are assembled byte by byte in little-endian order, so the hash does not depend on the
  // host's byte order or alignment.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the 0 to 7 leftover bytes at its low end and the length modulo 256 in its
  // top byte. With 11 bytes, one full block is followed by 3 tail bytes with the value 11 on top.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) b |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string call_signature(std::string_view name, std::string_view arguments) {
  std::string args;
  // Parsing and dumping again removes differences in spacing and key order, so {"b":1, "a":2} and
  // {"a":2,"b":1} give one signature. Text that is not JSON is compared as sent, apart from
  // trimming.
  auto parsed = nlohmann::json::parse(arguments, nullptr, false);
  if (parsed.is_discarded())
    args = std::string(trim(arguments));
  else
    args = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("{}|{}", name, args);
}

// Results that differ only in a timestamp or UUID must hash alike, or a tool that stamps its
// output would seem to make progress every time.
std::string normalise_result(std::string_view result) {
  const std::string a = timestamp_pattern().replace_all(result, "<ts>");
  const std::string b = uuid_pattern().replace_all(a, "<uuid>");
  return std::string(trim(b));
}

// A case-sensitive search anywhere in the text. 已阻止 makes the refusals built by doom_loop_check
// count as failures too.
bool is_failed_result(std::string_view r) {
  for (std::string_view m : {"失败", "超时", "error", "已阻止"})
    if (r.find(m) != std::string_view::npos) return true;
  return false;
}

LoopGuard::Check LoopGuard::doom_loop_check(std::span<const BatchCall> calls) {
  signatures_.clear();
  for (const auto& c : calls) signatures_.push_back(call_signature(c.name, c.arguments));
  single_tool_.reset();
  if (!calls.empty()) {
    bool same = true;
    for (const auto& c : calls) same = same && c.name == calls.front().name;
    if (same) single_tool_ = std::string(calls.front().name);
  }
  // The counter covers finished batches: the third identical one brings it to 3, so the fourth is
  // the first to be refused.
  const bool repeat = !calls.empty() && signatures_ == prev_signatures_ && no_progress_count_ >= 3;
  // Arguments play no part here: after three wholly failed batches of one tool, a fourth is
  // refused even with new arguments.
  const bool failing = single_tool_ && prev_single_tool_ && *single_tool_ == *prev_single_tool_ &&
                       same_tool_fail_count_ >= 3;
  blocked_ = repeat || failing;
  prev_signatures_ = signatures_;
  Check check;
  check.blocked = blocked_;
  if (!blocked_) return check;
  std::string names;
  for (const auto& c : calls) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  log::warn(kTarget, "[agent] doom loop 检测命中：工具 {}（无进展重复 {} 批，同名连续失败 {}），阻止执行并提示换方法", names,
            no_progress_count_, same_tool_fail_count_);
  for (const auto& c : calls)
    check.blocked_results.push_back(fmt::format(
        "已阻止：工具 {} 被连续调用（无进展重复 {} 批 / 同名连续失败 {} 次，疑似死循环）。请换一种方法：换工具、调整参数、"
        "或直接基于已有信息回答，不要重复同类失败调用。",
        c.name, no_progress_count_, same_tool_fail_count_));
  return check;
}

std::uint64_t LoopGuard::after_batch(std::span<const BatchCall> calls, std::vector<std::string>& results) {
  (void)calls;
  std::string data;
  // The leading count and the 0xFF after each item keep boundaries apart. That byte cannot occur
  // in valid UTF-8, so "ab", "c" and "a", "bc" feed different bytes to the hash.
  const std::uint64_t count = signatures_.size();
  for (int k = 0; k < 8; ++k) data.push_back(static_cast<char>((count >> (8 * k)) & 0xFF));
  for (const auto& s : signatures_) {
    data += s;
    data.push_back('\xFF');
  }
  for (const auto& r : results) {
    data += normalise_result(r);
    data.push_back('\xFF');
  }
  const std::uint64_t hash = siphash13(data);
  if (last_batch_hash_ && *last_batch_hash_ == hash) {
    ++no_progress_count_;
    // The hash is already taken, so the appended hint does not affect the comparison with the next
    // batch.
    if (no_progress_count_ == 2 && !blocked_ && !results.empty()) {
      results.back() +=
          "\n\n（系统提示）这批工具调用与上一批完全相同、返回结果也完全相同，属于无进展重复。请改变策略：换工具、调整参数、"
          "或基于已有信息直接收尾，不要再原样重复。";
      log::info(kTarget, "[agent] 无进展重复第 2 批，已注入纠偏提示（暂不强杀）");
    }
  } else {
    no_progress_count_ = 1;
    last_batch_hash_ = hash;
  }
  std::uint64_t failed = 0;
  for (const auto& r : results) failed += is_failed_result(r) ? 1 : 0;
  // The streak grows only if every result failed and the batch used one tool; a single success or
  // a mix of tools resets it. prev_single_tool_ must still name the previous batch's tool here,
  // which is why it is updated afterwards.
  if (!results.empty() && failed == results.size() && single_tool_) {
    same_tool_fail_count_ = (prev_single_tool_ && *prev_single_tool_ == *single_tool_) ? same_tool_fail_count_ + 1 : 1;
  } else {
    same_tool_fail_count_ = 0;
  }
  prev_single_tool_ = single_tool_;
  return failed;
}

}  // namespace orv::turn
