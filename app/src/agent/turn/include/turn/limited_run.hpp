#pragma once
// A turn under a time limit: the one place where a turn gets a thread of its own, is waited for
// up to its limit, and is given up when the limit passes first. Submission runs every user turn
// through it (the force-idle limit); a nested turn (a delegated sub-agent) runs through it with
// its own limit and a gate inside its parent's.
//
// Giving up is three things, in this order: the turn's gate is shut (from then on none of its
// sends or row writes lands), its cancel token is fired (work started with it learns of the
// stop), and its thread is left in `AgentState::turn_threads` until it notices the stop; it is
// never detached, so shutdown and tests can join it. The turn's work owns what it uses
// (shared_ptr, moved values), since it may outlive the caller.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "agent/turn_threads.hpp"
#include "turn/turn_gate.hpp"

namespace orv::turn {

struct TurnLimit {
  std::chrono::milliseconds limit;
  std::shared_ptr<TurnGate> gate;  // shut when the limit passes first
  agent::CancelToken cancel;       // fired when the limit passes first
};

// Runs work on a thread of `threads` and waits up to the limit. The work's outcome when it ends
// in time (also when it ends in the same moment as the limit); nullopt when the limit passed
// first and the turn was given up. An exception escaping work becomes the outcome
// "turn 内部错误: {}". Throws what std::thread throws when no thread can be started; nothing was
// run then.
std::optional<agent::TurnOutcome> run_under_limit(agent::TurnThreads& threads, const TurnLimit& limit,
                                                  std::function<agent::TurnOutcome()> work);

// The same without blocking the caller: a second thread of `threads` waits, and on_end gets what
// the blocking form returns, on that thread, once the turn ended or was given up (a given-up
// turn's own thread may still run then). When the turn's thread cannot be started, on_end gets
// the internal-error outcome. Throws what std::thread throws when the waiting thread cannot be
// started; nothing was run and on_end is not called then.
void start_under_limit(std::shared_ptr<agent::TurnThreads> threads, TurnLimit limit, std::function<agent::TurnOutcome()> work,
                       std::function<void(std::optional<agent::TurnOutcome>)> on_end);

// The outcome text of an exception escaping a turn.
agent::TurnOutcome internal_error_outcome(const char* what);

}  // namespace orv::turn
