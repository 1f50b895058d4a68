/*
 * Joins an agent id and a work directory with "@"; "general" without a directory gives
 * "general@default".
 */
#include "agent/agent_state.hpp"

namespace orv::agent {

std::string session_cache_key(const std::string& agent_id, const std::optional<std::string>& work_dir) {
  return agent_id + "@" + (work_dir ? *work_dir : std::string("default"));
}

}  // namespace orv::agent
