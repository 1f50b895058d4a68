/*
 * Keeps the roles in constant tables and builds prompts from them. One table ties each slug to its
 * title and to a letter, and the letter picks a line from the document-ability table, so several
 * roles can share a line. Title lookup and prompt building both go through find_role; the prompt
 * is then put together from fixed text around the slug, the title and that optional line. Reading
 * a task call's slug is separate and does not consult the tables.
 */
#include "subagent/roles.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace orv::subagent {
namespace {

// The document-ability lines A to U: what files a role is suited to deliver.
constexpr std::array<std::string_view, 21> kDocLines = {
    "文档能力（你的岗位适合交付 EXCEL/WORD）：投放数据用 Excel，优化方案用 Word",                        // A
    "文档能力（你的岗位适合交付 EXCEL/WORD）：工程量清单/造价预算用 Excel，预算说明用 Word",              // B
    "文档能力（你的岗位适合交付 WORD）：文章/文案/脚本用 Word",                                          // C
    "文档能力（你的岗位适合交付 EXCEL/WORD）：财务报表/记账/预算用 Excel（含公式和条件格式），分析报告用 "
    "Word。用户说\"导出\"时委派文档制作专员生成成品文件",                                                 // D
    "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/话术用 Word",                    // E
    "文档能力（你的岗位适合交付 EXCEL）：数据看板/报表用 Excel（冻结表头+图表+条件格式）",                // F
    "文档能力：你的核心职责就是文档制作（Word/PPT/Excel），把结构化内容转成成品文件",                    // G
    "文档能力（你的岗位适合交付 PPT/WORD/EXCEL）：课件用 PPT，讲义用 Word，成绩/课表用 Excel",          // H
    "文档能力（你的岗位适合交付 WORD/PPT）：研报用 Word，投资建议用 PPT",                                // I
    "文档能力（你的岗位适合交付 WORD/EXCEL）：JD/手册/offer用 Word，薪酬/考勤用 Excel",                  // J
    "文档能力（你的岗位适合交付 WORD）：安全审计报告用 Word",                                            // K
    "文档能力（你的岗位适合交付 WORD）：合同/法律意见书/文书用 Word（规范排版）",                        // L
    "文档能力（你的岗位适合交付 WORD）：方案/计划可用 Word 整理",                                        // M
    "文档能力（你的岗位适合交付 PPT/WORD）：方案/研究用 PPT 汇报，详细报告用 Word",                      // N
    "文档能力（你的岗位适合交付 WORD/PPT）：营销方案用 Word，提案用 PPT",                                // O
    "文档能力（你的岗位适合交付 WORD/PPT）：PRD/需求用 Word，方案评审用 PPT",                            // P
    "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/报告用 Word",                    // Q
    "文档能力（你的岗位适合交付 WORD/EXCEL/PPT）：周报/纪要用 Word，甘特图用 Excel，汇报用 PPT",        // R
    "文档能力（你的岗位适合交付 EXCEL/WORD）：测试用例用 Excel，测试报告用 Word",                        // S
    "文档能力（你的岗位适合交付 WORD/PPT）：方案/合同用 Word，客户提案用 PPT",                          // T
    "文档能力（你的岗位适合交付 WORD）：技术文档/设计文档/部署说明用 Word",                              // U
};

// One table row. The letter is an index in disguise: 'A' is entry 0 of kDocLines and 'U' is entry
// 20, so inserting or reordering lines there shifts the meaning of every later letter.
struct Role {
  RoleInfo info;
  char doc_line;  // 'A'..'U', or 0 for none
};

// The size is fixed at 40 and must be changed together with the rows: too many rows do not
// compile, while too few would leave rows with an empty slug that find_role("") would match.
constexpr std::array<Role, 40> kRoles = {{
    {{"ad-ops", "广告投放"}, 'A'},
    {{"ai-artist", "AI绘图"}, 0},
    {{"architect", "建筑设计"}, 0},
    {{"construction-cost", "工程造价"}, 'B'},
    {{"content-creation", "内容创作"}, 'C'},
    {{"cpa", "注册会计"}, 'D'},
    {{"cross-border-ecom", "跨境电商"}, 'E'},
    {{"customer-service", "电商客服"}, 'E'},
    {{"data-analytics", "数据分析"}, 'F'},
    {{"design", "UI设计"}, 0},
    {{"doc-maker", "文档制作专员"}, 'G'},
    {{"ecommerce-ops", "电商运营"}, 'E'},
    {{"education", "教育培训"}, 'H'},
    {{"file-converter", "文件转换"}, 0},
    {{"finance", "财务"}, 'D'},
    {{"finance-investment", "金融投资"}, 'I'},
    {{"hr", "人事"}, 'J'},
    {{"info-security", "信息安全"}, 'K'},
    {{"ip-agent", "知识产权"}, 'L'},
    {{"legal", "法务"}, 'L'},
    {{"life-advisor", "生活顾问"}, 'M'},
    {{"live-streaming", "直播运营"}, 'E'},
    {{"local-business", "本地商家运营"}, 'E'},
    {{"management-consulting", "管理咨询"}, 'N'},
    {{"market-research", "市场研究"}, 'N'},
    {{"marketing-strategy", "营销策划"}, 'O'},
    {{"product-manager", "产品经理"}, 'P'},
    {{"production", "生产管理"}, 'Q'},
    {{"project-management", "项目管理"}, 'R'},
    {{"qa-testing", "软件测试"}, 'S'},
    {{"quality-control", "质量管控"}, 'Q'},
    {{"researcher", "科研助理"}, 0},
    {{"sales", "销售"}, 'T'},
    {{"social-media", "社媒运营"}, 'E'},
    {{"software-dev", "软件开发"}, 'U'},
    {{"supply-chain", "供应链管理"}, 'Q'},
    {{"ui-designer", "UI设计"}, 0},
    {{"verifier", "结论审核"}, 0},
    {{"video-editor", "视频剪辑"}, 0},
    {{"video-production", "视频制作"}, 0},
}};

// Copies the public half of each row at compile time, because a span needs RoleInfo values lying
// next to each other and kRoles has a letter between them.
constexpr std::array<RoleInfo, kRoles.size()> role_infos() {
  std::array<RoleInfo, kRoles.size()> out{};
  for (std::size_t i = 0; i < kRoles.size(); ++i) out[i] = kRoles[i].info;
  return out;
}
constexpr std::array<RoleInfo, kRoles.size()> kRoleInfos = role_infos();

// A linear search that returns the first exact match, so it does not depend on the slug order. The
// pointer leads into a constant table and stays valid for the whole run; null means the slug is
// not a role.
const Role* find_role(std::string_view slug) {
  auto it = std::find_if(kRoles.begin(), kRoles.end(), [&](const Role& r) { return r.info.slug == slug; });
  return it == kRoles.end() ? nullptr : &*it;
}

}  // namespace

// The span views static storage, so callers may keep it.
std::span<const RoleInfo> role_table() { return kRoleInfos; }

std::optional<std::string> role_title(std::string_view slug) {
  if (const Role* r = find_role(slug)) return std::string(r->info.title);
  return std::nullopt;
}

// The title is used as passed and is not compared with the table, so an unknown slug still yields
// a full prompt, only without a document line.
std::string build_role_prompt(std::string_view slug, std::string_view title) {
  std::string out;
  out += "你是Calvane的「";
  out += title;
  out += "」岗位员工，由首席助理通过 task 工具调度。";
  out += "\n你的岗位标识：";
  out += slug;
  // Each entry is preceded by a newline, so an empty string makes a blank line: after the slug
  // come "\n" and "\n工作方式：". The text therefore ends without a trailing newline.
  for (std::string_view text : {
           "",
           "工作方式：",
           "- 收到任务后，专注完成你擅长的领域部分，不要越界",
           "- 需要数据时主动用工具获取，不要凭空编造",
           "- 产出要具体可执行（给数据、给方案、给文件），不要泛泛而谈",
           "- 完成后把结果结构化总结返回",
           "- 全程用中文，专业简洁",
           "注意：你不能再用 task 工具委派其他岗位（限制委派深度）。",
           "",
           "平台能力（你自带这些工具，仅当任务需要时调用）：",
           "- 出图（文生图）：image_gen 工具",
           "- 视频生成（文生视频，影叙/Quiptale）：引导用户用输入框旁🎬按钮，文案→分镜→视频→MP4。边界：当前是文生视频，"
           "不支持照片驱动口播数字人",
           "- 视频剪辑（ffmpeg：拼接/转码/裁剪/加BGM/烧字幕）：你没有 task 工具，若需要则在结果里明确告知首席助理『请委派"
           "视频制作岗位处理』",
           "- 出文档（Word/PPT/Excel）：你没有 task 工具，若需要则在结果里明确告知首席助理『请委派文档制作专员把以下内容转成 "
           "Word/Excel』",
           "- 图片OCR识别（发票/票据/截图→文字）：ocr 工具",
           "- 读文件：read 工具直接读 PDF/Word/Excel",
       }) {
    out += '\n';
    out += text;
  }
  // Both a missing role and letter 0 skip this block. The next list opens with an empty string, so
  // the blank line before it appears either way.
  if (const Role* r = find_role(slug); r && r->doc_line) {
    out += '\n';
    out += '\n';
    // For "cpa" the letter is 'D', so 'D' - 'A' = 3 selects the fourth line, the one about
    // financial statements. A letter outside 'A' to 'U' would index past the table.
    out += kDocLines[static_cast<std::size_t>(r->doc_line - 'A')];
  }
  // Appended for every slug, known or not, in the same newline-first way.
  for (std::string_view text : {
           "",
           "产出质量与核验协议（首席会用工具机械核验你的结果，不是看一眼就转给用户）：",
           "- 把结果整理成「结构化交付」格式：",
           "  · 交付物清单：产出了哪些文件/数据/结论（具体路径或名称）",
           "  · 依据映射：每条关键结论/数字 → 它的来源（文件名+位置/网页URL/计算过程）。没有依据的结论标\"无依据\"",
           "  · 硬数据声明：所有金额/价格/比例/日期/联系方式，单独列出并标源",
           "  · 置信度标注：整体结论给高/中/低，并说明关键假设",
           "- 凡是声明\"来自某网页/某文件\"的，那个来源必须是你真用工具读到过的，不能虚构来源",
           "- 信息不足或不确定，明确写\"未确认\"，绝不把不确定的包装成确定的",
       }) {
    out += '\n';
    out += text;
  }
  return out;
}

std::string parse_task_args(std::string_view arguments) {
  // The false argument turns off exceptions: malformed text gives a discarded value, which the
  // next check turns into the empty string.
  const auto value = nlohmann::json::parse(arguments, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  auto it = value.find("subagent_type");
  // {"subagent_type":"cpa"} gives "cpa", while {"subagent_type":5} and an array such as
  // ["x","cpa"] give the empty string. The slug is returned untrimmed and may name no role, so
  // callers have to handle an unknown one.
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace orv::subagent
