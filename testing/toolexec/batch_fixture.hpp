#pragma once
// A real tool batch's surroundings on a real agent.db: session "s1" with a work directory of the
// test's own, its agent state, a recording event channel and the turn's stop.

#include <memory>

#include "../records/recording_channel.hpp"
#include "../records/store_fixture.hpp"
#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"

namespace orv::toolexec::test_support {

class BatchOnAStore : public orv::records::test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    state = std::make_shared<agent::AgentState>(store_, nullptr);
    request.session_id = "s1";
    request.work_dir = session_with_work_dir("s1");
  }
  std::shared_ptr<agent::AgentState> state;
  agent::TurnRequest request;
  orv::testing::RecordingChannel channel;
  agent::CancelToken cancel;
};

}  // namespace orv::toolexec::test_support
