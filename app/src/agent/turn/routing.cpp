/*
 * Decides from the wording of a message which model serves a turn, whether the task is heavy
 * enough to need a plan first, and whether the user has just approved one. The checks are plain
 * keyword tests. The plan state lives in a PlanApproval owned by the caller: update_plan_approval
 * moves it on as a turn begins, and approval_applies then tells whether an approval belongs to the
 * turn asking.
 */
#include "turn/routing.hpp"

#include <array>

#include "turn/text.hpp"

namespace orv::turn {
namespace {

constexpr std::array<std::string_view, 41> kTimeWords = {
    "最近",      "最新",         "今天",        "今日",       "昨天",       "本周",          "本月",
    "今年",      "现在几点",     "现在价格",    "实时",       "刚刚",       "近期",          "新闻",
    "股价",      "汇率",         "天气",        "预报",       "赛事",       "比分",          "怎么样了",
    "发生了什么", "最新进展",     "latest",      "today",      "yesterday",  "this week",     "this month",
    "right now", "current price", "breaking news", "news about", "stock price", "exchange rate", "weather",
    "forecast",  "score",        "who won",     "what happened", "up to date", "as of today"};

constexpr std::array<std::string_view, 27> kComplexWords = {
    "重构",     "重写",     "从零",     "整体迁移", "批量迁移", "架构调整",   "架构设计",
    "系统改造", "全面升级", "整体替换", "推翻重来", "refactor", "rewrite",    "migrate",
    "architecture", "批量删除", "批量修改", "批量发送", "批量处理", "全部删除", "清空所有",
    "部署到生产", "上线",   "发版",     "发布到线上", "推到生产", "更新官网"};

constexpr std::array<std::string_view, 16> kApprovalWords = {
    "批准",   "同意",   "开始执行",   "执行吧",   "去吧",     "动手吧",   "开始吧",   "就这么做",
    "按这个方案", "按方案来", "按你说的做", "就这么干", "可以动手", "可以执行", "确认执行", "继续"};

constexpr std::array<std::string_view, 6> kApprovalPhrases = {"approved", "go ahead", "proceed",
                                                             "lgtm",     "do it",    "start"};

// Fills in what the routes share, the fallback model and the context size, so that choose_route
// states just the differences.
ModelRoute make_route(std::string provider, std::string model, std::string effort, double temperature,
                      bool web_search, std::string reason) {
  ModelRoute r;
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.fallback_model = std::string(kFastModel);
  r.context_size = 1'000'000;
  r.reasoning_effort = std::move(effort);
  r.temperature = temperature;
  r.web_search = web_search;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

// The order of the tests is the priority: images, then time words, then depth. A deeper request
// that mentions "今天" therefore takes the web search route, and one with images does not get web
// search even if it asks for news.
ModelRoute choose_route(std::string_view message, bool has_images, bool deeper) {
  if (has_images)
    return make_route("mimo", "mimo-v2.5", "high", 0.5, false,
                      "多模态（带图/视频）→ mimo-v2.5（隐形工具模型，按 deep 价计费）");
  const std::string lowered = to_lower(message);
  for (auto word : kTimeWords) {
    if (lowered.find(to_lower(word)) != std::string::npos)
      return make_route("mimo", "mimo-v2.5", "high", 0.5, true,
                        "时效性/需联网（命中时效关键词或显式请求）→ mimo-v2.5（原生联网搜索）");
  }
  if (deeper)
    return make_route("deepseek", "deepseek-v4-pro", "high", 0.5, false, "deeper 档 → deepseek-v4-pro（最强推理）");
  return make_route("deepseek", "deepseek-v4-flash", "low", 0.6, false,
                    "deep 档 → deepseek-v4-flash（极速日常，思考关省 token）");
}

bool is_complex_task(std::string_view message) {
  const auto t = trim(message);
  // Measured in bytes: one Chinese character (3) is too short, while "重构" (6) goes on to the word
  // test.
  if (t.size() < 5) return false;
  for (auto word : kComplexWords)
    if (t.find(word) != std::string_view::npos) return true;
  return false;
}

// Tests the start of the message instead of searching it, so "不同意" is not taken for "同意". The
// English phrases are compared with a lowered copy.
bool is_plan_approval(std::string_view message) {
  const auto t = trim(message);
  if (t.empty()) return false;
  for (auto word : kApprovalWords)
    if (t.starts_with(word)) return true;
  const std::string lowered = to_lower(t);
  for (auto phrase : kApprovalPhrases)
    if (lowered.starts_with(phrase)) return true;
  return false;
}

// Returns whether this call armed an approval, not whether one was already stored. In plan mode,
// "同意" in turn B stores B as approval_turn; when turn C arrives the ids differ, so the approval is
// cleared before C's own message is judged.
bool update_plan_approval(PlanApproval& entry, std::string_view turn_id, std::string_view effective_mode,
                          std::string_view message) {
  // An approval given in an earlier turn ends with that turn.
  if (entry.approval_turn != turn_id) {
    entry.approval_armed = false;
    entry.turn_approved = false;
    entry.approval_turn.clear();
  }
  bool armed = false;
  if (effective_mode == "plan") {
    if (!entry.plan_active) {
      entry.plan_active = true;
      entry.turn_approved = false;
    }
    if (is_plan_approval(message)) {
      entry.approval_armed = true;
      entry.approval_turn = std::string(turn_id);
      armed = true;
    }
  } else if (entry.plan_active) {
    entry.plan_active = false;
  }
  return armed;
}

bool approval_applies(const PlanApproval& entry, std::string_view turn_id) {
  // The empty test keeps a cleared entry from matching an empty turn id.
  return !entry.approval_turn.empty() && entry.approval_turn == turn_id;
}

}  // namespace orv::turn
