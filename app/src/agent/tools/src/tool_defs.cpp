/*
 * Builds the definitions that describe the tools to the model, with a name, a description and a
 * parameter schema. The schemas start as short property lists, which object_schema turns into JSON
 * text for new_tool_definition to store. The list is built anew on each call, and the description
 * of enable_capability is put together from the capability catalogue at that moment.
 */
#include "tools/tool_defs.hpp"

#include <nlohmann/json.hpp>

#include "turn/capabilities.hpp"

namespace orv::tools {

namespace {

using nlohmann::json;

struct Property {
  const char* name;
  const char* type;
  const char* description;
  bool required;
};

std::string object_schema(std::initializer_list<Property> props) {
  json properties = json::object();
  json required = json::array();
  for (const auto& p : props) {
    // The default json object sorts its keys, while the `required` array keeps the order of the
    // list. For edit, the properties come out as new_string, old_string, path, but required reads
    // path, old_string, new_string.
    properties[p.name] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}.dump();
}

std::string enable_capability_description() {
  std::string text =
      "申请开启某个尚未启用的能力（由用户确认后立即生效）。当对话中需要某能力但工具列表里没有对应工具时调用它。\n"
      "可用能力（capability 参数填 MCP server 名）：\n";
  bool first = true;
  for (const auto& c : turn::capability_catalogue()) {
    // The line break goes before each entry except the first, so the text does not end in an empty
    // line.
    if (!first) text += '\n';
    first = false;
    text += "  - \"";
    text += c.id;
    text += "\": ";
    text += c.label;
  }
  return text;
}

}  // namespace

// `parameters` must already be serialised JSON; it is stored as it comes, without a check.
ToolDef new_tool_definition(std::string_view name, std::string_view description, std::string parameters) {
  ToolDef def;
  def.type = "function";
  def.name = std::string(name);
  def.description = std::string(description);
  def.parameters = std::move(parameters);
  return def;
}

std::vector<ToolDef> builtin_tool_defs() {
  std::vector<ToolDef> defs;
  defs.reserve(8);
  defs.push_back(new_tool_definition(
      "read", "读取文件内容。传入文件路径（绝对路径或相对工作目录的路径）。返回文件文本内容。",
      object_schema({{"path", "string", "文件路径", true},
                     {"offset", "integer", "起始行（0-based，可选）", false},
                     {"limit", "integer", "读取行数（可选，默认全部）", false}})));
  defs.push_back(new_tool_definition(
      "write", "写入文件。如果文件已存在则覆盖，不存在则创建。路径必须在工作目录内。",
      object_schema({{"path", "string", "文件路径", true}, {"content", "string", "文件内容", true}})));
  defs.push_back(new_tool_definition(
      "edit", "精确编辑文件：查找 old_string 并替换为 new_string。old_string 必须在文件中唯一存在。",
      object_schema({{"path", "string", "文件路径", true},
                     {"old_string", "string", "要查找的原文（必须精确匹配）", true},
                     {"new_string", "string", "替换为的新文本", true}})));
  // Commands run in bash here (one `bash --noprofile --norc -c` per call).
  defs.push_back(new_tool_definition(
      "bash",
      "执行命令（这里是 Linux 上的 bash，不是 PowerShell / cmd）。返回 stdout + stderr。命令在指定工作目录执行，"
      "有超时保护。ls/cat/pwd/cp/mv/grep/find 等都可用；列目录用 ls -la；查环境用 env。避免用 PowerShell 或 cmd 专属语法。",
      object_schema({{"command", "string", "要执行的 bash 命令", true},
                     {"timeout", "integer", "超时秒数（可选，默认 120）", false}})));
  // The default of 10000 told to the model here is applied separately in webfetch_tool, so the two
  // have to be changed together.
  defs.push_back(new_tool_definition(
      "webfetch", "抓取网页内容。返回页面文本（已去除 HTML 标签）。",
      object_schema({{"url", "string", "网页 URL", true},
                     {"max_length", "integer", "最大返回字符数（可选，默认 10000）", false}})));
  // image_gen_tool holds the same default size, 1024x1024, and falls back to it when the argument
  // is absent.
  defs.push_back(new_tool_definition(
      "image_gen", "AI 绘图（文生图）。传入描述生成图片，返回图片 URL。¥0.5/张。",
      object_schema({{"prompt", "string", "图片描述（尽量详细：主体、风格、色调、构图）", true},
                     {"size", "string", "尺寸（可选，默认 1024x1024）", false}})));
  defs.push_back(new_tool_definition(
      "ocr", "OCR 图片识别。传入图片路径，返回识别出的文字。适用于发票/票据/截图。",
      object_schema({{"path", "string", "图片文件路径", true}})));
  defs.push_back(new_tool_definition(
      "enable_capability", enable_capability_description(),
      object_schema({{"capability", "string", "要开启的能力名（MCP server 名），见上方列表", true},
                     {"reason", "string", "为什么需要这个能力（一句话，会展示给用户看）", true}})));
  return defs;
}

// This one is not part of builtin_tool_defs, so a caller that wants to offer delegation has to add
// it itself.
ToolDef task_tool_def() {
  return new_tool_definition(
      "task",
      "委派一个岗位 subagent 来处理专业任务。子 agent 有独立的上下文窗口和专业人设，完成后返回结构化结果。"
      "适用于需要专业岗位（如文档制作、财务分析、UI设计等）的任务。",
      object_schema({{"description", "string", "委派给子 agent 的任务描述（要具体，包含背景和期望产出）", true},
                     {"subagent_type", "string", "委派的岗位 slug（如 doc-maker, finance, ui-designer 等）", true}}));
}

}  // namespace orv::tools
