// agent_run through the dispatcher against the stand-in vendor: time from the call to the first
// Text event on the run's channel, and events per second over a whole turn of 2,000 chunks; side
// by side, the stand-in's own raw stream read straight through the HTTP layer.

#include <benchmark/benchmark.h>

#include <condition_variable>

#include "commands/register.hpp"
#include "commands/session_commands.hpp"
#include "host/dispatcher.hpp"
#include "host/page_link.hpp"
#include "http/request.hpp"
#include "llm/vendor.hpp"
#include "records/agent_db.hpp"
#include "standin_vendor.hpp"

namespace {

using nlohmann::json;
// Content events in one scripted reply; scenario() adds a finish event after them.
constexpr int kChunks = 2000;

// Counts events and notes the first Text.
class CountingChannel final : public orv::records::EventChannel {
 public:
  // Runs on the turn's side while the benchmark thread waits, hence the lock. The search matches
  // serialized text, so it relies on JSON written without a space after the colon.
  orv::Result<void> send(std::string text) override {
    std::lock_guard lock(m);
    if (!first_text && text.find("\"type\":\"Text\"") != std::string::npos) first_text = std::chrono::steady_clock::now();
    ++events;
    return {};
  }
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> first_text;
  // Counts events of every type, not just Text.
  std::size_t events = 0;
};

// Ignores the reference and hands out whatever channel is set now. The benchmark swaps it for each
// iteration, so one run at a time may be under way.
struct Opener final : orv::host::ChannelOpener {
  std::shared_ptr<CountingChannel> channel;
  std::shared_ptr<orv::host::Channel> open(orv::host::ChannelRef) override { return channel; }
};

// The call's answer; shared, since the dispatcher drops its responder once answered.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
};

struct Waiter final : orv::host::Responder {
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
  // The error is stored before done is set, under the same lock, so a waiter that sees done also
  // sees the error.
  void answer(orv::host::Reply reply) override {
    std::lock_guard lock(answer_->m);
    if (!reply) answer_->error = reply.error();
    answer_->done = true;
    answer_->cv.notify_all();
  }
};

json scenario() {
  // One character a chunk, drawn pseudo-randomly from a block of CJK characters: a text that never
  // repeats itself (a repeating tail trips the turn's loop guard, which retries the call).
  json events = json::array();
  // A fixed seed gives both benchmarks the same text in every process.
  std::uint32_t seed = 12345;
  for (int i = 0; i < kChunks; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the upper 16 bits of the seed and maps them to 0x4E00 through 0x9DFF, where every code
    // point needs three UTF-8 bytes. The first step gives seed 87628868, whose upper half is 1337,
    // so c is 0x5339 and the bytes are E5 8C B9.
    const char32_t c = 0x4E00 + (seed >> 16) % 0x5000;
    std::string ch;
    ch += static_cast<char>(0xE0 | (c >> 12));
    ch += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    ch += static_cast<char>(0x80 | (c & 0x3F));
    events.push_back({{"content", ch}});
  }
  events.push_back({{"finish", "stop"}});
  json replies = json::array();
  // One reply for each run, far more than the ten iterations use.
  for (int i = 0; i < 1000; ++i) replies.push_back({{"events", events}});
  return {{"replies", {{"*", replies}}}};
}

struct Setup {
  // The process id keeps two benchmark processes out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("run-bench-" + std::to_string(::getpid()));
  std::unique_ptr<orv::standin::StandinVendor> vendor;
  std::shared_ptr<orv::agent::AgentState> state;
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  orv::host::CommandTable table;
  orv::host::StateRegistry states;
  orv::host::ThreadPoolRunner pool{2};
  std::unique_ptr<orv::host::Dispatcher> dispatcher;
  Setup() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    vendor = std::move(*orv::standin::StandinVendor::start(scenario().dump()));
    state = std::make_shared<orv::agent::AgentState>(*orv::records::open_event_store(dir / "agent.db"), nullptr);
    auto services = std::make_shared<orv::commands::SessionServices>();
    services->vendor_origin = vendor->origin();
    // No waiting for tools, which would otherwise count into the time to the first Text.
    services->first_tools_wait = std::chrono::milliseconds(0);
    states.manage(state);
    states.manage<orv::host::ChannelOpener>(opener);
    states.manage(services);
    orv::commands::register_session_commands(table);
    dispatcher = std::make_unique<orv::host::Dispatcher>(table, states, pool);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

void BM_AgentRunWholePath(benchmark::State& st) {
  // Static, so the vendor, the database and the scenario are built once, outside the measured
  // loop, even if the framework calls this function again.
  static Setup setup;
  double first_ms = 0, events = 0, secs = 0;
  int n = 0;
  for (auto _ : st) {
    // A fresh channel for each iteration, so first_text starts empty and events at zero.
    setup.opener->channel = std::make_shared<CountingChannel>();
    auto waiter = std::make_unique<Waiter>();
    // Taken before the waiter moves into the call; afterwards this is the benchmark's way to the
    // answer.
    auto w = waiter->answer_;
    // The session id changes with n ("bench-0", "bench-1"), so no run carries the history of the
    // one before.
    orv::host::CommandCall call{"agent_run",
                                orv::host::Arguments(json{{"onEvent", "__CHANNEL__:1"},
                                                          {"message", "写点什么"},
                                                          {"depth", ""},
                                                          {"userToken", "t"},
                                                          {"sessionId", "bench-" + std::to_string(n)}}),
                                std::move(waiter)};
    // Taken after the arguments are built, so the counters below leave that work out.
    const auto start = std::chrono::steady_clock::now();
    setup.dispatcher->dispatch(call);
    {
      std::unique_lock lock(w->m);
      w->cv.wait(lock, [&] { return w->done; });
      if (w->error) {
        st.SkipWithError(w->error->c_str());
        break;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    auto& ch = *setup.opener->channel;
    first_ms += std::chrono::duration<double, std::milli>(*ch.first_text - start).count();
    events += static_cast<double>(ch.events);
    secs += std::chrono::duration<double>(end - start).count();
    ++n;
  }
  st.counters["first_text_ms"] = first_ms / n;
  // All events over all seconds, so a slow run weighs by its length; first_text_ms is a plain mean
  // over the runs.
  st.counters["events_per_s"] = events / secs;
}
// Real time, because the turn works on other threads while this one sleeps in the wait.
BENCHMARK(BM_AgentRunWholePath)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The peer: the same stream read raw through the HTTP layer, events counted by their blank lines.
void BM_StandinRawStream(benchmark::State& st) {
  auto vendor = std::move(*orv::standin::StandinVendor::start(scenario().dump()));
  double events = 0, secs = 0, first_ms = 0;
  int n = 0;
  for (auto _ : st) {
    orv::http::Request r;
    r.method = "POST";
    r.url = orv::llm::chat_completions_url(vendor->origin());
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"model":"m","messages":[],"stream":true})";
    const auto start = std::chrono::steady_clock::now();
    auto ex = std::move(*orv::http::Exchange::open(std::move(r)));
    (void)ex->wait_head();
    std::size_t count = 0;
    bool first = true;
    for (;;) {
      auto step = ex->read();
      // Any step other than data ends the loop, a failure as well as the normal end.
      if (step.kind != orv::http::Step::Kind::data) break;
      if (first) first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      first = false;
      // Searching on from p + 2 keeps one blank line from being counted twice.
      for (std::size_t p = step.bytes.find("\n\n"); p != std::string::npos; p = step.bytes.find("\n\n", p + 2)) ++count;
    }
    // Covers opening the exchange and reading it to the end, as the other benchmark covers
    // dispatch to answer.
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events += static_cast<double>(count);
    ++n;
  }
  st.counters["first_bytes_ms"] = first_ms / n;
  st.counters["events_per_s"] = events / secs;
}
BENCHMARK(BM_StandinRawStream)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
