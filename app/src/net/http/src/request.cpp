/*
 * Runs one HTTP request per Exchange on libcurl's multi interface, without a thread of its own.
 * open checks the request, takes a multi handle from a pool and adds an easy handle to it; the
 * network work then happens inside wait_head and read, which alternate between running the
 * transfer and polling. While it runs, libcurl calls on_header and on_body, which fill the
 * Transfer state that those loops test after each pass. A cancel from another thread sets a flag
 * and wakes the poll. The free function perform drives the same calls to the end and gathers the
 * result.
 */
#include "http/request.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

namespace orv::http {

namespace {

using Clock = std::chrono::steady_clock;

// Past this many bytes waiting for the reader, the transfer pauses until read() takes them.
constexpr std::size_t kPauseAt = 256u * 1024u;

// open calls this before it creates a handle, so concurrent first requests wait here until libcurl
// is set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Name-resolution and TLS-session caches shared by every request of the process.
class SharedCaches {
 public:
  // Built on first use, which open reaches only after global_init. Null when libcurl could not
  // create the share; the request then runs with caches of its own.
  static CURLSH* get() {
    static SharedCaches caches;
    return caches.share_;
  }

 private:
  SharedCaches() {
    share_ = curl_share_init();
    if (!share_) return;
    // libcurl does no locking of its own on a share, so these callbacks must be set before handles
    // on different threads use it.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedCaches() {
    if (share_) curl_share_cleanup(share_);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The kind of data picks the mutex, so a DNS lookup and a TLS session lookup need not wait for
    // each other. The modulo keeps the index inside the array.
    static_cast<SharedCaches*>(self)->mutexes_[static_cast<std::size_t>(data) % kSlots].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[static_cast<std::size_t>(data) % kSlots].unlock();
  }
  static constexpr std::size_t kSlots = 16;
  std::array<std::mutex, kSlots> mutexes_;
  CURLSH* share_ = nullptr;
};

// Multi handles kept between requests: each carries its own connection cache, so the next
// request to the same host reuses the connection of a finished one.
class MultiPool {
 public:
  static MultiPool& instance() {
    static MultiPool pool;
    return pool;
  }
  // Takes the handle released last, or makes a new one when none is idle. The result can be null,
  // which open tests.
  CURLM* acquire() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  ~MultiPool() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }
  // The handle must have no easy handle attached any more; ~Transfer removes its own first. When
  // the pool already holds kMaxIdle handles this one is destroyed, outside the lock because
  // closing its connections can take time.
  void release(CURLM* m) {
    if (!m) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

// Folds only A to Z, so the outcome does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Accepts visible ASCII without HTTP separators: "X-Id" passes, "X Id" and "X:Id" do not. Line
// breaks fail too, so a method or header name cannot split the request.
bool valid_token(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// The back is also stripped of CR and LF, because libcurl hands over header lines with their line
// ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The cast drops fractions, so one is added to wait past the deadline rather than just short of
// it: 2.7 ms gives 3. Without it, a remainder of 0.4 ms would become 0 and the wait loop would
// spin.
int poll_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// Zero or less means no deadline, for the limits as well as for a caller's max_wait. The second
// test keeps `start + d` from overflowing, which the default max_wait of milliseconds::max() would
// otherwise cause.
Clock::time_point after(Clock::time_point start, std::chrono::milliseconds d) {
  if (d.count() <= 0) return Clock::time_point::max();
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)) {
    return Clock::time_point::max();
  }
  return start + d;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// The flag is set before the wakeup, so the woken loop sees it. The lock is held while waking, so
// detach cannot return, and the multi handle cannot go back to the pool, until this is done. A
// wakeup sent while nobody polls makes the next poll return at once.
void Canceller::fire() {
  std::lock_guard<std::mutex> hold(mutex_);
  fired_ = true;
  for (void* m : multis_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

bool Canceller::fired() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return fired_;
}

// Does not look at `fired_`: an exchange given an already fired canceller finds out at the test in
// its first wait.
void Canceller::attach(void* multi) {
  std::lock_guard<std::mutex> hold(mutex_);
  multis_.push_back(multi);
}

void Canceller::detach(void* multi) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase(multis_, multi);
}

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Holds all state of one exchange and must stay at one address, because libcurl keeps raw pointers
// to this object, to `errbuf` and to the request body until the easy handle is gone.
struct Exchange::Transfer {
  Request request;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Canceller> canceller;
  bool attached = false;
  Clock::time_point head_deadline = Clock::time_point::max();
  Clock::time_point total_deadline = Clock::time_point::max();

  Head head;
  bool head_done = false;
  std::string pending;  // body bytes not yet handed over
  bool paused = false;
  std::uint64_t body_total = 0;  // bytes accepted from libcurl (pending + handed over)
  std::uint64_t handed = 0;
  bool over_cap = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Failure> failure;  // final, once set
  bool cancelled = false;

  // The order matters. Detaching comes first, so a late fire cannot wake a multi handle that
  // already serves another exchange. The easy handle leaves the multi before it is cleaned up, and
  // the header list is freed after the easy handle that refers to it. Null members are allowed, as
  // open can give up halfway and drop may have cleared `easy`.
  ~Transfer() {
    if (canceller && attached) canceller->detach(multi);
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    MultiPool::instance().release(multi);
  }

  // Called once per header line. It returns the full size on every path, since any other count
  // makes libcurl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view line(data, size * n);
    if (self->head_done) return line.size();  // trailers
    // A status line starts a new head, so headers gathered from a 1xx answer or a followed
    // redirect are thrown away.
    if (line.starts_with("HTTP/")) {
      self->head.headers.clear();
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return line.size();  // 1xx: another head follows
      // A redirect without a Location is not followed, so no other head would come; it falls
      // through and becomes the final answer.
      if (self->request.max_redirects > 0 && is_redirect(code)) {
        const auto location = self->head.header("location");
        if (location && !location->empty()) {
          // libcurl follows it, and the next head is the one that counts; or, past the limit, it
          // fails the transfer with "too many redirects", and that failure is the answer.
          return line.size();
        }
      }
      self->head.status = code;
      self->head_done = true;
      // libcurl reports -1 when the length is unknown, which leaves content_length unset. A
      // declared 0 is kept as 0.
      curl_off_t length = -1;
      if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        self->head.content_length = static_cast<std::uint64_t>(length);
      }
      char* url = nullptr;
      if (curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) self->head.effective_url = url;
      return line.size();
    }
    // Splits at the first colon, so a value may contain more of them. Lines without a colon are
    // skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->head.headers.push_back(
          Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return line.size();
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view bytes(data, size * n);
    if (!self->head_done) {
      // A body before the final head: the body of a followed redirect or of a 1xx; not ours.
      return bytes.size();
    }
    // The test comes before the append, so `pending` can pass kPauseAt by one piece. The refused
    // bytes are not lost: libcurl delivers them again after the pause.
    if (self->pending.size() >= kPauseAt) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::uint64_t cap = self->request.limits.max_body;
    // With a cap of 10 and 8 bytes taken, a piece of 5 leaves room for 2: those are kept, the
    // total becomes 10 and `over_cap` is set. A body of exactly 10 bytes does not get here.
    if (cap > 0 && self->body_total + bytes.size() > cap) {
      const auto room = static_cast<std::size_t>(cap - self->body_total);
      self->pending.append(bytes.substr(0, room));
      self->body_total += room;
      self->over_cap = true;
      // libcurl turns this into CURLE_WRITE_ERROR, which is why read tests `over_cap` before it
      // looks at the result.
      return 0;  // ends the transfer
    }
    self->pending.append(bytes);
    self->body_total += bytes.size();
    return bytes.size();
  }

  // Runs whatever the sockets allow without waiting.
  void perform() {
    // After drop the easy handle is gone, so a finished transfer must not be run again.
    if (done) return;
    int running = 0;
    // on_header and on_body run inside this call, on the caller's thread, so Transfer needs no
    // lock.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // curl_easy_pause can call on_body before it returns. The flag is therefore cleared first: if
  // that call pauses again, clearing it afterwards would lose the new pause and the transfer would
  // stall.
  void resume_if_paused() {
    if (paused && pending.size() < kPauseAt) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  // The failure of a finished transfer (result != OK), in our terms.
  Failure finished_failure() const {
    // libcurl uses one code for connect and total timeouts, so the clock decides. With a total
    // limit of 1000 ms, a timeout at 960 ms counts as total_timeout and one at 300 ms as a
    // transport failure. The 50 ms margin covers a libcurl timer that fires slightly early.
    if (result == CURLE_OPERATION_TIMEDOUT && request.limits.total_timeout.count() > 0 &&
        Clock::now() >= total_deadline - std::chrono::milliseconds(50)) {
      return Failure{Failure::Kind::total_timeout, describe_transport_error(result, errbuf)};
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
      return Failure{Failure::Kind::builder, describe_transport_error(result, errbuf)};
    }
    return Failure{Failure::Kind::transport, describe_transport_error(result, errbuf)};
  }

  // Gives texts such as "connection timeout: no response head within 5000 ms", with the limit as
  // configured rather than the time that passed.
  Failure timeout_failure(Failure::Kind kind) const {
    const auto limit = kind == Failure::Kind::head_timeout ? request.limits.head_timeout : request.limits.total_timeout;
    return Failure{kind, "connection timeout: no " + std::string(kind == Failure::Kind::head_timeout ? "response head" : "complete response") +
                             " within " + std::to_string(limit.count()) + " ms"};
  }

  // One pass of waiting: returns false when `until` passed.
  bool wait_until(Clock::time_point until) {
    const auto now = Clock::now();
    if (now >= until) return false;
    // Returns on socket activity, on a timer of libcurl, on a wakeup from fire or when the time is
    // up. True therefore means only that the caller should look again.
    curl_multi_poll(multi, nullptr, 0, until == Clock::time_point::max() ? INT_MAX : poll_ms(until - now), nullptr);
    return true;
  }

  // Can be called repeatedly. `result` stays as it was, possibly CURLE_OK, so every caller must
  // also have set `cancelled`, `failure` or `over_cap`; otherwise read would take the dropped
  // transfer for a complete body. The multi handle stays until the destructor.
  void drop() {
    if (multi && easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    done = true;
  }
};

Exchange::Exchange(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Exchange::~Exchange() = default;

// All checks come before the first libcurl call, so a refused request costs no handle. Error texts
// name the header but leave its value out.
orv::Result<std::unique_ptr<Exchange>> Exchange::open(Request request) {
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) {
    return orv::fail("builder error: only http and https URLs are allowed");
  }
  if (!valid_token(request.method)) return orv::fail("builder error: invalid HTTP method");
  for (const auto& h : request.headers) {
    if (!valid_token(h.name)) return orv::fail("builder error: invalid header name");
    if (!valid_header_value(h.value)) return orv::fail("builder error: invalid header value (" + h.name + ")");
  }
  if (!valid_header_value(request.user_agent)) return orv::fail("builder error: invalid header value (User-Agent)");
  global_init();

  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  // The parameter has been moved from; everything below must read `r`, whose strings live as long
  // as the transfer.
  const Request& r = t->request;
  const auto started = Clock::now();
  t->head_deadline = after(started, r.limits.head_timeout);
  t->total_deadline = after(started, r.limits.total_timeout);
  t->canceller = r.canceller ? r.canceller : std::make_shared<Canceller>();
  t->multi = MultiPool::instance().acquire();
  t->easy = curl_easy_init();
  // Returning here destroys `t`, and its destructor releases whichever handle was obtained.
  if (!t->multi || !t->easy) return orv::fail("request error: out of memory");

  for (const auto& h : r.headers) {
    // libcurl reads "Name;" as a header to send with no value, whereas "Name:" would tell it to
    // leave the header out.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Turns off the "Expect: 100-continue" header libcurl may add to larger uploads, which would
  // hold the body back for an interim answer.
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Tells libcurl that no body follows the head, even if the answer declares a Content-Length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must not change during the transfer.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // Replaces only the method word; a PUT is otherwise sent just like a POST, body included.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (r.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!r.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(0, r.limits.connect_timeout.count())));
  if (r.limits.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(r.limits.total_timeout.count(), LONG_MAX)));
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not ours
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (CURLSH* share = SharedCaches::get()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return orv::fail("request error: cannot start");
  // Attached only after the handle was added, so earlier exits have nothing to detach. A cancel
  // fired before this point is still seen by the first wait.
  t->canceller->attach(t->multi);
  t->attached = true;
  return std::unique_ptr<Exchange>(new Exchange(std::move(t)));
}

std::shared_ptr<Canceller> Exchange::canceller() const { return t_->canceller; }
const Head& Exchange::head() const { return t_->head; }
// Without a failure it gives a static default, so the returned reference is valid in either case.
const Failure& Exchange::failure() const {
  static const Failure kNone{};
  return t_->failure ? *t_->failure : kNone;
}
// Counts what read returned; bytes still in `pending` are not included.
std::uint64_t Exchange::body_bytes() const { return t_->handed; }

Wait Exchange::wait_head(std::chrono::milliseconds max_wait) {
  Transfer& t = *t_;
  const auto until = after(Clock::now(), max_wait);
  for (;;) {
    // Tested before the cancel flag, so a head that has arrived is still reported; the next read
    // then gives cancelled.
    if (t.head_done) return Wait::ready;
    if (t.cancelled || t.canceller->fired()) {
      t.cancelled = true;
      t.drop();
      return Wait::cancelled;
    }
    if (t.failure) return Wait::failed;
    if (t.done) {
      // The transfer ended without an error but no final head came, so there is no answer to
      // report.
      if (t.result == CURLE_OK) {
        t.failure = Failure{Failure::Kind::transport, "connection closed before message completed"};
      } else {
        t.failure = t.finished_failure();
      }
      return Wait::failed;
    }
    const auto now = Clock::now();
    // Tested before the head limit: when both have passed, the failure is total_timeout.
    if (now >= t.total_deadline) {
      t.failure = t.timeout_failure(Failure::Kind::total_timeout);
      t.drop();
      return Wait::failed;
    }
    if (now >= t.head_deadline) {
      t.failure = t.timeout_failure(Failure::Kind::head_timeout);
      t.drop();
      return Wait::failed;
    }
    t.perform();
    // The transfer runs before the poll, and any progress goes back to the tests above, so the
    // loop never sleeps on a result it already has.
    if (t.head_done || t.done) continue;
    if (!t.wait_until(std::min({until, t.head_deadline, t.total_deadline}))) {
      // A limit that ran out is a failure with its own text, not the caller's wait ending.
      const auto after_wait = Clock::now();
      if (after_wait >= t.head_deadline || after_wait >= t.total_deadline) continue;
      return Wait::waiting;
    }
  }
}

Step Exchange::read(std::chrono::milliseconds max_wait) {
  Transfer& t = *t_;
  const auto until = after(Clock::now(), max_wait);
  for (;;) {
    // A cancel comes first, so bytes that arrived but were not read yet are not handed over.
    if (t.cancelled || t.canceller->fired()) {
      t.cancelled = true;
      t.drop();
      return Step{Step::Kind::cancelled, {}, {}};
    }
    // Comes before the tests for the cap, a failure and the end, so every accepted byte reaches
    // the caller before the closing step.
    if (!t.pending.empty()) {
      Step s{Step::Kind::data, std::move(t.pending), {}};
      // A moved-from string has unspecified contents. It must be empty before resume_if_paused,
      // which can append to it at once.
      t.pending.clear();
      t.handed += s.bytes.size();
      t.resume_if_paused();
      return s;
    }
    if (!t.head_done) {
      const Wait w = wait_head(max_wait);
      if (w == Wait::ready) continue;
      if (w == Wait::waiting) return Step{Step::Kind::waiting, {}, {}};
      if (w == Wait::cancelled) return Step{Step::Kind::cancelled, {}, {}};
      return Step{Step::Kind::failed, {}, *t.failure};
    }
    // Stays set, so further reads keep giving too_large.
    if (t.over_cap) {
      t.drop();
      return Step{Step::Kind::too_large, {}, {}};
    }
    if (t.failure) return Step{Step::Kind::failed, {}, *t.failure};
    if (t.done) {
      if (t.result == CURLE_OK) return Step{Step::Kind::end, {}, {}};
      t.failure = t.finished_failure();
      return Step{Step::Kind::failed, {}, *t.failure};
    }
    if (Clock::now() >= t.total_deadline) {
      t.failure = t.timeout_failure(Failure::Kind::total_timeout);
      t.drop();
      return Step{Step::Kind::failed, {}, *t.failure};
    }
    t.perform();
    if (!t.pending.empty() || t.done || t.over_cap) continue;
    if (!t.wait_until(std::min(until, t.total_deadline))) {
      // The total limit ran out rather than the caller's wait; the next pass turns that into the
      // failure.
      if (Clock::now() >= t.total_deadline) continue;
      return Step{Step::Kind::waiting, {}, {}};
    }
  }
}

// Anything open refuses is reported as a builder failure before the head.
Performed perform(Request request) {
  Performed out;
  auto ex = Exchange::open(std::move(request));
  if (!ex) {
    out.stage = Performed::Stage::before_head;
    out.failure = Failure{Failure::Kind::builder, ex.error()};
    return out;
  }
  Exchange& x = **ex;
  switch (x.wait_head()) {
    case Wait::ready: break;
    case Wait::cancelled: out.stage = Performed::Stage::cancelled; return out;
    case Wait::failed:
    // Cannot occur with the default max_wait, which sets no end to the wait; it is listed to
    // complete the switch.
    case Wait::waiting:
      out.stage = Performed::Stage::before_head;
      out.failure = x.failure();
      return out;
  }
  out.response.head = x.head();
  for (;;) {
    Step s = x.read();
    switch (s.kind) {
      case Step::Kind::data: out.response.body += s.bytes; break;
      case Step::Kind::end: return out;
      // The stage stays `done`: a cut body counts as an answer, marked only by body_cut.
      case Step::Kind::too_large: out.response.body_cut = true; return out;
      case Step::Kind::waiting: break;
      case Step::Kind::cancelled: out.stage = Performed::Stage::cancelled; return out;
      case Step::Kind::failed:
        // The head and the bytes gathered so far stay in `response` next to the failure.
        out.stage = Performed::Stage::in_body;
        out.failure = std::move(s.failure);
        return out;
    }
  }
}

// Prefers the detail libcurl wrote to the error buffer and falls back to its general text for the
// code. The prefixes are what callers match on, so changing one changes how a failure is
// classified.
std::string describe_transport_error(int curl_code, std::string_view curl_detail) {
  const auto code = static_cast<CURLcode>(curl_code);
  std::string detail(curl_detail.empty() ? std::string_view(curl_easy_strerror(code)) : curl_detail);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "connection timeout: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "connection error: could not resolve host: " + detail;
    case CURLE_COULDNT_CONNECT: return "connection error: could not connect: " + detail;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "connection reset: " + detail;
    case CURLE_GOT_NOTHING: return "connection closed before message completed: " + detail;
    case CURLE_PARTIAL_FILE: return "error decoding response body: connection closed before the end (" + detail + ")";
    case CURLE_BAD_CONTENT_ENCODING:
    // The write error that on_body causes at the body cap does not reach this text, since read
    // answers too_large first.
    case CURLE_WRITE_ERROR: return "error decoding response body: " + detail;
    case CURLE_SSL_CONNECT_ERROR: return "connection error: TLS handshake failed: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "TLS certificate rejected: " + detail;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "connection error: HTTP/2 stream failed: " + detail;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "builder error: " + detail;
    case CURLE_TOO_MANY_REDIRECTS: return "error following redirect: " + detail;
    default: return "request error: " + detail;
  }
}

// Refusing CR and LF keeps a value from starting a new header line. An empty value passes, and
// open has a special form for it.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

FormBody multipart_form(const std::vector<FormPart>& parts) {
  // A boundary found inside the contents would end a part too early, so the loop below draws a new
  // one until neither data nor names contain it.
  auto contains_boundary = [&](const std::string& b) {
    for (const auto& p : parts) {
      if (p.data.find(b) != std::string::npos || p.name.find(b) != std::string::npos) return true;
    }
    return false;
  };
  std::string boundary;
  do {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      for (auto& c : raw) c = static_cast<unsigned char>(std::rand());
    }
    boundary = "----orvanta-";
    for (unsigned char c : raw) {
      // Room for two hex digits and the terminator; 16 bytes thus add 32 characters to the
      // boundary.
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      boundary += hex;
    }
  } while (contains_boundary(boundary));

  // Quotes and line breaks in names would break the part header; write them escaped.
  auto quoted = [](std::string_view s) {
    // A field named a"b is written as a%22b.
    std::string out;
    for (char c : s) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  FormBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (!p.file_name.empty()) out.body += "; filename=\"" + quoted(p.file_name) + "\"";
    out.body += "\r\n";
    if (!p.content_type.empty()) out.body += "Content-Type: " + p.content_type + "\r\n";
    out.body += "\r\n";
    out.body += p.data;
    // This line break belongs to the next boundary, not to the data, so a receiver gets `data`
    // back unchanged.
    out.body += "\r\n";
  }
  // The two extra dashes mark the end. Without parts, this line is the whole body.
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace orv::http
