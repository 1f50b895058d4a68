/*
 * Adapts the llm layer's SSE reader to the ModelStream interface. Sending a request opens a
 * reader, and on success it is wrapped in a stream that owns it; each later read maps one reader
 * outcome to one stream step.
 */
#include "turn/vendor_model_client.hpp"

#include <algorithm>

namespace orv::turn {
namespace {

class VendorStream final : public ModelStream {
 public:
  explicit VendorStream(std::unique_ptr<llm::SseReader> reader) : reader_(std::move(reader)) {}

  StreamStep next(std::chrono::steady_clock::time_point deadline, const agent::CancelToken& cancel) override {
    // The reader takes a remaining time, not a deadline. A deadline 40 ms in the past gives 0
    // instead of -40.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    auto n = reader_->next(left, &cancel);
    switch (n.kind) {
      case llm::StreamNext::Kind::chunk: return std::move(n.chunk);
      case llm::StreamNext::Kind::end: return StreamEnded{};
      case llm::StreamNext::Kind::error: return StreamFailed{std::move(n.error)};
      case llm::StreamNext::Kind::timed_out: return StreamTimedOut{};
      case llm::StreamNext::Kind::cancelled: return StreamCancelled{};
    }
    // Reached only if the kind matches none of the cases; the stream then counts as ended.
    return StreamEnded{};
  }

 private:
  std::unique_ptr<llm::SseReader> reader_;
};

}  // namespace

orv::Result<std::unique_ptr<ModelStream>> VendorModelClient::send(const llm::ChatRequest& request,
                                                                  std::string_view user_token,
                                                                  const agent::CancelToken& cancel) {
  // A set origin_ picks the destination explicitly; limits and cancellation are the same either
  // way.
  auto reader = origin_ ? llm::send_stream_request_to(*origin_, user_token, request, limits_, &cancel)
                        : llm::send_stream_request(user_token, request, limits_, &cancel);
  if (!reader) return orv::fail(reader.error());
  return std::unique_ptr<ModelStream>(std::make_unique<VendorStream>(std::move(*reader)));
}

}  // namespace orv::turn
