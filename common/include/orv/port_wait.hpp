#pragma once
// Waiting until a local TCP port accepts connections (a started child's listener).

#include <chrono>
#include <cstdint>

namespace orv::net {

struct PortWaitLimits {
  std::chrono::milliseconds total{20'000};    // no attempt begins after this
  std::chrono::milliseconds connect{2'000};   // one connection attempt
  std::chrono::milliseconds pause{500};       // between failed attempts
};

// True when a TCP connection to 127.0.0.1:`port` succeeded before the deadline (it is closed at
// once, nothing sent). The deadline is tested before each attempt only, so the call can last up
// to about total + connect + pause.
bool wait_for_port(std::uint16_t port, const PortWaitLimits& limits = {});

}  // namespace orv::net
