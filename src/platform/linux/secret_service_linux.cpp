/*
 * Keeps the data-protection key in the Secret Service through libsecret, under a schema whose one
 * "purpose" attribute picks out the key. Each lookup or store starts one async libsecret request
 * on a new worker thread that pushes a private GMainContext as thread default and runs a GMainLoop
 * until the request's callback or a timer quits it; the calling thread joins that worker. A time
 * limit first cancels the request through its GCancellable, then allows a grace before quitting
 * the loop. The answer travels in a reference-counted Call shared by the worker and the callback.
 */
#include "platform/linux/secret_service_linux.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <thread>

namespace sorvane::platform {
namespace {

// A function-local static, so the pointer handed to libsecret stays valid for every call; the
// attribute list ends with its nullptr-named entry.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.sorvane.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "data-protection-key";
// How long the worker keeps waiting after cancelling a request before it quits the loop without an
// answer.
constexpr auto kGrace = std::chrono::milliseconds(1500);

// One call's state, shared by the worker and the libsecret callback. The callback may in theory
// arrive after the worker gave up; it then owns the last reference.
struct Call {
  GMainLoop* loop = nullptr;
  bool done = false;
  SecretAnswer answer;
  // The Call owns the loop reference, so the loop lives as long as the last holder of the Call,
  // worker or callback.
  ~Call() {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};

// A shared_ptr cannot pass through libsecret's gpointer user_data, so one is boxed on the heap;
// each callback adopts the box in a unique_ptr and drops that reference when it returns.
struct CallbackRef {
  std::shared_ptr<Call> call;
};

// Quitting makes g_main_loop_run in the worker return, which is what ends the wait.
void finish(Call& call, SecretAnswer answer) {
  call.answer = std::move(answer);
  call.done = true;
  g_main_loop_quit(call.loop);
}

// Takes ownership of the GError and frees it, so the caller must not touch it afterwards; a null
// error or message reads as "unknown error".
std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Three outcomes: a GError gives failed, no value and no error gives missing (the service answered
// without a match), otherwise the text is copied into the answer before the libsecret string is
// freed.
void on_lookup(GObject*, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<CallbackRef> ref(static_cast<CallbackRef*>(user_data));
  GError* error = nullptr;
  gchar* value = secret_password_lookup_finish(result, &error);
  SecretAnswer answer;
  if (error != nullptr) {
    answer.kind = SecretAnswer::Kind::failed;
    answer.error = error_text(error);
  } else if (value == nullptr) {
    answer.kind = SecretAnswer::Kind::missing;
  } else {
    answer.kind = SecretAnswer::Kind::value;
    answer.value = value;
  }
  if (value != nullptr) secret_password_free(value);
  finish(*ref->call, std::move(answer));
}

// A store has no value to return: success is the value kind with empty text, and a failure without
// a GError gets a fixed message.
void on_store(GObject*, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<CallbackRef> ref(static_cast<CallbackRef*>(user_data));
  GError* error = nullptr;
  gboolean stored = secret_password_store_finish(result, &error);
  SecretAnswer answer;
  if (stored && error == nullptr) {
    answer.kind = SecretAnswer::Kind::value;
  } else {
    answer.kind = SecretAnswer::Kind::failed;
    answer.error = error != nullptr ? error_text(error) : "the Secret Service did not store it";
  }
  finish(*ref->call, std::move(answer));
}

// Lives on the worker's stack; both timer sources point at it, so they are destroyed before the
// worker returns.
struct TimerData {
  GMainContext* context;
  GCancellable* cancellable;
  GMainLoop* loop;
  GSource* grace = nullptr;
  bool cancelled = false;
};

gboolean on_grace_over(gpointer data) {
  // The call did not even answer its cancellation: stop waiting for it.
  g_main_loop_quit(static_cast<TimerData*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// Sets the cancelled flag so the worker can tell a timeout apart from other failures, and attaches
// the grace timer to the same private context.
gboolean on_time_limit(gpointer data) {
  auto* t = static_cast<TimerData*>(data);
  // The polite end first: the pending call answers "cancelled" and quits the loop itself.
  t->cancelled = true;
  g_cancellable_cancel(t->cancellable);
  t->grace = g_timeout_source_new(static_cast<guint>(kGrace.count()));
  g_source_set_callback(t->grace, on_grace_over, t, nullptr);
  g_source_attach(t->grace, t->context);
  return G_SOURCE_REMOVE;
}

// Runs `start` (which begins one async libsecret call on the thread-default context) on a worker
// thread with a private GMainContext, and waits for its answer or the time limit.
template <class Start>
SecretAnswer run_bounded(std::chrono::milliseconds timeout, Start start) {
  // The worker is joined before returning, so the caller blocks for the whole request, however it
  // ends.
  auto call = std::make_shared<Call>();
  std::thread worker([call, timeout, start] {
    GMainContext* context = g_main_context_new();
    // Pushing the private context as thread default makes libsecret deliver its callback on this
    // context, which only this worker's loop runs.
    g_main_context_push_thread_default(context);
    call->loop = g_main_loop_new(context, FALSE);
    GCancellable* cancellable = g_cancellable_new();
    TimerData timer{context, cancellable, call->loop};

    // The limit is attached before the request starts, so the time limit counts from the request.
    GSource* limit = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(limit, on_time_limit, &timer, nullptr);
    g_source_attach(limit, context);
    // Started only after call->loop exists, since the callback quits that loop.
    start(cancellable, new CallbackRef{call});
    g_main_loop_run(call->loop);
    // Not done means the grace ran out with no callback at all; done after cancelling with a
    // failure gets the timeout wording in front of libsecret's own message.
    if (!call->done) {
      call->answer.kind = SecretAnswer::Kind::failed;
      call->answer.error = "the Secret Service did not answer in time";
    } else if (timer.cancelled && call->answer.kind == SecretAnswer::Kind::failed) {
      call->answer.error = "the Secret Service did not answer in time (" + call->answer.error + ")";
    }
    // Each source is destroyed before its reference is dropped, so neither can fire against the
    // TimerData that ends with this lambda.
    g_source_destroy(limit);
    g_source_unref(limit);
    if (timer.grace != nullptr) {
      g_source_destroy(timer.grace);
      g_source_unref(timer.grace);
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  worker.join();
  return call->answer;
}

}  // namespace

SecretAnswer secret_service_lookup_key(std::chrono::milliseconds timeout) {
  return run_bounded(timeout, [](GCancellable* cancellable, CallbackRef* ref) {
    secret_password_lookup(key_schema(), cancellable, on_lookup, ref, "purpose", kPurpose,
                           nullptr);
  });
}

SecretAnswer secret_service_store_key(std::string_view value, std::chrono::milliseconds timeout) {
  std::string text(value);
  // The lambda holds a std::string copy because c_str needs a terminated string, which a
  // string_view does not promise.
  return run_bounded(timeout, [text](GCancellable* cancellable, CallbackRef* ref) {
    secret_password_store(key_schema(), SECRET_COLLECTION_DEFAULT, "Sorvane data protection key",
                          text.c_str(), cancellable, on_store, ref, "purpose", kPurpose, nullptr);
  });
}

}  // namespace sorvane::platform
