#include "fed_stream.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace orv::host::gtk {

Result<> FedQueue::feed(std::string bytes) {
  std::function<void()> ready;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reader_gone_ || unread_ < window_; });
    if (reader_gone_) return fail("the page stopped reading");
    if (bytes.empty()) return {};
    unread_ += bytes.size();
    pieces_.push_back(std::move(bytes));
    ready = std::exchange(ready_, nullptr);
  }
  changed_.notify_all();
  if (ready) ready();
  return {};
}

void FedQueue::finish(Result<> outcome) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    if (!outcome) error_ = std::move(outcome).error();
    ready = std::exchange(ready_, nullptr);
  }
  changed_.notify_all();
  if (ready) ready();
}

bool FedQueue::finished() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void FedQueue::drop_reader() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    pieces_.clear();
    unread_ = 0;
    ready = std::exchange(ready_, nullptr);
  }
  changed_.notify_all();
  if (ready) ready();
}

FedQueue::Read FedQueue::take_locked(char* into, std::size_t room) {
  if (reader_gone_) return {std::nullopt, std::string("the read was cancelled")};
  if (!pieces_.empty()) {
    std::size_t n = 0;
    while (n < room && !pieces_.empty()) {
      auto& front = pieces_.front();
      const auto part = std::min(room - n, front.size() - front_taken_);
      std::memcpy(into + n, front.data() + front_taken_, part);
      n += part;
      front_taken_ += part;
      if (front_taken_ == front.size()) {
        pieces_.pop_front();
        front_taken_ = 0;
      }
    }
    unread_ -= n;
    changed_.notify_all();
    return {n, std::nullopt};
  }
  if (done_) {
    if (error_) return {std::nullopt, *error_};
    return {std::size_t{0}, std::nullopt};
  }
  return {};
}

FedQueue::Read FedQueue::take(char* into, std::size_t room) {
  std::lock_guard lock(mutex_);
  return take_locked(into, room);
}

FedQueue::Read FedQueue::take_waiting(char* into, std::size_t room) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto r = take_locked(into, room);
    if (r.count || r.error) return r;
    changed_.wait(lock);
  }
}

void FedQueue::on_ready(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (pieces_.empty() && !done_ && !reader_gone_) {
      ready_ = std::move(callback);
      return;
    }
  }
  callback();
}

namespace {

struct OrvFedStream {
  GInputStream parent_instance;
  std::shared_ptr<FedQueue>* queue;
  GCancellable* watched;  // the cancellable whose cancel drops the reader (not owned)
};

struct OrvFedStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(OrvFedStream, orv_fed_stream, G_TYPE_INPUT_STREAM)

std::shared_ptr<FedQueue> queue_of(GInputStream* stream) {
  return *reinterpret_cast<OrvFedStream*>(stream)->queue;
}

void complete(GTask* task, const FedQueue::Read& r) {
  if (r.error) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", r.error->c_str());
  } else {
    g_task_return_int(task, static_cast<gssize>(*r.count));
  }
  g_object_unref(task);
}

void watch_cancel(OrvFedStream* self, GCancellable* cancellable) {
  if (!cancellable || self->watched == cancellable) return;
  self->watched = cancellable;
  auto* held = new std::shared_ptr<FedQueue>(*self->queue);
  g_cancellable_connect(
      cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) { (*static_cast<std::shared_ptr<FedQueue>*>(data))->drop_reader(); }),
      held, [](gpointer data) { delete static_cast<std::shared_ptr<FedQueue>*>(data); });
}

// WebKit reads a response up to 8 KiB at a time and sends each read to the web process as one
// message; a message over 4 KiB travels in a shared-memory block of its own (made, mapped, copied
// and unmapped on both sides, each unmap flushing every core's page tables), which costs more
// than the copy itself. Reads of at most this size stay inside the message: half the program's
// work per byte and a third less time to the page.
constexpr gsize max_read = 3 * 1024;

// Reads that complete at once, nested: a main-loop turn for each piece would cap a large answer
// at a few MB/s. A piece that is there is handed over at once, up to this depth of nesting
// (a few hundred KiB); the next then waits for a loop turn, so the stack stays small and the
// window thread keeps drawing.
constexpr int max_nested_reads = 128;
thread_local int nested_reads = 0;

void complete_at_once(GInputStream* stream, GAsyncReadyCallback callback, gpointer user_data, gssize count) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GSimpleAsyncResult* result = g_simple_async_result_new(G_OBJECT(stream), callback, user_data, nullptr);
  g_simple_async_result_set_op_res_gssize(result, count);
  ++nested_reads;
  g_simple_async_result_complete(result);
  --nested_reads;
  g_object_unref(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer user_data) {
  auto* self = reinterpret_cast<OrvFedStream*>(stream);
  watch_cancel(self, cancellable);
  auto queue = queue_of(stream);
  auto* into = static_cast<char*>(buffer);
  count = std::min(count, max_read);
  auto r = queue->take(into, count);
  if (r.count && *r.count > 0 && nested_reads < max_nested_reads &&
      !(cancellable && g_cancellable_is_cancelled(cancellable))) {
    return complete_at_once(stream, callback, user_data, static_cast<gssize>(*r.count));
  }
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  if (r.count || r.error) return complete(task, r);
  // Nothing yet: the feeder (or the finish, or the cancel) completes the read.
  queue->on_ready([task, queue, into, count] { complete(task, queue->take_waiting(into, count)); });
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  if (G_IS_TASK(result)) return g_task_propagate_int(G_TASK(result), error);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return g_simple_async_result_get_op_res_gssize(G_SIMPLE_ASYNC_RESULT(result));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gssize read_sync(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto r = queue_of(stream)->take_waiting(static_cast<char*>(buffer), count);
  if (r.error) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", r.error->c_str());
    return -1;
  }
  return static_cast<gssize>(*r.count);
}

gboolean close_sync(GInputStream* stream, GCancellable*, GError**) {
  queue_of(stream)->drop_reader();
  return TRUE;
}

void orv_fed_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<OrvFedStream*>(object);
  (*self->queue)->drop_reader();
  delete self->queue;
  G_OBJECT_CLASS(orv_fed_stream_parent_class)->finalize(object);
}

void orv_fed_stream_class_init(OrvFedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orv_fed_stream_finalize;
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = read_sync;
  input->read_async = read_async;
  input->read_finish = read_finish;
  input->close_fn = close_sync;
}

void orv_fed_stream_init(OrvFedStream* self) {
  self->queue = nullptr;
  self->watched = nullptr;
}

}  // namespace

GInputStream* fed_input_stream_new(std::shared_ptr<FedQueue> queue) {
  auto* self = static_cast<OrvFedStream*>(g_object_new(orv_fed_stream_get_type(), nullptr));
  self->queue = new std::shared_ptr<FedQueue>(std::move(queue));
  return G_INPUT_STREAM(self);
}

}  // namespace orv::host::gtk
