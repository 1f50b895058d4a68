#include "host/dispatcher.hpp"
#include "host/json_text_reply.hpp"

#include "orv/crash.hpp"
#include "orv/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include <atomic>
#include <mutex>
#include <exception>

namespace orv::host {

// The workers are our own threads, each with an alternate signal stack, so a fault on any of
// them (a stack overflow included) still leaves a crash report.
struct ThreadPoolRunner::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

ThreadPoolRunner::ThreadPoolRunner(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    impl_->threads.push_back(orv::crash::start_thread([io = &impl_->io] { io->run(); }));
  }
}

ThreadPoolRunner::~ThreadPoolRunner() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

void ThreadPoolRunner::post(std::move_only_function<void()> work) {
  boost::asio::post(impl_->io, [w = std::move(work)]() mutable { w(); });
}

namespace {

// Passes on the first answer of a deferred body and drops any later one. Opening a byte stream
// claims the answer only when the responder can stream, so the claim and the opening happen under
// one lock: an answer from another thread (a failure, a time-out) lands before or after it, never
// beside an open stream.
class AnswerOnce final : public JsonTextResponder {
 public:
  explicit AnswerOnce(std::unique_ptr<Responder> inner) : inner_(std::move(inner)) {}
  void answer(Reply reply) override {
    if (claim()) inner_->answer(std::move(reply));
  }
  void answer_json_text(Result<std::string> json_text) override {
    if (claim()) host::answer_json_text(*inner_, std::move(json_text));
  }
  void answer_bytes(Result<std::string> bytes) override {
    if (claim()) host::answer_bytes(*inner_, std::move(bytes));
  }
  std::unique_ptr<ByteStream> open_byte_stream(std::optional<std::uint64_t> length) override {
    std::lock_guard lock(mutex_);
    if (answered_ || !inner_) return nullptr;
    auto stream = host::open_byte_stream(*inner_, length);
    if (stream) answered_ = true;
    return stream;
  }

 private:
  // True once, for the first answer, when there is someone to answer.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (answered_) return false;
    answered_ = true;
    return inner_ != nullptr;
  }

  std::unique_ptr<Responder> inner_;
  std::mutex mutex_;
  bool answered_ = false;
};

void run_deferred(const CommandSpec& spec, CommandCall call, const StateRegistry& states) {
  auto once = std::make_shared<AnswerOnce>(std::move(call.responder));
  if (auto read = call.args.read(spec.name); !read) return once->answer(fail(std::move(read).error()));
  try {
    CommandContext ctx(spec.name, call.args, states);
    spec.deferred(ctx, once);
  } catch (const std::exception& e) {
    orv::crash::report_exception(std::current_exception());
    orv::log::error("app_lib::host", "[dispatch] command {} failed: {}", spec.name, e.what());
    once->answer(fail(std::string(e.what())));
  } catch (...) {
    orv::crash::report_exception(std::current_exception());
    orv::log::error("app_lib::host", "[dispatch] command {} failed", spec.name);
    once->answer(fail(std::string("unknown failure")));
  }
}

}  // namespace

void run_command(const CommandSpec& spec, CommandCall call, const StateRegistry& states) {
  if (spec.deferred) return run_deferred(spec, std::move(call), states);
  Reply reply = fail(std::string());
  if (auto read = call.args.read(spec.name); !read) {
    reply = fail(std::move(read).error());
  } else {
    // A body that throws has panicked: one crash report, then the page gets the error as usual.
    try {
      CommandContext ctx(spec.name, call.args, states);
      reply = spec.body(ctx);
    } catch (const std::exception& e) {
      orv::crash::report_exception(std::current_exception());
      orv::log::error("app_lib::host", "[dispatch] command {} failed: {}", spec.name, e.what());
      reply = fail(std::string(e.what()));
    } catch (...) {
      orv::crash::report_exception(std::current_exception());
      orv::log::error("app_lib::host", "[dispatch] command {} failed", spec.name);
      reply = fail(std::string("unknown failure"));
    }
  }
  if (call.responder) call.responder->answer(std::move(reply));
}

bool Dispatcher::dispatch(CommandCall& call) {
  const CommandSpec* spec = table_.find(call.name);
  if (!spec) return false;
  if (spec->runs == Runs::now) {
    run_command(*spec, std::move(call), states_);
  } else {
    workers_.post([spec, c = std::move(call), &states = states_]() mutable { run_command(*spec, std::move(c), states); });
  }
  return true;
}

void Dispatcher::dispatch_or_reject(CommandCall call) {
  if (dispatch(call)) return;
  if (call.responder) call.responder->answer(fail(unknown_command_text(call.name)));
}

}  // namespace orv::host
