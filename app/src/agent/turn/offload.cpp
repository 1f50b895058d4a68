/*
 * Does two separate jobs on a turn's texts. Long tool results are saved under the work directory
 * and replaced by a preview, or truncated if that is not possible. Answers are searched for
 * amounts, ratios, dates and quantities, and a number with neither a sign of calculation nearby
 * nor its digits in the evidence makes revise_unsupported_answer return a replacement that asks
 * the user. Claims carry byte offsets, so they are valid only with the answer they were found in.
 */
#include "turn/offload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "orv/log.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"
#include "turn/regex.hpp"
#include "turn/text.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

// One "_" for every character (not byte) other than an ASCII letter, digit or "-"; an invalid
// byte counts as one character.
std::string sanitise(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = decode_utf8(s, i);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace

std::string tool_call_key(std::string_view turn_id, std::string_view call_id) {
  std::string key(turn_id);
  key.push_back(':');
  key.append(call_id);
  return key;
}

std::string offload_file_id(std::string_view turn_id, std::string_view call_id) {
  // Each part is cut to 64 characters so that the call part survives a long turn id; the ":" of
  // the key becomes "_" like every other character a file name should not hold.
  std::string turn = sanitise(turn_id);
  // Sanitised text is pure ASCII, so a cut by bytes cannot split a character. The finished id has
  // at most 64 + 1 + 64 = 129 characters; turn "t:1" with call "c.9" gives "t_1_c_9".
  if (turn.size() > 64) turn.resize(64);
  std::string call = sanitise(call_id);
  if (call.size() > 64) call.resize(64);
  return sanitise(tool_call_key(turn, call));
}

std::string offload_tool_output(const std::optional<std::string>& work_dir, std::string_view turn_id,
                                std::string_view call_id, std::string_view result) {
  const std::size_t n = char_count(result);
  // The threshold counts characters, not bytes: 5000 Chinese characters, about 15000 bytes, still
  // pass unchanged.
  if (n <= 5000) return std::string(result);
  if (work_dir) {
    const std::string rel = ".qv/tool-output/" + offload_file_id(turn_id, call_id) + ".log";
    const std::filesystem::path path = std::filesystem::path(*work_dir) / rel;
    std::error_code ec;
    // The error-code form does not throw on a file system error, and a directory that already
    // exists is not an error.
    std::filesystem::create_directories(path.parent_path(), ec);
    bool ok = !ec;
    // Replaced in one step, never through a link or into a FIFO placed there.
    if (ok) ok = static_cast<bool>(orv::safe_file::replace_regular(path, result));
    if (ok)
      return fmt::format("{}\n\n（结果共 {} 字过长，已完整保存到 {}。以上内容只是前 {} 字预览，需要细节请用 read 工具读取该文件）",
                         orv::text::cut_at_char_boundary(result, 1024), n, rel, 1024);
    log::warn(kTarget, "[agent] 工具结果卸载写盘失败（{}），退化为截断", rel);
  }
  // Reached without a work directory or after a failed write, so this text names no file.
  return fmt::format("{}\n\n（结果共 {} 字过长，已截断到前 4000 字）", orv::text::cut_at_char_boundary(result, 4000), n);
}

std::string_view claim_label(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::money: return "金额/价格";
    case ClaimKind::ratio: return "比例";
    case ClaimKind::date: return "日期";
    case ClaimKind::quantity: return "数量/规格";
  }
  return "";
}

std::vector<NumberClaim> find_number_claims(std::string_view answer) {
  // Compiled when the guard runs; it runs at most once per turn.
  const Regex money(R"([¥￥]\s*\d[\d,]*(?:\.\d+)?(?:\s*万)?|\d[\d,]*(?:\.\d+)?\s*万元?|\d[\d,]*(?:\.\d+)?\s*元)");
  const Regex ratio(R"(\d[\d,]*(?:\.\d+)?\s*%)");
  const Regex date(R"(\d{4}\s*年(?:\s*\d{1,2}\s*月(?:\s*\d{1,2}\s*日)?)?|\d{1,2}\s*月\s*\d{1,2}\s*日)");
  const Regex quantity(R"(\d[\d,]*(?:\.\d+)?\s*(?:台|件|个|只|条|箱|包|批|平米|平方米|㎡|kg|公斤|吨|米|公里|千米|升|G|MB|GB|TB|度|千瓦时))");
  const std::array<std::pair<ClaimKind, const Regex*>, 4> patterns = {{
      {ClaimKind::money, &money}, {ClaimKind::ratio, &ratio}, {ClaimKind::date, &date}, {ClaimKind::quantity, &quantity}}};
  std::vector<NumberClaim> claims;
  for (const auto& [kind, re] : patterns) {
    for (const auto& m : re->find_all(answer)) {
      NumberClaim c;
      c.kind = kind;
      c.start = m.start;
      c.end = m.end;
      c.text = std::string(answer.substr(m.start, m.end - m.start));
      // core: the first run of ASCII digits and "." that holds a digit
      std::size_t i = 0;
      const std::string& t = c.text;
      // A run made only of dots is stepped over. The core of "¥12.5万" is "12.5", and that of
      // "2024年5月" is "2024".
      while (i < t.size()) {
        while (i < t.size() && !((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
        std::size_t j = i;
        bool digit = false;
        while (j < t.size() && ((t[j] >= '0' && t[j] <= '9') || t[j] == '.')) digit = digit || t[j] != '.', ++j;
        if (digit) {
          c.core = t.substr(i, j - i);
          break;
        }
        i = j;
      }
      if (kind != ClaimKind::date) {
        double v = 0;
        const auto* b = c.core.data();
        // The whole core must parse as a number; an early stop or an out-of-range value drops the
        // claim. Dates skip this test.
        const auto r = std::from_chars(b, b + c.core.size(), v);
        if (c.core.empty() || r.ec != std::errc() || r.ptr != b + c.core.size()) continue;
      }
      claims.push_back(std::move(c));
    }
  }
  // Claims were gathered kind by kind. Sorting puts them in answer order, so the one that starts
  // first wins an overlap below; on equal starts the stable sort favours the earlier pattern.
  std::stable_sort(claims.begin(), claims.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<NumberClaim> kept;
  for (auto& c : claims) {
    bool overlaps = false;
    // Ranges are half-open, so claims that merely touch are both kept. In "¥300个" the amount spans
    // bytes 0 to 5 and the quantity 2 to 8, so the quantity is dropped.
    for (const auto& k : kept) overlaps = overlaps || (c.start < k.end && k.start < c.end);
    if (!overlaps) kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<NumberClaim> scan_number_claims(const std::vector<NumberClaim>& claims, std::string_view answer,
                                            std::string_view evidence) {
  static constexpr std::array<std::string_view, 19> kCalc = {"×",    "÷",    "*",    "/",    "=",    "共",   "合计",
                                                             "总计", "约",   "相当于", "等于", "就是", "也就是", "则为",
                                                             "得出", "算出", "结果", "乘以", "除以"};
  std::vector<NumberClaim> out;
  for (const auto& c : claims) {
    // The window reaches 30 bytes to each side, about ten Chinese characters, and then widens to
    // whole characters. The test on c.start prevents unsigned wrap-around: in a long answer, a
    // claim at bytes 10 to 15 is given a window from 0 to about 45.
    const std::size_t from = floor_char_boundary(answer, c.start >= 30 ? c.start - 30 : 0);
    const std::size_t to = ceil_char_boundary(answer, std::min(answer.size(), c.end + 30));
    const auto window = answer.substr(from, to - from);
    bool derived = false;
    for (auto m : kCalc) derived = derived || window.find(m) != std::string_view::npos;
    // A calculation word or sign in the window marks the number as worked out, so the evidence
    // need not contain it.
    if (derived) continue;
    // Only the core is looked up, so "12.5 万元" is supported by evidence that writes "12.5万".
    if (evidence.find(c.core) != std::string_view::npos) continue;
    out.push_back(c);
  }
  return out;
}

// nullopt means the answer stands as it is: it is blank, holds no claims, or has only claims that
// are supported or derived. Otherwise the returned text replaces the whole answer.
std::optional<std::string> revise_unsupported_answer(std::string_view answer, std::string_view evidence) {
  if (trim(answer).empty()) return std::nullopt;
  const auto claims = find_number_claims(answer);
  const auto unsupported = scan_number_claims(claims, answer, evidence);
  if (unsupported.empty()) return std::nullopt;
  // The claims are in answer order, so the label comes from the earliest unsupported one, even if
  // later examples are of another kind.
  const auto label = claim_label(unsupported.front().kind);
  std::string examples;
  std::size_t p = unsupported.front().start;
  for (std::size_t i = 0; i < unsupported.size(); ++i) {
    p = std::min(p, unsupported[i].start);
    if (i < 3) {
      if (!examples.empty()) examples += "、";
      examples += unsupported[i].text;
    }
  }
  // A lead-in of 20 bytes or less before the first unsupported claim is not kept.
  if (p > 20) {
    const std::size_t from = floor_char_boundary(answer, p);
    const std::string_view head = answer.substr(0, from);
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    // The latest sentence end before the claim wins, and its length is remembered because the
    // marks differ in size: a newline takes 1 byte, "。" takes 3. With a claim at byte 36 and "。"
    // at 24, the first 27 bytes are kept.
    for (std::string_view end : {"\n", "!", "。", "；", "？"}) {
      const auto at = head.rfind(end);
      if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
        best = at;
        best_len = end.size();
      }
    }
    if (best != std::string_view::npos) {
      return fmt::format(
          "{}\n\n⚠️ 上面提到的 {}（如 {}）我没有在知识库或工具结果里查到依据——不想给你一个错的数。\n\n**你能告诉我准确的{}吗？** "
          "有了准确数据我才能继续帮你分析。",
          trim(answer.substr(0, best + best_len)), label, examples, label);
    }
  }
  // Without a lead-in that ends in a full sentence, nothing of the answer is kept except the
  // quoted examples.
  return fmt::format(
      "⚠️ 你问的 {}（如 {}）我没有查到依据（知识库/工具结果里没有这个数据），不想凭推测给你一个错的数。\n\n**你能告诉我吗？** "
      "口述也行，或者把相关资料拖进来导入知识库，我就能基于准确数据帮你处理。",
      label, examples);
}

}  // namespace orv::turn
