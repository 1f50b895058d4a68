#pragma once
// The enable_capability tool: the model asks for one of the switchable capabilities (the built-in
// tool servers). It never switches on what the user switched off, answers at once for a server
// already running, otherwise starts the server and tells the interface through CapabilityEnabled
// or, when the engine is not installed, CapabilityNeedsDownload. Every outcome is a text for the
// model; nothing fails.

#include <string>
#include <string_view>

#include "agent/agent_state.hpp"
#include "dispatch/tool_servers.hpp"
#include "records/agent_event.hpp"

namespace orv::dispatch {

// arguments: the call's JSON text, {"capability": id, "reason": text}; reason is not read.
std::string enable_capability_tool(std::string_view arguments, records::EventChannel& events,
                                   agent::AgentState& state, ToolServers& servers);

}  // namespace orv::dispatch
