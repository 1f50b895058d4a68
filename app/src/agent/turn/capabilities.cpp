/*
 * Holds a compile-time table of capabilities and hands it out as a whole or by a linear search on
 * the id; both return views into static storage, so callers own nothing and an unknown id gives a
 * null pointer.
 */
#include "turn/capabilities.hpp"

#include <array>

namespace orv::turn {
namespace {
// The size is written out: dropping a row without lowering 12 would leave an empty entry at the
// end.
constexpr std::array<CapabilityInfo, 12> kCatalogue = {{
    {"webhand", "操控浏览器", "像人一样操作网页（导航/点击/填表/抓数据），右侧面板实时显示操控画面", true},
    {"cua-driver", "操控界面", "操控没 API 的桌面软件（财务/OA/电商后台），点按钮/填表单/导报表", true},
    {"calvane-rag", "知识库", "检索本地知识库，回答基于你文档的问题（首次需下载引擎）", false},
    {"sheetkit", "高级表格", "Excel 公式求值/透视表等高级操作（首次需下载引擎）", false},
    {"psd", "PSD 设计稿", "解析 Photoshop 文件", false},
    {"video", "视频生成", "生成/处理视频（首次需下载 ffmpeg）", false},
    {"reelkit-video", "素材短片",
     "输入主题自动写脚本、配免费素材、AI 配音字幕，合成竖屏/横屏短视频（首次需下载引擎约 134MB）", false},
    {"calvane-cad", "CAD 图纸", "解析工程图纸", false},
    {"calvane-excel", "Excel 表格", "生成/编辑 Excel 表格", false},
    {"docs", "Word 文档", "生成/编辑 Word 文档", false},
    {"pdf", "PDF 文档", "生成/解析 PDF", false},
    {"calvane-hot", "联网搜索", "实时搜索互联网", false},
}};
}  // namespace

std::span<const CapabilityInfo> capability_catalogue() { return kCatalogue; }

const CapabilityInfo* find_capability(std::string_view id) {
  for (const auto& c : kCatalogue)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace orv::turn
