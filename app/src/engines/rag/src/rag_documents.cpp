/*
 * Turns each document command into a management request, made of an operation name, a JSON
 * argument text and a time limit, and passes it through run_once. Answers and errors come back
 * unchanged. Only import_file repeats a failed request, judging by the error text whether another
 * attempt is worthwhile.
 */
#include "engines/rag_documents.hpp"

#include "orv/log.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <thread>

namespace orv::engines {

namespace {

constexpr std::string_view log_target = "app_lib";

// This is a plain substring test on the lower-cased text, so a word such as "blocked" matches too.
bool looks_like_lock_conflict(std::string_view error) {
  const auto lowered = text::to_lower_unicode(error);
  return lowered.find("lock") != std::string::npos || lowered.find("busy") != std::string::npos ||
         lowered.find("io error") != std::string::npos;
}

}  // namespace

std::string rag_args_text(std::string_view key_a, std::string_view value_a, std::string_view key_b,
                          std::string_view value_b) {
  nlohmann::json object = nlohmann::json::object();  // a sorted map: keys in byte order
  object[std::string(key_a)] = std::string(value_a);
  object[std::string(key_b)] = std::string(value_b);
  // dump escapes quotes and backslashes, so paths can be passed as they are, but it throws on
  // invalid UTF-8.
  return object.dump();
}

Result<nlohmann::ordered_json> RagDocuments::run_once(const RagManageRequest& request) const {
  // When run is set it replaces the engine entirely, and places and timing are not used.
  if (run) return run(request);
  return rag_manage(places, request, timing);
}

Result<nlohmann::ordered_json> RagDocuments::import_file(std::string_view path, std::string_view collection) const {
  const RagManageRequest request{"import", rag_args_text("collection", collection, "path", path), 120};
  constexpr int attempts = 3;
  Result<nlohmann::ordered_json> last = fail(std::string());
  for (int n = 1; n <= attempts; ++n) {
    last = run_once(request);
    if (last) return last;
    // Other errors, a timeout among them, return at once. Each attempt has its own 120 second
    // limit, and the pause blocks the calling thread.
    if (!looks_like_lock_conflict(last.error())) return last;
    log::warn(log_target, "[rag] import 第 {} 次失败（疑似锁冲突），重试：{}", n, last.error());
    std::this_thread::sleep_for(retry_pause);
  }
  return last;
}

Result<nlohmann::ordered_json> RagDocuments::import_dir(std::string_view dir, std::string_view collection) const {
  return run_once({"import_dir", rag_args_text("collection", collection, "path", dir), 600});
}

Result<nlohmann::ordered_json> RagDocuments::list() const { return run_once({"list", "{}", 30}); }

Result<nlohmann::ordered_json> RagDocuments::remove(std::string_view source, std::string_view collection) const {
  return run_once({"remove", rag_args_text("collection", collection, "source", source), 30});
}

}  // namespace orv::engines
