#include "platform/linux/atspi_access.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "util/thread.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Limits of each D-Bus call into an application: before the first question, and for an
// application that has just started (which may still be building its tree).
constexpr gint kCallTimeoutMs = 200;
constexpr gint kStartupTimeoutMs = 1000;
// While a question runs, each call may take what is left of the question's own limit, up to this
// much: an application that is slow to answer on a busy machine still answers in time, where a
// 200 ms limit turned one slow reply into "no focused element". An attempt that came back empty
// after a call sat out this wait is made again while the question's limit lasts: libatspi
// dispatches its connection to each application from the process's default context, which the
// GTK thread runs, and when that loop reads the reply a call here is blocked on, libdbus leaves
// the call waiting until its time-out, where a fresh call is answered at once.
constexpr std::chrono::milliseconds kCallCap{800};
// Bounds of the search for the focused element when no focus event told us.
constexpr int kMaxSearchNodes = 3000;
constexpr int kMaxSearchDepth = 40;

struct GErrorSink {
  GError* error = nullptr;
  ~GErrorSink() { clear(); }
  GError** out() {
    clear();
    return &error;
  }
  bool failed() const { return error != nullptr; }
  void clear() {
    if (error != nullptr) g_error_free(error);
    error = nullptr;
  }
};

// An owned reference to a GObject.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* adopt) : p(adopt) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p != nullptr) g_object_unref(p);
    p = nullptr;
  }
  explicit operator bool() const { return p != nullptr; }
  T* get() const { return p; }
};

bool is_top_level_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

bool is_text_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_SPIN_BUTTON:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct AtspiAccess::Impl {
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::promise<bool> connected_promise;
  std::shared_future<bool> connected = connected_promise.get_future().share();
  bool bus = false;
  AtspiEventListener* listener = nullptr;
  // The element the last focus event named. libatspi dispatches events from the process's default
  // context (the GTK thread); questions run on ours.
  std::mutex tracked_mu;
  AtspiAccessible* tracked = nullptr;
  const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
  // The deadline of the question being answered on the AT-SPI thread.
  SteadyClock::time_point question_deadline = SteadyClock::time_point::max();

  // A search stops once its question is past its deadline: nobody waits for it any more, and
  // each further call into a hung application would hold the thread for another while.
  bool late() const { return SteadyClock::now() >= question_deadline; }

  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (ctx != nullptr) g_main_context_unref(ctx);
  }

  static void on_focus_event(AtspiEvent* event, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::lock_guard lock(self->tracked_mu);
    if (event->source != nullptr) {
      if (event->detail1 != 0) {
        if (self->tracked != nullptr) g_object_unref(self->tracked);
        self->tracked = ATSPI_ACCESSIBLE(g_object_ref(event->source));
      } else if (event->source == self->tracked) {
        g_object_unref(self->tracked);
        self->tracked = nullptr;
      }
    }
    g_boxed_free(atspi_event_get_type(), event);
  }

  // libatspi's connections stay on the process's default context, which the GTK thread runs (and
  // where GTK's own accessibility bridge serves our windows when the user turns it on). Moving
  // the bus to this thread's context (atspi_set_main_context) raced the GTK loop dispatching it,
  // and libatspi opens its connections to applications on the default context regardless. So
  // this thread only makes blocking calls, from inside its own loop; a reply the GTK loop takes
  // first is covered by the per-call cap and the retry in ask().
  void connect() {
    int rc = atspi_init();
    bus = rc == 0 || rc == 1;
    if (bus) {
      atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
      listener = atspi_event_listener_new(&Impl::on_focus_event, this, nullptr);
      GErrorSink err;
      atspi_event_listener_register(listener, "object:state-changed:focused", err.out());
    }
    connected_promise.set_value(bus);
  }

  void disconnect() {
    if (listener != nullptr) {
      GErrorSink err;
      atspi_event_listener_deregister(listener, "object:state-changed:focused", err.out());
      g_object_unref(listener);
      listener = nullptr;
    }
    std::lock_guard lock(tracked_mu);
    if (tracked != nullptr) g_object_unref(tracked);
    tracked = nullptr;
  }

  void run() {
    g_main_context_push_thread_default(ctx);
    g_main_context_invoke(
        ctx,
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->connect();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop);
    // Anything still queued is dropped; its callers have their own limits.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }

  // Runs `fn` on the AT-SPI thread and waits at most `limit`; nothing when late or without bus.
  template <class R>
  std::optional<R> ask(std::function<std::optional<R>()> fn, std::chrono::milliseconds limit) {
    auto deadline = SteadyClock::now() + limit;
    if (connected.wait_until(deadline) != std::future_status::ready || !connected.get()) {
      return std::nullopt;
    }
    struct Job {
      std::function<std::optional<R>()> fn;
      std::promise<std::optional<R>> done;
      SteadyClock::time_point deadline;
      Impl* impl;
    };
    auto* job = new Job{std::move(fn), {}, deadline, this};
    auto answer = job->done.get_future();
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          auto left = std::chrono::ceil<std::chrono::milliseconds>(j->deadline - SteadyClock::now());
          if (left.count() <= 0) {
            j->done.set_value(std::nullopt);
          } else {
            Impl* impl = j->impl;
            impl->question_deadline = j->deadline;
            try {
              for (;;) {
                const auto started = SteadyClock::now();
                const auto rest = std::chrono::ceil<std::chrono::milliseconds>(j->deadline - started);
                atspi_set_timeout(static_cast<gint>(std::clamp<long long>(rest.count(), 1, kCallCap.count())),
                                  kStartupTimeoutMs);
                std::optional<R> got = j->fn();
                if (got || impl->late() || SteadyClock::now() - started < kCallCap) {
                  j->done.set_value(std::move(got));
                  break;
                }
              }
            } catch (...) {
              j->done.set_value(std::nullopt);
            }
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  // ---- on the AT-SPI thread ----------------------------------------------------------------

  static bool has_state(AtspiAccessible* acc, AtspiStateType state) {
    Ref<AtspiStateSet> set(atspi_accessible_get_state_set(acc));
    return set && atspi_state_set_contains(set.get(), state);
  }

  static std::uint32_t pid_of(AtspiAccessible* acc) {
    GErrorSink err;
    guint pid = atspi_accessible_get_process_id(acc, err.out());
    return err.failed() ? 0 : pid;
  }

  static Ref<AtspiAccessible> child(AtspiAccessible* parent, int index) {
    GErrorSink err;
    return Ref<AtspiAccessible>(atspi_accessible_get_child_at_index(parent, index, err.out()));
  }

  static int child_count(AtspiAccessible* acc) {
    GErrorSink err;
    int n = atspi_accessible_get_child_count(acc, err.out());
    return err.failed() ? 0 : n;
  }

  // The focused element under a window: through the Collection interface when the toolkit
  // offers it, else by a bounded walk.
  Ref<AtspiAccessible> focused_under(AtspiAccessible* window) const {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (collection) {
      Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
      atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
      Ref<AtspiMatchRule> rule(atspi_match_rule_new(
          states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
          ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
      GErrorSink err;
      GArray* found = atspi_collection_get_matches(collection.get(), rule.get(),
                                                   ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                                   err.out());
      if (found != nullptr) {
        Ref<AtspiAccessible> first;
        if (found->len > 0) {
          first = Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(
              g_object_ref(g_array_index(found, AtspiAccessible*, 0))));
        }
        for (guint i = 0; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
        g_array_free(found, TRUE);
        if (first) return first;
      }
      if (!err.failed()) return Ref<AtspiAccessible>();
    }
    int visited = 0;
    std::function<Ref<AtspiAccessible>(AtspiAccessible*, int)> walk =
        [&](AtspiAccessible* node, int depth) -> Ref<AtspiAccessible> {
      if (++visited > kMaxSearchNodes || depth > kMaxSearchDepth || late()) return {};
      int n = child_count(node);
      for (int i = 0; i < n && visited <= kMaxSearchNodes && !late(); ++i) {
        Ref<AtspiAccessible> c = child(node, i);
        if (!c) continue;
        if (has_state(c.get(), ATSPI_STATE_FOCUSED)) return c;
        if (auto deeper = walk(c.get(), depth + 1)) return deeper;
      }
      return {};
    };
    return walk(window, 0);
  }

  Ref<AtspiAccessible> last_tracked() {
    std::lock_guard lock(tracked_mu);
    return tracked != nullptr ? Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(tracked)))
                              : Ref<AtspiAccessible>();
  }

  // This program's own elements are never asked: a call to ourselves would be answered by this
  // thread dispatching GTK's bridge, and the text we type never goes into our own windows.
  Ref<AtspiAccessible> find_focused(std::uint32_t pid, std::string& note) {
    if (pid == own_pid) {
      note = "own process";
      return {};
    }
    if (Ref<AtspiAccessible> last = last_tracked()) {
      const std::uint32_t owner = pid_of(last.get());
      if (owner != own_pid && (pid == 0 || owner == pid)) {
        atspi_accessible_clear_cache(last.get());
        if (has_state(last.get(), ATSPI_STATE_FOCUSED)) return last;
      }
    }
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) {
      note = "no desktop";
      return {};
    }
    bool app_found = false;
    int apps = child_count(desktop.get());
    for (int i = 0; i < apps && !late(); ++i) {
      Ref<AtspiAccessible> app = child(desktop.get(), i);
      if (!app) continue;
      const std::uint32_t owner = pid_of(app.get());
      if (owner == own_pid || (pid != 0 && owner != pid)) continue;
      app_found = true;
      int windows = child_count(app.get());
      for (int w = 0; w < windows && !late(); ++w) {
        Ref<AtspiAccessible> window = child(app.get(), w);
        if (!window) continue;
        atspi_accessible_clear_cache(window.get());
        if (!has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
        if (auto found = focused_under(window.get())) return found;
        if (has_state(window.get(), ATSPI_STATE_FOCUSED)) return window;
      }
    }
    note = app_found ? "no focused element" : "process not on the accessibility bus";
    return {};
  }

  std::optional<A11yFocusFacts> facts(std::uint32_t pid) {
    A11yFocusFacts out;
    Ref<AtspiAccessible> acc = find_focused(pid, out.note);
    if (!acc) return out;
    atspi_accessible_clear_cache(acc.get());
    GErrorSink err;
    AtspiRole role = atspi_accessible_get_role(acc.get(), err.out());
    if (err.failed()) {
      out.note = "role query failed";
      return out;
    }
    gchar* role_name = atspi_accessible_get_role_name(acc.get(), err.out());
    if (role_name != nullptr) {
      out.role = role_name;
      g_free(role_name);
    }
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(acc.get()));
    if (states) {
      out.editable = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
      out.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED);
      out.sensitive = atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
      out.read_only = atspi_state_set_contains(states.get(), ATSPI_STATE_READ_ONLY);
    }
    gchar* name = atspi_accessible_get_name(acc.get(), err.out());
    if (name != nullptr) {
      out.name = name;
      g_free(name);
    }
    out.role_id = static_cast<std::uint32_t>(role);
    out.pid = pid_of(acc.get());
    out.top_level = is_top_level_role(role);
    out.text_role = is_text_role(role);
    out.answered = true;
    return out;
  }

  // The focused element of `pid` with its text interface; none when either is missing.
  struct FocusedText {
    Ref<AtspiAccessible> acc;
    Ref<AtspiText> text;
  };
  std::optional<FocusedText> focused_text(std::uint32_t pid) {
    std::string note;
    Ref<AtspiAccessible> acc = find_focused(pid, note);
    if (!acc) return std::nullopt;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(acc.get()));
    if (!text) return std::nullopt;
    return FocusedText{std::move(acc), std::move(text)};
  }

  std::optional<A11yTextValue> text_value(std::uint32_t pid, std::int32_t max_chars) {
    auto focused = focused_text(pid);
    if (!focused) return std::nullopt;
    Ref<AtspiAccessible>& acc = focused->acc;
    Ref<AtspiText>& text = focused->text;
    GErrorSink err;
    gint count = atspi_text_get_character_count(text.get(), err.out());
    if (err.failed() || count < 0 || count > max_chars) return std::nullopt;
    gchar* value = atspi_text_get_text(text.get(), 0, count, err.out());
    if (err.failed() || value == nullptr) {
      g_free(value);
      return std::nullopt;
    }
    A11yTextValue out;
    out.value = value;
    g_free(value);
    AtspiObject* obj = ATSPI_OBJECT(acc.get());
    if (obj->app != nullptr && obj->app->bus_name != nullptr) out.element_id = obj->app->bus_name;
    out.element_id += ":";
    if (obj->path != nullptr) out.element_id += obj->path;
    return out;
  }

  static std::optional<A11yRect> extents_at(AtspiText* text, gint offset) {
    GErrorSink err;
    AtspiRect* r = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN,
                                                    err.out());
    if (err.failed() || r == nullptr) {
      if (r != nullptr) g_boxed_free(ATSPI_TYPE_RECT, r);
      return std::nullopt;
    }
    A11yRect out{r->x, r->y, r->width, r->height};
    g_boxed_free(ATSPI_TYPE_RECT, r);
    if (out.width <= 0 && out.height <= 0) return std::nullopt;
    return out;
  }

  std::optional<A11yRect> caret(std::uint32_t pid) {
    auto focused = focused_text(pid);
    if (!focused) return std::nullopt;
    Ref<AtspiAccessible>& acc = focused->acc;
    Ref<AtspiText>& text = focused->text;
    GErrorSink err;
    gint offset = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed() || offset < 0) return std::nullopt;
    if (auto at = extents_at(text.get(), offset)) {
      at->width = 1;  // the caret sits at the left edge of the character after it
      return at;
    }
    // At the end of the text there is no character after the caret: use the right edge of
    // the one before it.
    if (offset > 0) {
      if (auto before = extents_at(text.get(), offset - 1)) {
        return A11yRect{before->x + before->width, before->y, 1, before->height};
      }
    }
    // An empty field: its own left edge.
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(acc.get()));
    if (!component) return std::nullopt;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, err.out());
    if (err.failed() || r == nullptr) {
      if (r != nullptr) g_boxed_free(ATSPI_TYPE_RECT, r);
      return std::nullopt;
    }
    bool empty = r->width <= 0 && r->height <= 0;
    A11yRect out{r->x, r->y, 1, r->height};
    g_boxed_free(ATSPI_TYPE_RECT, r);
    if (empty) return std::nullopt;
    return out;
  }
};

AtspiAccess::AtspiAccess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<AtspiAccess> AtspiAccess::start() {
  auto impl = std::make_shared<Impl>();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  Impl* raw = impl.get();
  impl->thread = util::spawn_named("sorvane-atspi", [raw] { raw->run(); });
  return std::unique_ptr<AtspiAccess>(new AtspiAccess(std::move(impl)));
}

AtspiAccess::~AtspiAccess() {
  // The thread may be inside a call into a hung application; it ends once that call times out.
  // Quitting from inside the loop: a quit that came before the loop started would be lost.
  g_main_context_invoke(
      impl_->ctx,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        impl->disconnect();
        g_main_loop_quit(impl->loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool AtspiAccess::has_bus(std::chrono::milliseconds limit) {
  if (impl_->connected.wait_for(limit) != std::future_status::ready) return false;
  return impl_->connected.get();
}

std::optional<A11yFocusFacts> AtspiAccess::focus_facts(std::uint32_t pid,
                                                       std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  return impl_->ask<A11yFocusFacts>([impl, pid] { return impl->facts(pid); }, limit);
}

std::optional<A11yTextValue> AtspiAccess::focused_text(std::uint32_t pid,
                                                       std::chrono::milliseconds limit,
                                                       std::int32_t max_chars) {
  Impl* impl = impl_.get();
  return impl_->ask<A11yTextValue>([impl, pid, max_chars] { return impl->text_value(pid, max_chars); },
                                   limit);
}

std::optional<A11yRect> AtspiAccess::caret_rect(std::uint32_t pid, std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  return impl_->ask<A11yRect>([impl, pid] { return impl->caret(pid); }, limit);
}

}  // namespace sorvane::platform::linux_backend
