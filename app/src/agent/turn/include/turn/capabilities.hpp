#pragma once
// The fixed catalogue of switchable capabilities (= built-in tool-server names).

#include <span>
#include <string_view>

namespace orv::turn {

struct CapabilityInfo {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool flag;
};

std::span<const CapabilityInfo> capability_catalogue();
const CapabilityInfo* find_capability(std::string_view id);

}  // namespace orv::turn
