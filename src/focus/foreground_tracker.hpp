// The foreground tracker: publishes the `WindowInfo` of every new foreground window of another
// process to each subscriber's bounded channel, without ever waiting for a subscriber. A full
// channel loses the event (counted and logged); a channel whose receiver is gone is removed at
// the next change. The same window reported twice in a row is published once.
//
// Any thread: `subscribe` from the socket clients' threads, `on_foreground_event` from the
// backend's watch thread. The subscriber list's lock is held only to append, try-send and
// remove.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "focus/window_info.hpp"
#include "platform/windows.hpp"
#include "util/channel.hpp"

namespace sorvane::focus {

// The channel size every subscriber uses.
inline constexpr std::size_t kForegroundChannelSize = 64;

class ForegroundTracker : public std::enable_shared_from_this<ForegroundTracker> {
 public:
  static std::shared_ptr<ForegroundTracker> create(std::shared_ptr<platform::Windows> windows);

  // Adds the sender, then starts the backend's foreground watch if it is not started yet (once;
  // a failure is logged and never retried: subscribers then simply receive nothing).
  void subscribe(util::Sender<WindowInfo> sender);
  // One foreground change reported by the watch.
  void on_foreground_event(platform::WindowId window);
  std::size_t subscriber_count();

 private:
  explicit ForegroundTracker(std::shared_ptr<platform::Windows> windows);
  void install_watch();

  std::shared_ptr<platform::Windows> windows_;
  std::once_flag watch_once_;
  std::mutex mu_;
  std::vector<util::Sender<WindowInfo>> subscribers_;
  std::optional<platform::WindowId> last_event_;
};

// The process-wide tracker on the process's desktop, created at first use.
ForegroundTracker& foreground_tracker();
void subscribe_foreground(util::Sender<WindowInfo> sender);

}  // namespace sorvane::focus
