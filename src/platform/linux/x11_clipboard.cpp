// The X11 clipboard (see x11_clipboard.hpp): starting its thread, and the public calls, each run
// on that thread and waited for within a bound. Any thread may call these.
#include "platform/linux/x11_clipboard_impl.hpp"

#include <future>
#include <string>

#include "platform/linux/x_errors.hpp"
#include "util/thread.hpp"

namespace sorvane::platform::linux_backend {

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread opens the connection itself and reports through the promise, and start blocks on that
// result; on failure the thread is joined and nothing is returned. `raw` stays valid because the
// Impl it points at is moved into the X11Clipboard, whose destructor joins the thread before
// freeing it.
std::unique_ptr<X11Clipboard> X11Clipboard::start(const std::string& display_name) {
  auto impl = std::make_unique<Impl>();
  std::promise<bool> ready;
  auto opened = ready.get_future();
  Impl* raw = impl.get();
  raw->thread = util::spawn_named("sorvane-clipboard", [raw, display_name, &ready] {
    bool ok = raw->open(display_name);
    ready.set_value(ok);
    if (ok) raw->run();
  });
  if (!opened.get()) {
    raw->thread.join();
    return nullptr;
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::~X11Clipboard() {
  // Setting the flag before waking lets the woken thread see it and leave run(); joining before
  // impl_ is freed keeps the thread off freed memory.
  impl_->stop.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Runs on the clipboard thread within kCallMargin; an ended or late thread gives atom 0.
XFormat X11Clipboard::format(std::string_view name) {
  std::string n(name);
  return impl_
      ->call<XFormat>([this, n] { return static_cast<XFormat>(XInternAtom(impl_->d, n.c_str(), False)); },
                      kCallMargin)
      .value_or(0);
}

std::string X11Clipboard::format_name(XFormat format) {
  return impl_
      ->call<std::string>(
          [this, format] {
            char* name = XGetAtomName(impl_->d, format);
            // The sync makes any error from an unknown atom arrive now, before take_x_error is
            // called, instead of surfacing after a later request.
            XSync(impl_->d, False);
            take_x_error(impl_->d);
            std::string out = name != nullptr ? name : "";
            if (name != nullptr) XFree(name);
            return out;
          },
          kCallMargin)
      .value_or(std::string{});
}

// Read directly on the calling thread rather than posted to the clipboard thread.
XFormat X11Clipboard::text_format() const { return static_cast<XFormat>(impl_->a.utf8); }
XFormat X11Clipboard::png_format() const { return static_cast<XFormat>(impl_->a.png); }

util::Result<XClipCapture, XClipError> X11Clipboard::capture(const XCaptureLimits& limits) {
  using R = util::Result<XClipCapture, XClipError>;
  // The wait covers the whole capture plus one more per-target wait and a margin: with default
  // limits, 3000 + 400 ms + kCallMargin.
  auto r = impl_->call<R>([this, limits] { return impl_->capture(limits); },
                          limits.overall + limits.per_target + kCallMargin);
  // No result means the clipboard thread ended or did not answer within the bound; both are
  // reported as Closed.
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "capture", 0});
  return std::move(*r);
}

util::Status<XClipError> X11Clipboard::write(std::vector<XClipItem> items,
                                             std::optional<std::uint64_t> unless_changed_since) {
  using R = util::Status<XClipError>;
  auto r = impl_->call<R>(
      [this, items = std::move(items), unless_changed_since]() mutable {
        return impl_->write(std::move(items), unless_changed_since);
      },
      kCallMargin * 2);
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "write", 0});
  return std::move(*r);
}

util::Status<XClipError> X11Clipboard::offer(std::vector<XFormat> formats, XOfferRender render,
                                             XOfferNotice notice) {
  using R = util::Status<XClipError>;
  // Converted to Atom here, since Impl::offer takes Atoms.
  std::vector<Atom> atoms(formats.begin(), formats.end());
  auto r = impl_->call<R>(
      [this, atoms = std::move(atoms), render = std::move(render),
       notice = std::move(notice)]() mutable {
        return impl_->offer(std::move(atoms), std::move(render), std::move(notice));
      },
      kCallMargin * 2);
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "offer", 0});
  return std::move(*r);
}

X11Clipboard::Withdrawal X11Clipboard::withdraw_offer() {
  // When the thread does not answer, every field of the Withdrawal reads false or zero.
  return impl_->call<Withdrawal>([this] { return impl_->withdraw(); }, kCallMargin * 2)
      .value_or(Withdrawal{});
}

std::vector<XFormat> X11Clipboard::served_formats() {
  return impl_
      ->call<std::vector<XFormat>>(
          [this] {
            std::vector<XFormat> out;
            // Syncing and draining first handles owner changes the server already sent, so a lost
            // selection is seen before answering.
            XSync(impl_->d, False);
            impl_->drain_events();
            if (impl_->mode == Impl::Mode::Idle ||
                XGetSelectionOwner(impl_->d, impl_->a.clipboard) != impl_->win) {
              return out;
            }
            for (Atom t : impl_->served_targets()) out.push_back(static_cast<XFormat>(t));
            return out;
          },
          kCallMargin)
      .value_or(std::vector<XFormat>{});
}

bool X11Clipboard::owns_clipboard() {
  return impl_
      ->call<bool>(
          [this] {
            // Both must hold: a mode other than Idle and the server naming our window as owner.
            return impl_->mode != Impl::Mode::Idle &&
                   XGetSelectionOwner(impl_->d, impl_->a.clipboard) == impl_->win;
          },
          kCallMargin)
      .value_or(false);
}

std::uint64_t X11Clipboard::foreign_owner_changes() {
  return impl_
      ->call<std::uint64_t>(
          [this] {
            // The sync is what makes the count include every change the server reported before
            // this call.
            XSync(impl_->d, False);
            impl_->drain_events();
            return impl_->foreign_changes;
          },
          kCallMargin)
      .value_or(0);
}

bool X11Clipboard::hand_over_to_manager(std::chrono::milliseconds limit) {
  // The wait is the hand-over's own limit plus a margin, so the hand-over's limit runs out first.
  return impl_->call<bool>([this, limit] { return impl_->hand_over(limit); }, limit + kCallMargin)
      .value_or(false);
}

}  // namespace sorvane::platform::linux_backend
