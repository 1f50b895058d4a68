#pragma once
// One management run of the knowledge-base engine: `<engine> --manage <op> <args>` with
// QV_RAG_DATA_DIR set to the knowledge-base data folder, under a time limit; its answer is the
// first line of standard output that is a JSON object.

#include "engines/folders.hpp"
#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace orv::engines {

struct RagManageRequest {
  std::string op;    // passed unchanged ("import", "import_dir", "list", "remove")
  std::string args;  // one JSON text, passed unchanged
  std::uint32_t limit_seconds = 30;
};

struct RagRunTiming {
  std::chrono::milliseconds poll{200};
  // How long the pipes are still read once the engine has ended: a process it left behind that
  // holds them open does not keep the run.
  std::chrono::milliseconds drain_grace{1000};
};

// Blocks until the run ends. Errors:
//   "知识库引擎未安装。请在设置中开启知识库以自动下载，或稍候下载完成后再试。" (no engine; nothing started),
//   "无法定位应用配置目录", "启动知识库引擎失败：{}", "等待知识库引擎失败：{}",
//   "知识库引擎超时（{limit}秒）" (the engine's process group is ended),
//   "知识库引擎执行失败：{first 300 characters of standard error}" (exit code not 0),
//   "知识库引擎未返回有效结果：{first 200 characters of standard output}".
Result<nlohmann::ordered_json> rag_manage(const Places& places, const RagManageRequest& request,
                                          const RagRunTiming& timing = {});

// The answer line of the engine's standard output (invalid UTF-8 already replaced): the first
// line that, trimmed, begins with "{" and parses as JSON.
std::optional<nlohmann::ordered_json> find_result_line(std::string_view output);

}  // namespace orv::engines
