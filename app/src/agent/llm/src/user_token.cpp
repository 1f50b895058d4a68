/*
 * Keeps one process-wide token behind a reader-writer lock. Readers receive their own copy, so a
 * later replacement never changes text already handed out.
 */
#include "llm/user_token.hpp"

#include <mutex>
#include <shared_mutex>

namespace orv::llm {

namespace {
struct TokenStore {
  std::shared_mutex mutex;
  std::string token;
};
TokenStore& store() {
  static TokenStore s;
  return s;
}
}  // namespace

void set_user_token(std::string_view token) {
  auto& s = store();
  std::unique_lock lock(s.mutex);
  s.token.assign(token);
}

std::string current_user_token() {
  auto& s = store();
  std::shared_lock lock(s.mutex);
  return s.token;
}

}  // namespace orv::llm
