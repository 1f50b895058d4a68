/*
 * Parses the model's argument text and picks typed members from it, giving none instead of an
 * error when a member is absent or of another type.
 */
#include "args.hpp"

#include <cstring>

#include "orv/tool_arguments.hpp"

namespace orv::tools::detail {

orv::Result<nlohmann::json> parse_arguments(std::string_view text) {
  auto read = orv::tool_arguments::read(text);
  if (!read) return orv::fail(std::move(read).error());
  return std::move(read->value);
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Integers held as signed are accepted from zero up: 5 gives 5, while -1 and 5.0 give none.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string missing(const char* key) { return std::string("缺少 ") + key; }

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU form of strerror_r: the returned pointer need not be buf, so the text must be
  // read through it.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orv::tools::detail
