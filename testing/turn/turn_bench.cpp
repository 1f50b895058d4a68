// Per-round overhead of assembling the request: system prompt, stored history and the
// compaction size check, for sessions of 100, 1,000 and 5,000 stored messages. And the answer
// guards over one long streamed answer, against recounting the whole answer on every delta.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "agent/turn_request.hpp"
#include "orv/uuid.hpp"
#include "records/agent_db.hpp"
#include "records/event_store.hpp"
#include "turn/compaction.hpp"
#include "turn/messages.hpp"
#include "turn/routing.hpp"
#include "turn/stream_guards.hpp"
#include "turn/text.hpp"

namespace {

// Holds a temporary directory with a store of generated messages. The name joins process id and
// message count, so two running processes, or two sizes in one process, do not share a database.
// The directory is wiped first because a run that died could have left one under a reused process
// id.
struct Session {
  std::filesystem::path dir;
  std::shared_ptr<orv::records::EventStore> store;
  explicit Session(int messages) {
    dir = std::filesystem::temp_directory_path() / ("turn-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = *orv::records::open_event_store(dir / "agent.db");
    (void)store->create_session_row("s", std::nullopt, "general", std::nullopt);
    for (int i = 0; i < messages; ++i) {
      orv::records::MessageRow row{orv::new_uuid_v4(), "s", i % 2 ? "assistant" : "user",
                                   "这是第 " + std::to_string(i) + " 条消息，内容大约有五十个字符，用来模拟一次普通的对话往来。", {}, {}, {}};
      // i % 10 == 5 picks odd indexes, which are assistant rows, so one row in ten carries a tool
      // call: 10 of 100, 500 of 5,000.
      if (i % 10 == 5) row.tool_calls = R"([{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"c1","type":"function"}])";
      (void)store->persist_message(row);
    }
  }
  ~Session() {
    // Releases this reference to the store before its directory is deleted from under the database
    // file.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Filling the store happens before the loop, so the timing covers building the messages and the
// compaction check but not the inserts.
void BM_RoundAssembly(benchmark::State& state) {
  Session session(static_cast<int>(state.range(0)));
  orv::agent::TurnRequest req;
  req.session_id = "s";
  req.message = "帮我整理一下这份报价然后发给客户";
  const auto route = orv::turn::choose_route(req.message, false, false);
  for (auto _ : state) {
    auto built = orv::turn::build_turn_messages(*session.store, "s", req, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(orv::turn::compaction_needed(built->messages, route));
  }
  state.SetLabel(std::to_string(state.range(0)) + " stored messages");
}
BENCHMARK(BM_RoundAssembly)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A 100,000-character answer without repetition, streamed in deltas of 4 characters.
std::vector<std::string> answer_deltas() {
  // The fixed seed gives both answer benchmarks identical text, which makes their times
  // comparable.
  std::vector<std::string> out;
  std::uint32_t x = 7;
  for (int i = 0; i < 25000; ++i) {
    std::string d;
    for (int k = 0; k < 4; ++k) {
      // Unsigned overflow wraps by definition. The low bits of such a generator repeat quickly, so
      // the character is taken from the upper 16.
      x = x * 1103515245u + 12345u;
      // Code points run from 0x4E00 to 0x59B7, which UTF-8 encodes in exactly three bytes, as
      // built below.
      const char32_t c = 0x4E00 + (x >> 16) % 3000;
      d += static_cast<char>(0xE0 | (c >> 12));
      d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      d += static_cast<char>(0x80 | (c & 0x3F));
    }
    out.push_back(std::move(d));
  }
  return out;
}

void BM_AnswerGuard(benchmark::State& state) {
  const auto deltas = answer_deltas();
  for (auto _ : state) {
    // A fresh guard for each iteration keeps counts from the previous answer out of this one.
    orv::turn::StreamGuards guards(false);
    std::string text;
    for (const auto& d : deltas) {
      text += d;
      benchmark::DoNotOptimize(guards.after_text(text));
    }
  }
  state.SetLabel("100,000 characters, counted as they arrive");
}
BENCHMARK(BM_AnswerGuard)->Unit(benchmark::kMillisecond);

// Peer: the same answer with the whole text recounted on every delta.
void BM_AnswerGuardRecount(benchmark::State& state) {
  const auto deltas = answer_deltas();
  for (auto _ : state) {
    std::string text;
    std::size_t baseline = 0;
    for (const auto& d : deltas) {
      text += d;
      const std::size_t n = orv::turn::char_count(text);
      // With 4 characters per delta the first check comes at 152 characters, and the next at 304.
      if (n - baseline >= 150) {
        baseline = n;
        benchmark::DoNotOptimize(orv::turn::tail_repeats(text));
      }
    }
  }
  state.SetLabel("100,000 characters, recounted per delta");
}
BENCHMARK(BM_AnswerGuardRecount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
