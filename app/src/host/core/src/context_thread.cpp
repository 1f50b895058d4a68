/*
 * Runs one function on a new thread with a chosen stack size and waits for it, turning a throw
 * into a failed Result.
 */
#include "host/context_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace orv::host {

namespace {

struct Job {
  std::function<void()> build;
  std::string failure;
  bool failed = false;
};

void* context_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "orv-context");
  // An exception leaving a thread's main function would end the process, so it is stored in the
  // job for the waiting thread.
  try {
    job->build();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<> run_on_context_thread(std::function<void()> build) {
  // The job lives on this stack frame; the join below keeps it alive until the thread is done with
  // it.
  Job job{std::move(build), {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_thread_stack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_main, &job);
  pthread_attr_destroy(&attr);
  // pthread calls return the error code itself and do not set errno.
  if (rc != 0) return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  if (const int jr = pthread_join(thread, nullptr); jr != 0) {
    return fail(fmt::format("waiting for the context thread failed: {}", std::strerror(jr)));
  }
  if (job.failed) return fail(std::move(job.failure));
  return {};
}

}  // namespace orv::host
