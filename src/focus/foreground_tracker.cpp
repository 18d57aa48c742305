/*
 * Tracks foreground window changes and fans each new window's description out to subscribers'
 * channels. `create` hands out a shared_ptr because the watch callback holds a weak reference from
 * `weak_from_this`. The first `subscribe` installs the backend watch. The watch then calls
 * `on_foreground_event`, which drops repeats, describes the window without the lock, and try-sends
 * under `mu_`, the lock that guards both the subscriber list and the last seen window.
 */
#include "focus/foreground_tracker.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"

namespace sorvane::focus {

std::shared_ptr<ForegroundTracker> ForegroundTracker::create(
    std::shared_ptr<platform::Windows> windows) {
  // The constructor is private, so `make_shared` cannot reach it; owning the tracker through
  // shared_ptr is what makes `weak_from_this` work.
  return std::shared_ptr<ForegroundTracker>(new ForegroundTracker(std::move(windows)));
}

ForegroundTracker::ForegroundTracker(std::shared_ptr<platform::Windows> windows)
    : windows_(std::move(windows)) {}

void ForegroundTracker::subscribe(util::Sender<WindowInfo> sender) {
  {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(sender));
  }
  // The sender is added before the watch starts, so the first subscriber is already listed when
  // the first event arrives.
  std::call_once(watch_once_, [this] { install_watch(); });
}

void ForegroundTracker::install_watch() {
  // The callback does not keep the tracker alive; once the tracker is gone, events are ignored.
  std::weak_ptr<ForegroundTracker> weak = weak_from_this();
  auto installed = windows_->watch_foreground([weak](platform::WindowId window) {
    if (auto self = weak.lock()) self->on_foreground_event(window);
  });
  if (installed) {
    forensic::forensic_tagged("focus", "foreground hook installed (process-wide)");
  } else {
    forensic::forensic_tagged("focus",
                              "_NET_ACTIVE_WINDOW watch FAILED — foreground tracking is dead, "
                              "every inject will report INJECT_FOCUS_LOST");
  }
}

void ForegroundTracker::on_foreground_event(platform::WindowId window) {
  {
    std::lock_guard lock(mu_);
    // The window is recorded even if it then describes to nothing. Example: A, own, own, A
    // publishes A, logs one ignored event, silently skips the second "own", then publishes A
    // again.
    if (last_event_ == window) return;
    last_event_ = window;
  }
  // The description queries the backend, so it runs outside the lock.
  auto info = describe_window(*windows_, window);
  if (!info) {
    forensic::forensic_tagged("focus", "foreground event IGNORED (own window / null hwnd)");
    return;
  }
  forensic::forensic_tagged("focus", fmt::format("foreground → {}", info->app));
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  // `erase` returns the next element. A full channel keeps its subscriber; only a disconnected one
  // is removed.
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    switch (it->try_send(*info)) {
      case util::SendStatus::Sent:
        ++it;
        break;
      case util::SendStatus::Full:
        ++dropped;
        ++it;
        break;
      case util::SendStatus::Disconnected:
        it = subscribers_.erase(it);
        break;
    }
  }
  if (dropped > 0) {
    forensic::forensic_tagged(
        "focus", fmt::format("foreground event DROPPED (channel full) for {} subscriber(s) — pump "
                             "is not draining",
                             dropped));
  }
}

std::size_t ForegroundTracker::subscriber_count() {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

ForegroundTracker& foreground_tracker() {
  // Lives until the process ends; the watch holds only a weak reference.
  static auto* holder = new std::shared_ptr<ForegroundTracker>(
      ForegroundTracker::create(platform::current_desktop().windows));
  return **holder;
}

void subscribe_foreground(util::Sender<WindowInfo> sender) {
  foreground_tracker().subscribe(std::move(sender));
}

}  // namespace sorvane::focus
