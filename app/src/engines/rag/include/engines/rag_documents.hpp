#pragma once
// The knowledge-base document commands, each one management run of the engine (the file import
// retries a run that failed on a busy store).

#include "engines/rag_manage.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace orv::engines {

struct RagDocuments {
  Places places;
  RagRunTiming timing{};
  // The pause before the file import's next attempt.
  std::chrono::milliseconds retry_pause{300};
  // Runs one management request (the engine by default; tests may watch the requests).
  std::function<Result<nlohmann::ordered_json>(const RagManageRequest&)> run = {};

  // op "import", {"collection","path"}, 120 s, up to three attempts while the error names a lock,
  // "busy" or an "io error" (each such failure logs "[rag] import 第 {n} 次失败（疑似锁冲突），重试：{}").
  Result<nlohmann::ordered_json> import_file(std::string_view path, std::string_view collection) const;
  // op "import_dir", {"collection","path"} with the folder as "path", 600 s.
  Result<nlohmann::ordered_json> import_dir(std::string_view dir, std::string_view collection) const;
  // op "list", "{}", 30 s.
  Result<nlohmann::ordered_json> list() const;
  // op "remove", {"collection","source"}, 30 s.
  Result<nlohmann::ordered_json> remove(std::string_view source, std::string_view collection) const;

 private:
  Result<nlohmann::ordered_json> run_once(const RagManageRequest& request) const;
};

// The args text of a two-key request: compact, keys in byte order.
std::string rag_args_text(std::string_view key_a, std::string_view value_a, std::string_view key_b,
                          std::string_view value_b);

}  // namespace orv::engines
