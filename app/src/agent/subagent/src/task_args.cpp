/*
 * Turns the argument text of a task call into a TaskArgs, or into an error text that says what did
 * not fit. Two shapes are accepted: an object with both members by name, or an array of exactly
 * two strings, description first. run_subagent calls this before it creates anything.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "subagent/run_subagent.hpp"

namespace orv::subagent {
namespace {

// Words the found value for the error texts; booleans and numbers show their value, while a
// string's content is left out.
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return fmt::format("number `{}`", v.dump());
  }
}

}  // namespace

orv::Result<TaskArgs> read_task_args(std::string_view arguments) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(arguments);
  } catch (const nlohmann::json::parse_error& e) {
    return orv::fail(fmt::format("invalid JSON at byte {}", e.byte));
  }
  if (value.is_array()) {
    if (value.size() != 2) return orv::fail(fmt::format("invalid length {}, expected struct TaskArgs with 2 elements", value.size()));
    // Elements are counted from 0: ["a", 5] fails with "number `5`" at element 1.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!value[i].is_string())
        return orv::fail(fmt::format("invalid type: {}, expected a string at element {}", type_name(value[i]), i));
    }
    return TaskArgs{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return orv::fail(fmt::format("invalid type: {}, expected struct TaskArgs", type_name(value)));
  TaskArgs args;
  // Fields are checked in this order, so {} reports `description` as missing. Other members are
  // ignored, and empty strings pass.
  for (auto [field, out] : {std::pair<const char*, std::string*>{"description", &args.description},
                            std::pair<const char*, std::string*>{"subagent_type", &args.subagent_type}}) {
    auto it = value.find(field);
    if (it == value.end()) return orv::fail(fmt::format("missing field `{}`", field));
    if (!it->is_string())
      return orv::fail(fmt::format("invalid type: {}, expected a string for field `{}`", type_name(*it), field));
    *out = it->get<std::string>();
  }
  return args;
}

}  // namespace orv::subagent
