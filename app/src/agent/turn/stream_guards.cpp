/*
 * Watches a model's streamed output for runaway repetition and for reasoning that yields nothing.
 * The caller passes the whole text so far on each call; StreamGuards counts just the new part and
 * runs the costlier tail_repeats check after enough growth. A GuardTrip carries a notice and an
 * error text, and that error text contains a marker that is_retryable accepts, so the wording and
 * kRetryMarkers must change together.
 */
#include "turn/stream_guards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "orv/log.hpp"
#include "turn/text.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

// The space before the status codes keeps longer numbers such as "1500" from matching.
constexpr std::array<std::string_view, 12> kRetryMarkers = {
    "timeout", "connection", " 500", " 502", " 503", " 429", "reset", "upstream_error", "decoding", "死循环",
    "reasoning_too_long", "reasoning_loop_detected"};

constexpr std::array<std::string_view, 29> kDisplayMarkers = {
    "硬数据铁律", "工作纪律",     "实证规则",   "铁律",         "绿线",        "黄线",
    "红线",       "权限模式",     "全权放手",   "大事请示",     "先出方案",    "enable_capability",
    "能力开关",   "对话即配置",   "静默开启",   "静默的",       "capability_registry", "你只能读和想",
    "一次编造",   "信任全毁",     "思考死循环", "reasoning_loop", "探索预算",  "【汇报规则】",
    "【工作纪律", "【思考方式",   "【能力开关", "【权限模式",   "【硬数据"};

}  // namespace

bool tail_repeats(std::string_view text) {
  // Only the last 600 characters matter: decode from a little before that.
  std::vector<char32_t> chars;
  chars.reserve(std::min<std::size_t>(text.size(), 2400));
  // A character takes at most 4 bytes, so 2400 bytes still yield at least 600 characters.
  const std::size_t start = text.size() > 2400 ? floor_char_boundary(text, text.size() - 2400) : 0;
  for (std::size_t i = start; i < text.size();) chars.push_back(decode_utf8(text, i));
  std::size_t n = chars.size();
  if (start == 0 && n < 30) return false;
  const std::size_t w = std::min<std::size_t>(n, 600);
  if (w < 30) return false;
  const char32_t* win = chars.data() + (n - w);
  // Five blocks must fit in the window: 30 characters allow a period of 6, and from 400 on the
  // limit is 80.
  const std::size_t p_max = std::min<std::size_t>(w / 5, 80);
  for (std::size_t d = 6; d <= p_max; ++d) {
    const char32_t* last = win + w - d;
    // k counts equal blocks going back from the end. "abcdef" five times gives k = 5 at d = 6.
    // Shorter periods show up at a multiple, so a run of one character is also caught at 6.
    std::size_t k = 1;
    while ((k + 1) * d <= w && std::equal(last, last + d, win + w - (k + 1) * d)) ++k;
    if (k >= 5) return true;
  }
  return false;
}

bool is_retryable(std::string_view error) {
  for (auto m : kRetryMarkers)
    if (error.find(m) != std::string_view::npos) return true;
  return false;
}

std::string_view displayed_reasoning(std::string_view delta) {
  for (auto m : kDisplayMarkers)
    if (delta.find(m) != std::string_view::npos) return {};
  return delta;
}

// Relies on the earlier part being unchanged: going from 300 to 330 bytes decodes 30.
std::size_t StreamGuards::GrowingCount::update(std::string_view text) {
  if (text.size() < bytes) bytes = chars = 0;  // a shorter text starts over
  chars += char_count(text.substr(bytes));
  bytes = text.size();
  return chars;
}

std::optional<GuardTrip> StreamGuards::after_text(std::string_view text) {
  const std::size_t n = text_count_.update(text);
  // The min keeps the unsigned difference at 0 when the count has restarted below the baseline.
  if (n - std::min(n, text_baseline_) < 150) return std::nullopt;
  text_baseline_ = n;
  if (!tail_repeats(text)) return std::nullopt;
  log::warn(kTarget, "[agent] 文本死循环检测命中：尾部出现严重周期性重复，中断当前流（{} 字符）", n);
  return GuardTrip{"\n\n🔁 检测到输出异常重复，正在重新生成…\n", "文本输出出现重复死循环，已中断",
                   n > 300 ? n - 300 : 0};
}

std::optional<GuardTrip> StreamGuards::after_reasoning(std::string_view reasoning, bool has_text_or_tool_calls) {
  const std::size_t f = reasoning_count_.update(reasoning);
  if (f - std::min(f, reasoning_baseline_) >= 800) {
    reasoning_baseline_ = f;
    if (tail_repeats(reasoning)) {
      log::warn(kTarget, "[agent] 思考死循环检测命中：reasoning 尾部周期性重复（{} 字符），中断流", f);
      return GuardTrip{"\n\n💡 检测到思考过程在原地打转，已中断并重试。",
                       fmt::format("reasoning_loop_detected: 思考过程出现周期性重复（{}字符），疑似过度权衡死循环", f),
                       std::nullopt};
    }
  }
  // Tested on each call, not just every 800 characters, and waived once text or a tool call
  // exists.
  if (f >= reasoning_cap_ && !has_text_or_tool_calls) {
    log::warn(kTarget, "[agent] 思考硬上限命中：reasoning 达 {} 字符仍无产出，强制中断", f);
    return GuardTrip{"\n\n💡 思考时间过长，已中断。正在用更直接的方式重试…",
                     fmt::format("reasoning_too_long: 思考达 {} 字符仍无工具调用或回复，疑似决策瘫痪", f), std::nullopt};
  }
  return std::nullopt;
}

}  // namespace orv::turn
