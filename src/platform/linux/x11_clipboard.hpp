// The CLIPBOARD selection of an X11 display, served from a thread of its own.
//
// X11 has no clipboard store: the owner of the CLIPBOARD selection answers each reader itself. So
// a "clipboard thread" with its own X connection owns the selection from an unmapped InputOnly
// window and answers SelectionRequests: data is produced only when a reader asks for a format
// (delayed rendering), large answers go out in INCR chunks, text is also offered under its usual
// aliases, and an offer carries the `x-kde-passwordManagerHint` = "secret" mark that clipboard
// histories honour. The same thread captures another owner's clipboard (every byte target,
// within limits), serves a captured or given set of formats back ("write"), watches owner changes
// through XFixes and, at exit, hands what it owns to a running clipboard manager.
//
// Every public function may be called from any thread; each posts its work to the clipboard
// thread and waits for the answer. The render and notice callbacks of an offer run on the
// clipboard thread and must not call back into this object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

// An X atom naming a clipboard format (a selection target).
using XFormat = std::uint32_t;

struct XClipItem {
  XFormat format = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const XClipItem&, const XClipItem&) = default;
};

struct XClipCapture {
  std::vector<XClipItem> items;   // in the order the owner listed its targets
  std::vector<XFormat> skipped;   // targets that could not be copied as bytes
};

struct XCaptureLimits {
  std::chrono::milliseconds per_target{400};  // for the first answer and for each INCR chunk
  std::chrono::milliseconds overall{3000};
  std::size_t per_target_bytes = 32u << 20;
  std::size_t overall_bytes = 64u << 20;
};

struct XClipError {
  enum class Kind : std::uint8_t {
    NoOwnership,   // the selection could not be taken (another client won the race)
    ChangedHands,  // another client took the clipboard since the given mark
    NoAnswer,      // the owner or the clipboard thread did not answer in time
    Closed,        // the clipboard thread has ended
  };
  Kind kind;
  std::string call;        // the X request that failed, for log lines
  std::uint32_t code = 0;  // X error code when one was seen
};

// Produces the bytes of one announced format of an offer, or nothing to refuse the request.
using XOfferRender = std::function<std::optional<std::vector<std::uint8_t>>(XFormat)>;
// Told after every data request of an offer was answered: the announced format it mapped to, the
// target the reader asked for, and whether data went out.
using XOfferNotice = std::function<void(XFormat format, XFormat target, bool delivered)>;

class X11Clipboard {
 public:
  // Opens a connection of its own (the display's name, or $DISPLAY when empty) and starts the
  // clipboard thread. Nothing when the display cannot be opened or lacks XFixes.
  static std::unique_ptr<X11Clipboard> start(const std::string& display_name = {});
  ~X11Clipboard();  // ends the thread; whatever we owned is gone with the connection
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  XFormat format(std::string_view name);  // interns the atom
  std::string format_name(XFormat format);
  XFormat text_format() const;  // UTF8_STRING
  XFormat png_format() const;   // image/png

  // Copies the current owner's byte targets. No owner gives an empty capture; while we own the
  // clipboard our own content is copied without asking the server.
  util::Result<XClipCapture, XClipError> capture(const XCaptureLimits& limits = {});

  // Takes the clipboard and serves exactly these formats until another client takes it. An
  // empty list empties the clipboard, whoever owns it. With `unless_changed_since` (a value of
  // foreign_owner_changes()), nothing is written when another client took the clipboard since.
  util::Status<XClipError> write(std::vector<XClipItem> items,
                                 std::optional<std::uint64_t> unless_changed_since = {});

  // Takes the clipboard with these formats announced and renders each only when asked.
  util::Status<XClipError> offer(std::vector<XFormat> formats, XOfferRender render,
                                 XOfferNotice notice);
  // Ends the offer. `took`: the offer still owned the clipboard and it is now empty (our window
  // keeps the selection and serves no format, so that a write that follows replaces the content
  // without a moment in which the clipboard has no owner); otherwise
  // it was left alone, and `taken_by_other` says whether another client took it since the offer
  // began. `foreign_changes` is foreign_owner_changes() after the withdrawal.
  struct Withdrawal {
    bool took = false;
    bool taken_by_other = false;
    std::uint64_t foreign_changes = 0;
  };
  Withdrawal withdraw_offer();

  // Whether our window owns the CLIPBOARD right now (asks the server).
  bool owns_clipboard();
  // The targets we serve right now (TARGETS, TIMESTAMP, the formats, their text aliases, the
  // mark); empty when we do not own the clipboard.
  std::vector<XFormat> served_formats();
  // How many times another client took the clipboard (or its owner went away) since start,
  // including everything the server reported up to this call.
  std::uint64_t foreign_owner_changes();

  // When we own the clipboard with written (not offered) content and a clipboard manager runs,
  // asks it to save our formats (SAVE_TARGETS) and serves it for at most `limit`. True when the
  // manager confirmed.
  bool hand_over_to_manager(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::platform::linux_backend
