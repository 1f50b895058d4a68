// Parser throughput on a large recorded stream, and how fast a cancel ends a live stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "llm/client.hpp"
#include "llm/sse.hpp"
#include "standin_vendor.hpp"

using namespace orv::llm;

namespace {

// A reply as the vendor streams it: reasoning, then answer text, keep-alives, a tool call and the
// usage, about 32 MiB in all, in deltas of a few characters.
const std::string& recorded_stream() {
  static const std::string stream = [] {
    std::string s;
    int i = 0;
    while (s.size() < (32u << 20)) {
      const char* field = i % 3 == 0 ? "reasoning_content" : "content";
      s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
           "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"";
      s += field;
      s += "\":\"词元 token ";
      s += std::to_string(i);
      s += "\"},\"finish_reason\":null}]}\n\n";
      if (i % 500 == 0) s += ": keep-alive\n\n";
      ++i;
    }
    s += "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":"
         "{\"name\":\"read\",\"arguments\":\"{}\"}}]}}]}\n\n";
    s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9}}\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

// Feeds the stream in network-sized reads (16 KiB) and drains every chunk.
void BM_ParseRecordedStream(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const std::size_t read_size = static_cast<std::size_t>(state.range(0));
  std::size_t chunks = 0;
  for (auto _ : state) {
    SseDecoder decoder;
    for (std::size_t pos = 0; pos < stream.size(); pos += read_size) {
      auto r = decoder.feed(std::string_view(stream).substr(pos, read_size));
      if (!r) state.SkipWithError("feed failed");
      while (auto c = decoder.pop()) {
        benchmark::DoNotOptimize(*c);
        ++chunks;
      }
    }
    decoder.finish();
    while (decoder.pop()) ++chunks;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseRecordedStream)->Arg(16 << 10)->Arg(256)->Unit(benchmark::kMillisecond);

// Time from firing the stop signal, while the reader waits on a stalled stream, until next()
// has returned and the exchange is closed.
void BM_CancelMidStream(benchmark::State& state) {
  auto vendor = orv::standin::StandinVendor::start(
      R"({"replies":{"*":[]},"exhausted":{"events":[{"content":"first"},{"hang":true}]}})");
  if (!vendor) {
    state.SkipWithError(vendor.error().c_str());
    return;
  }
  ChatRequest request;
  request.model = "m";
  request.messages = {ChatMessage::user("hi")};
  double total_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = send_stream_request_to((*vendor)->origin(), "tok", request);
    if (!reader || (*reader)->next(std::chrono::seconds(10)).kind != StreamNext::Kind::chunk) {
      state.SkipWithError("stream did not start");
      break;
    }
    orv::agent::CancelToken stop;
    std::chrono::steady_clock::time_point fired;
    std::thread presser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fired = std::chrono::steady_clock::now();
      stop.fire();
    });
    state.ResumeTiming();
    auto next = (*reader)->next(std::chrono::seconds(30), &stop);
    reader->reset();
    const auto done = std::chrono::steady_clock::now();
    state.PauseTiming();
    presser.join();
    if (next.kind != StreamNext::Kind::cancelled) state.SkipWithError("not cancelled");
    const double us = std::chrono::duration<double, std::micro>(done - fired).count();
    total_us += us;
    state.SetIterationTime(us / 1e6);
    state.ResumeTiming();
  }
  state.counters["cancel_us"] = benchmark::Counter(total_us, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CancelMidStream)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
