#pragma once
// Every time limit of a turn in one place. Production uses the defaults; tests scale them down.
// Texts that show a limit (notes, log lines) always name the production figures.

#include <chrono>

namespace orv::turn {

struct TurnTimings {
  using ms = std::chrono::milliseconds;
  ms first_chunk{60'000};          // wait for the first chunk of a try
  ms stall{30'000};                // wait between chunks
  ms retry_base{500};              // pause before try n+1: retry_base * 2^n
  ms total_time{1'800'000};        // total-time stop (doubled when deeper)
  ms force_idle{1'860'000};        // force-idle limit of a submitted turn (deeper: +1,800 s)
  ms compaction{180'000};          // deadline of one compaction
  ms subagent{600'000};            // a delegated sub-agent's turn (deeper: 900 s)

  std::chrono::milliseconds total_time_for(bool deeper) const { return deeper ? total_time * 2 : total_time; }
  std::chrono::milliseconds subagent_for(bool deeper) const { return deeper ? subagent * 3 / 2 : subagent; }
  std::chrono::milliseconds force_idle_for(bool deeper) const {
    return deeper ? force_idle + (total_time_for(true) - total_time) : force_idle;
  }
};

}  // namespace orv::turn
