#pragma once
#include <string>

namespace orv::agent {

// A new random UUID version 4 in its usual text form (lower-case, 8-4-4-4-12).
std::string new_uuid_v4();

}  // namespace orv::agent
