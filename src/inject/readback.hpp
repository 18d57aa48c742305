// Paste read-back: the only positive evidence that a paste landed. A watcher reads the value of
// the focused element before the paste and then every 40 ms during the hold, and reports
// `Confirmed` as soon as the value ends with the pasted text and holds it more often than
// before. The offer ends its hold early on a landing and writes the last verdict into its
// evidence text.
//
// A target that hangs must not stall the paste: every accessibility call runs on a worker thread
// of its own, each request waits at most 150 ms (a worker that misses it is abandoned and
// replaced), and the watcher is a thread of its own. These waits are bounds on other threads and
// run on real time. The offer and the watcher share only `ReadBackWatch`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"
#include "util/channel.hpp"

namespace sorvane::inject {

enum class ReadBackVerdict { Confirmed, NotObserved, Unavailable };
// "Confirmed", "NotObserved", "Unavailable".
const char* read_back_verdict_name(ReadBackVerdict verdict);

// The focused element: an id that changes when the focus moves to another element (empty when
// the element has none) and its value.
struct UiaSnapshot {
  std::string runtime_id;
  std::string value;
};

inline constexpr std::chrono::milliseconds kReadBackPollInterval{40};
inline constexpr std::chrono::milliseconds kReadBackBaselineWait{200};
inline constexpr std::chrono::milliseconds kReadBackSnapshotWait{150};

// The state one paste shares with its watcher.
struct ReadBackShared {
  std::atomic<bool> landing{false};
  std::atomic<bool> stop{false};
  std::mutex mu;
  ReadBackVerdict verdict = ReadBackVerdict::Unavailable;
};

// The offer's handle on one watch; dropping it stops the watcher (it ends at its next poll).
class ReadBackWatch {
 public:
  explicit ReadBackWatch(std::shared_ptr<ReadBackShared> shared) : shared_(std::move(shared)) {}
  ReadBackWatch(ReadBackWatch&&) noexcept = default;
  ReadBackWatch& operator=(ReadBackWatch&&) noexcept = default;
  ~ReadBackWatch() { stop(); }

  bool landing() const { return shared_ && shared_->landing.load(std::memory_order_acquire); }
  ReadBackVerdict verdict() const;
  void stop();

 private:
  std::shared_ptr<ReadBackShared> shared_;
};

// The watcher's handle on its accessibility worker: requests carry nothing; a reply is an
// optional snapshot.
struct UiaWorker {
  util::Sender<bool> requests;
  util::Receiver<std::optional<UiaSnapshot>> replies;
};

// Starts a watcher for one paste of `text` and returns once it has taken its baseline, or after
// 200 ms at most. A thread that cannot be started is a panic (an exception).
ReadBackWatch spawn_readback_watcher(std::shared_ptr<platform::Accessibility> accessibility,
                                     std::string text);
// The state of a paste without a watcher: no landing, verdict `Unavailable`.
ReadBackWatch new_watch_flags();

UiaWorker spawn_com_worker(std::shared_ptr<platform::Accessibility> accessibility);
// One request to the worker; on a failed send, a reply later than 150 ms or a worker that is
// gone, `worker` is replaced by a new one and the answer is none.
std::optional<UiaSnapshot> request_uia_snapshot(
    UiaWorker& worker, const std::shared_ptr<platform::Accessibility>& accessibility);
// The focused element's snapshot; worker thread only.
std::optional<UiaSnapshot> uia_focused_snapshot(platform::Accessibility& accessibility);

ReadBackVerdict judge_readback(const std::optional<std::string>& baseline,
                               const std::optional<std::string>& current, std::string_view text);
// CR LF pairs become LF (a lone CR stays), then trailing Unicode white space is cut.
std::string normalize_readback_text(std::string_view text);

}  // namespace sorvane::inject
