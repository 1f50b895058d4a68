/*
 * Carries out each store operation as a chain of callbacks on one GLib context. A public method
 * gives with_service two closures, one for the work and one for refusal; once the service has been
 * requested, on_service runs one of them. The work starts a lookup, store or clear, whose own
 * callback finally answers `done`. Heap objects carry the closures between these steps, and the
 * callback that receives one owns and frees it.
 */
#include "credentials_secret.hpp"

#include "notification_dbus.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <utility>

namespace orv::host::gtk {

namespace {

constexpr const char* application = "com.orvanta.desktop";
constexpr const char* item_label = "Orvanta sign-in";

// Static, so the pointer stays valid for operations still pending after the caller has returned.
// The schema name takes part in matching, so changing it or the attribute would leave earlier
// items unfound.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.orvanta.desktop.Password",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `error` and frees it, so a caller must not use it afterwards; null is
// accepted.
std::string unavailable(GError* error) {
  std::string text = "Secret Service unavailable: ";
  text += error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct AttributesFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesFree>;

// The final null ends the variadic list. Callers use the result as a temporary, which is released
// at the end of the statement that starts the operation, before its answer arrives.
Attributes attributes() { return Attributes(secret_attributes_build(schema(), "application", application, nullptr)); }

// The work of one call, run on the store's context; `then` receives the service.
using WithService = std::move_only_function<void(SecretService*)>;
using OnError = std::move_only_function<void(std::string)>;

struct ServiceRequest {
  WithService then;
  OnError failed;
};

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  // Owning the request from the first line frees it on both the failure and the success path.
  std::unique_ptr<ServiceRequest> req(static_cast<ServiceRequest*>(data));
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result, &error);
  if (!service) return req->failed(unavailable(error));
  req->then(service);
  // Drops the reference obtained above; an operation started by `then` keeps the service alive for
  // itself.
  g_object_unref(service);
}

struct Invocation {
  std::move_only_function<void()> work;
};

// Must run once only: the work moves its closures out, and G_SOURCE_REMOVE keeps GLib from calling
// it again.
gboolean run_invocation(gpointer data) {
  static_cast<Invocation*>(data)->work();
  return G_SOURCE_REMOVE;
}

// Passed as the destroy notification, so GLib frees the invocation after it has run.
void free_invocation(gpointer data) { delete static_cast<Invocation*>(data); }

}  // namespace

// Takes a reference in either case, which lets the destructor release one unconditionally.
SecretServiceStore::SecretServiceStore(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

SecretServiceStore::~SecretServiceStore() { g_main_context_unref(context_); }

namespace {

// Connects to the Secret Service with a session (never unlocking anything) on `context`, then
// runs `then` there; refusals (no bus, no service) go to `failed`.
void with_service(GMainContext* context, WithService then, OnError failed) {
  auto* inv = new Invocation{[then = std::move(then), failed = std::move(failed)]() mutable {
    // No session bus named by the environment: refuse rather than let GLib launch one.
    if (!session_bus_address()) return failed("Secret Service unavailable: there is no session bus");
    auto* req = new ServiceRequest{std::move(then), std::move(failed)};
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, on_service, req);
  }};
  // When the calling thread already owns the context, the work runs before this returns. With no
  // session bus, `done` is then called during the caller's own call, so callers must not hold a
  // lock that `done` needs.
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_invocation, inv, free_invocation);
}

// Keeps `done` alive until libsecret answers. The callbacks are plain function pointers and cannot
// capture, so it travels through their data pointer.
template <class Done>
struct Pending {
  Done done;
};

}  // namespace

// Reaching the service is the whole test: no item is looked up, so success does not mean that a
// password is stored.
void SecretServiceStore::available(std::function<void(Result<>)> done) {
  with_service(
      context_, [done](SecretService*) { done({}); }, [done](std::string e) { done(fail(std::move(e))); });
}

void SecretServiceStore::get(std::function<void(Result<std::optional<std::string>>)> done) {
  with_service(
      context_,
      [done](SecretService* service) {
        auto* p = new Pending<decltype(done)>{done};
        secret_service_lookup(
            service, schema(), attributes().get(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Pending<decltype(done)>> p(static_cast<Pending<decltype(done)>*>(data));
              GError* error = nullptr;
              SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), result, &error);
              // The error is tested before the value, because a null value alone only means that
              // no item matched. That case is a success holding an empty optional.
              if (error) return p->done(fail(unavailable(error)));
              if (!value) return p->done(std::optional<std::string>{});
              gsize length = 0;
              const gchar* bytes = secret_value_get(value, &length);
              // Copies by length, so the text need not be terminated, and does so before the unref
              // below may free the bytes.
              std::optional<std::string> text(std::in_place, bytes ? bytes : "", bytes ? length : 0);
              secret_value_unref(value);
              p->done(std::move(text));
            },
            p);
      },
      [done](std::string e) { done(fail(std::move(e))); });
}

void SecretServiceStore::set(std::string password, std::function<void(Result<>)> done) {
  with_service(
      context_,
      [done, password = std::move(password)](SecretService* service) mutable {
        SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
        // The copy handed to libsecret is the only one left.
        std::memset(password.data(), 0, password.size());
        auto* p = new Pending<decltype(done)>{done};
        // An item with the same attributes in the collection is updated, so setting a new password
        // replaces the old one.
        secret_service_store(
            service, schema(), attributes().get(), SECRET_COLLECTION_DEFAULT, item_label, value, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Pending<decltype(done)>> p(static_cast<Pending<decltype(done)>*>(data));
              GError* error = nullptr;
              if (!secret_service_store_finish(SECRET_SERVICE(source), result, &error)) return p->done(fail(unavailable(error)));
              p->done({});
            },
            p);
        // Releases only our reference; libsecret holds what the pending store needs.
        secret_value_unref(value);
      },
      [done](std::string e) { done(fail(std::move(e))); });
}

void SecretServiceStore::remove(std::function<void(Result<>)> done) {
  with_service(
      context_,
      [done](SecretService* service) {
        auto* p = new Pending<decltype(done)>{done};
        secret_service_clear(
            service, schema(), attributes().get(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              // Owns the pending object, so both returns below free it after `done` has been
              // called.
              std::unique_ptr<Pending<decltype(done)>> p(static_cast<Pending<decltype(done)>*>(data));
              GError* error = nullptr;
              // FALSE without an error: nothing was stored, which is what was asked for.
              if (!secret_service_clear_finish(SECRET_SERVICE(source), result, &error) && error) {
                return p->done(fail(unavailable(error)));
              }
              p->done({});
            },
            p);
      },
      [done](std::string e) { done(fail(std::move(e))); });
}

}  // namespace orv::host::gtk
