// The private state of X11Clipboard, shared by the files that implement it: the clipboard
// thread's X connection and command queue, what it serves, and what it read from other owners.
// Every member is used on the clipboard thread only, except the queue (under `queue_mu`) and
// `stop` (see x11_clipboard.hpp).
#pragma once

#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Xlib defines Status as a macro; the name is ours below.
#undef Status

namespace sorvane::platform::linux_backend {

using SteadyClock = std::chrono::steady_clock;

// How long a caller waits for the clipboard thread beyond the work's own limits.
constexpr std::chrono::milliseconds kCallMargin{2000};
// An INCR transfer whose reader stops deleting chunks is dropped after this long.
constexpr std::chrono::seconds kIncrStall{10};
constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr std::size_t kMaxRecordedOwnEvents = 1024;

// One served format with the property type and item size it goes out with.
struct StoredItem {
  Atom format = None;
  Atom type = None;
  int bits = 8;  // 8, 16 or 32; 32-bit items are kept as 4 bytes each
  std::vector<std::uint8_t> bytes;
};

struct Payload {
  Atom type = None;
  int bits = 8;
  std::vector<std::uint8_t> bytes;
};

struct OutgoingIncr {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::vector<std::uint8_t> data;
  std::size_t sent = 0;
  SteadyClock::time_point last_progress;
};

// The property type and item size an owner gave a target at the last capture, so that serving
// the captured bytes back reproduces them (TEXT often comes back as COMPOUND_TEXT).
struct SeenType {
  Atom type = None;
  int bits = 8;
  std::size_t size = 0;
  std::size_t hash = 0;
};

inline std::size_t hash_bytes(const std::vector<std::uint8_t>& bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct X11Clipboard::Impl {
  Display* d = nullptr;
  Window root = None;
  Window win = None;
  int fixes_event_base = 0;
  std::size_t max_chunk = kMaxChunk;

  struct Atoms {
    Atom clipboard, targets, timestamp, multiple, save_targets, del, insert_selection,
        insert_property, incr, utf8, text, compound_text, text_plain_utf8, png, mark, manager,
        atom_pair, pixmap, bitmap, drawable, window, colormap, gtk_buffer_contents, sel_prop,
        time_prop, save_prop;
  } a{};

  // Thread and its command queue.
  std::thread thread;
  int wake_fd = -1;
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool accepting = true;  // under queue_mu
  std::atomic<bool> stop{false};

  // State of the clipboard thread.
  enum class Mode : std::uint8_t { Idle, Written, Offer };
  Mode mode = Mode::Idle;
  std::vector<StoredItem> store;
  std::vector<Atom> announced;
  XOfferRender render;
  XOfferNotice notice;
  Time owned_since = CurrentTime;
  Time last_release = CurrentTime;
  std::vector<OutgoingIncr> outgoing;
  std::uint64_t foreign_changes = 0;
  bool offer_began = false;             // an offer took the clipboard and was not withdrawn yet
  std::uint64_t changes_at_offer = 0;   // foreign_changes when it did
  std::vector<XSelectionEvent> notifies;
  std::vector<XPropertyEvent> own_props;
  std::map<Atom, SeenType> seen_types;

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // ---- thread plumbing -------------------------------------------------------------------

  void wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  template <class R>
  std::optional<R> call(std::function<R()> fn, std::chrono::milliseconds limit) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(queue_mu);
      if (!accepting) return std::nullopt;
      queue.push_back([task] { (*task)(); });
    }
    wake();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  bool open(const std::string& display_name);

  void run();

  void run_commands();

  void drain_events();

  // Handles events (serving readers meanwhile) until `done` holds or the deadline passes.
  bool pump_until(const std::function<bool()>& done, SteadyClock::time_point deadline);

  void dispatch(XEvent& ev);

  void lose_ownership();

  void on_owner_change(const XFixesSelectionNotifyEvent& e);

  // ---- time and ownership ----------------------------------------------------------------

  // A real server timestamp: a zero-length append to our own window reports the time.
  std::optional<Time> server_time(std::chrono::milliseconds limit = std::chrono::seconds(1));

  util::Status<XClipError> take_ownership();

  void release(Time t);

  // ---- serving readers ---------------------------------------------------------------------

  bool is_text_alias(Atom target) const;

  Payload text_payload(Atom target, std::vector<std::uint8_t> utf8) const;

  std::vector<Atom> served_targets() const;

  // The UTF-8 text format among those we serve, if any.
  std::optional<Atom> text_source() const;

  void serve(const XSelectionRequestEvent& r);

  bool send_payload(Window requestor, Atom property, Payload p);

  void finish_incr(std::vector<OutgoingIncr>::iterator it);

  void advance_incr(Window requestor, Atom property);

  void expire_outgoing();

  // ---- reading another owner ---------------------------------------------------------------

  bool is_meta_target(Atom t) const;

  // Targets whose data is an X resource or a pointer into the owner's process, not bytes.
  bool is_handle_type(Atom t) const;

  // Reads and deletes a property of our own window; nothing when it is missing or too big.
  std::optional<Payload> read_own_property(Atom property, std::size_t cap);

  bool take_new_value(Atom property);

  // Converts one target of `selection` into our property and reads it (following INCR).
  std::optional<Payload> convert(Atom selection, Atom target, Time t,
                                 SteadyClock::time_point deadline,
                                 std::chrono::milliseconds per_step, std::size_t cap);

  XClipCapture copy_own();

  util::Result<XClipCapture, XClipError> capture(const XCaptureLimits& limits);

  // ---- writing, offering, withdrawing ------------------------------------------------------

  StoredItem stored(XClipItem item) const;

  util::Status<XClipError> write(std::vector<XClipItem> items,
                                 std::optional<std::uint64_t> unless_changed_since);

  util::Status<XClipError> offer(std::vector<Atom> formats, XOfferRender r, XOfferNotice n);

  Withdrawal withdraw();

  bool hand_over(std::chrono::milliseconds limit);
};

}  // namespace sorvane::platform::linux_backend
