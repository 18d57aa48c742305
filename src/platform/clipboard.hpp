// The clipboard: reading another owner's content (capture), the one writer that replaces the
// whole content, and delayed-render offers whose data is produced only when a target asks for
// it, marked so that clipboard history and monitors leave them alone, and withdrawn afterwards.
//
// Formats are numeric ids of the backend (X11: the target atom); `format_name` gives the
// readable name for log lines. Thread rule: any thread; the injection code keeps one offer alive
// at a time, under its clipboard lock. A backend serves render requests either on the thread
// that calls `ClipboardOffer::pump` or on a thread of its own (X11); `OfferSource` must be safe
// for both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_error.hpp"
#include "util/result.hpp"

namespace sorvane::platform {

using ClipFormat = std::uint32_t;

struct ClipboardEntry {
  ClipFormat format = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

// What a capture found: the formats it could copy, in the owner's order, and those it could not
// (handles, meta targets, formats that failed or were over the limits), in the same order.
struct ClipboardCapture {
  std::vector<ClipboardEntry> entries;
  std::vector<ClipFormat> skipped;
};

// The ids of the formats that the injection code offers itself.
struct ClipboardFormats {
  ClipFormat text = 0;    // text, in the encoding of `Clipboard::text_entry`
  ClipFormat png = 0;     // a PNG file
  ClipFormat dib = 0;     // a device-independent bitmap (BITMAPINFOHEADER + rows)
  ClipFormat bitmap = 0;  // the backend's picture form derived from `dib` on request
};

// A named call of the backend that failed while announcing or withdrawing, with its code.
struct CallFailure {
  std::string call;
  std::uint32_t code = 0;
  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

struct Announcement {
  // The first call that failed; absent when the formats are on offer.
  std::optional<CallFailure> failed;
  // The history-exclusion marks that could not be set (their names), in their order.
  std::vector<std::string> marks_not_set;
};

struct Withdrawal {
  enum class Kind : std::uint8_t {
    Took,     // the offer was ours and is gone; the clipboard is empty
    NotOurs,  // the clipboard was no longer ours (someone else took it, or nobody owns it)
    Failed,   // it was ours, but giving it up failed (`failure` says where)
  };
  Kind kind = Kind::Took;
  std::optional<CallFailure> failure;
  // With NotOurs: another owner holds the clipboard now (its content is the user's newest).
  bool taken_by_other = false;
  // The system asked us to render every offered format before the offer ended (the platform
  // would keep them); the offer never does.
  bool render_all_requested = false;
};

// Data answered to a render request: the bytes of `from`, which is the requested format or,
// for the derived `bitmap`, the `dib` it is made from (the backend converts).
struct RenderedData {
  ClipFormat from = 0;
  std::vector<std::uint8_t> bytes;
};

// What an offer serves from; implemented by the injection code. Called by the backend on the
// pumping thread or on its own clipboard thread, never under a backend lock that `pump` needs.
class OfferSource {
 public:
  virtual ~OfferSource() = default;
  // A target asked for `requested`; none refuses the request.
  virtual std::optional<RenderedData> render(ClipFormat requested) = 0;
  // The data rendered for `requested` was handed to the requestor.
  virtual void delivered(ClipFormat requested) = 0;
};

// One delayed-render offer, from creation to withdrawal. Destroying it without `withdraw`
// withdraws it silently.
class ClipboardOffer {
 public:
  virtual ~ClipboardOffer() = default;
  // Makes the offer the clipboard's owner with `formats` announced (no data is produced yet)
  // and sets the history-exclusion marks. Called once.
  virtual Announcement announce(std::span<const ClipFormat> formats) = 0;
  // Serves render requests that wait for the calling thread; a backend that serves on a thread
  // of its own does nothing. Never blocks.
  virtual void pump() = 0;
  // Gives the clipboard up when it is still ours and ends the offer. Called once.
  virtual Withdrawal withdraw() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  virtual ClipboardFormats formats() = 0;
  // The entry that offers `utf8` as text (X11: the UTF-8 bytes under the text format).
  virtual ClipboardEntry text_entry(std::string_view utf8) = 0;
  // The readable name of a format, for log lines.
  virtual std::string format_name(ClipFormat format) = 0;
  // Formats of one family stand in for each other (the platform converts between them); 0 is
  // no family. A skipped format is recoverable when a capture holds another of its family.
  virtual std::uint32_t format_family(ClipFormat format) = 0;

  // Copies every byte format of the current content. An empty clipboard gives an empty
  // capture. Never converts from our own offer: while we own the clipboard, our own data is
  // copied. Bounded in time and size by the backend.
  virtual util::Result<ClipboardCapture, DesktopError> capture() = 0;
  // The one writer: replaces the whole content with exactly `entries`, in their order (an empty
  // list leaves the clipboard empty). On an error the clipboard may hold the entries before the
  // failed one.
  virtual util::Status<DesktopError> write(std::span<const ClipboardEntry> entries) = 0;
  // Creates an offer that serves from `source`; nothing is announced yet.
  virtual util::Result<std::unique_ptr<ClipboardOffer>, DesktopError> create_offer(
      std::shared_ptr<OfferSource> source) = 0;
  // The formats of `formats` that the clipboard does not offer right now, in the given order.
  virtual std::vector<ClipFormat> missing(std::span<const ClipFormat> formats) = 0;
  // At exit: hands what we own to a running clipboard manager, so the user's content outlives
  // the process. Waits at most a few seconds for the manager; does nothing without one.
  virtual void hand_over_at_exit() = 0;
  // Whether a paste must fetch the content from the offer itself (X11: the target asks the
  // selection owner for the data), so that an offer nobody fetched proves nothing was pasted.
  // False where the system may hand the content to a target without asking the offer.
  virtual bool unfetched_offer_pastes_nothing() { return false; }
};

}  // namespace sorvane::platform
