/*
 * Builds the chat address by plain joining; no slash is adjusted.
 */
#include "llm/vendor.hpp"

namespace orv::llm {

std::string chat_completions_url(std::string_view origin) {
  std::string url(origin);
  url += kChatBasePath;
  url += "/chat/completions";
  return url;
}

}  // namespace orv::llm
