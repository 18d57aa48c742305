/*
 * Runs the paste read-back. `spawn_readback_watcher` starts a detached accessibility worker and a
 * detached watcher thread, waits briefly for the baseline, and returns a `ReadBackWatch` over the
 * shared state. The watcher asks the worker for focused-element snapshots over one-slot channels
 * and judges each against the baseline with `judge_readback`. It stores each verdict under the
 * mutex, and on `Confirmed` sets `landing` and exits; otherwise it polls until `stop` is set. A
 * worker that misses its reply window is replaced, not waited on.
 */
#include "inject/readback.hpp"

#include <thread>

#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::inject {
namespace {

// Trailing Unicode white space cut.
std::string_view trim_end_unicode(std::string_view s) {
  std::string_view t = util::trim_unicode(s);
  // All-white-space input gives an empty view at the start of `s`.
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Non-overlapping occurrences of `needle` in `hay`, scanning from the left.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  // An empty needle counts zero rather than matching at every position.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Resumes after each match, so "aa" occurs once in "aaa".
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

void store_verdict(ReadBackShared& shared, ReadBackVerdict verdict) {
  std::lock_guard lock(shared.mu);
  shared.verdict = verdict;
}

void com_sta_worker_loop(std::shared_ptr<platform::Accessibility> accessibility,
                         util::Receiver<bool> requests,
                         util::Sender<std::optional<UiaSnapshot>> replies) {
  for (;;) {
    // No request for a day means the watcher is long gone; a closed channel ends the worker too.
    if (!requests.recv_for(std::chrono::hours(24))) return;
    std::optional<UiaSnapshot> snap = uia_focused_snapshot(*accessibility);
    // Only a dropped receiver ends the worker; a reply that finds the slot full is discarded, and
    // the worker waits for the next request.
    if (replies.try_send(std::move(snap)) == util::SendStatus::Disconnected) return;
  }
}

void readback_watcher_loop(UiaWorker worker, std::shared_ptr<platform::Accessibility> accessibility,
                           util::Sender<bool> ready, std::string text,
                           std::shared_ptr<ReadBackShared> shared) {
  // The baseline is taken once; if it is none, every later poll judges `NotObserved`.
  std::optional<UiaSnapshot> baseline = request_uia_snapshot(worker, accessibility);
  (void)ready.try_send(true);
  while (!shared->stop.load(std::memory_order_acquire)) {
    std::optional<UiaSnapshot> current = request_uia_snapshot(worker, accessibility);
    ReadBackVerdict verdict;
    if (!current) {
      verdict = ReadBackVerdict::Unavailable;
    } else if (!baseline || baseline->runtime_id.empty() ||
               baseline->runtime_id != current->runtime_id) {
      verdict = ReadBackVerdict::NotObserved;
    } else {
      verdict = judge_readback(baseline->value, current->value, text);
    }
    store_verdict(*shared, verdict);
    // Only `Confirmed` ends the loop early; any other verdict keeps polling until stopped.
    if (verdict == ReadBackVerdict::Confirmed) {
      shared->landing.store(true, std::memory_order_release);
      return;
    }
    // `stop` is checked only between polls, so the watcher ends up to one interval plus one
    // snapshot wait after being stopped.
    std::this_thread::sleep_for(kReadBackPollInterval);
  }
}

}  // namespace

const char* read_back_verdict_name(ReadBackVerdict verdict) {
  switch (verdict) {
    case ReadBackVerdict::Confirmed:
      return "Confirmed";
    case ReadBackVerdict::NotObserved:
      return "NotObserved";
    case ReadBackVerdict::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

ReadBackVerdict ReadBackWatch::verdict() const {
  // A moved-from watch has no shared state and answers `Unavailable`.
  if (!shared_) return ReadBackVerdict::Unavailable;
  std::lock_guard lock(shared_->mu);
  return shared_->verdict;
}

void ReadBackWatch::stop() {
  if (shared_) shared_->stop.store(true, std::memory_order_release);
}

ReadBackWatch new_watch_flags() {
  auto shared = std::make_shared<ReadBackShared>();
  // `stop` is preset, so nothing ever polls: `landing` stays false and the verdict keeps its
  // default, `Unavailable`.
  shared->stop.store(true);
  return ReadBackWatch(std::move(shared));
}

std::optional<UiaSnapshot> uia_focused_snapshot(platform::Accessibility& accessibility) {
  std::optional<platform::FocusedValue> v = accessibility.focused_value();
  if (!v) return std::nullopt;
  return UiaSnapshot{std::move(v->element_id), std::move(v->value)};
}

UiaWorker spawn_com_worker(std::shared_ptr<platform::Accessibility> accessibility) {
  // One slot each way, so at most one request is outstanding per worker.
  auto [req_tx, req_rx] = util::bounded_channel<bool>(1);
  auto [rep_tx, rep_rx] = util::bounded_channel<std::optional<UiaSnapshot>>(1);
  // The receiver is shared so that the thread's function object stays copyable.
  auto rx = std::make_shared<util::Receiver<bool>>(std::move(req_rx));
  std::thread t = util::spawn_named(
      "a11y-readback-worker",
      [accessibility = std::move(accessibility), rx, rep_tx = std::move(rep_tx)]() mutable {
        com_sta_worker_loop(std::move(accessibility), std::move(*rx), std::move(rep_tx));
      });
  // Nothing joins the thread; it ends on a closed channel or after a day without requests.
  t.detach();
  return UiaWorker{std::move(req_tx), std::move(rep_rx)};
}

std::optional<UiaSnapshot> request_uia_snapshot(
    UiaWorker& worker, const std::shared_ptr<platform::Accessibility>& accessibility) {
  // A full slot, meaning an earlier request is still unanswered, or a gone worker both lead to
  // replacement.
  if (worker.requests.try_send(true) == util::SendStatus::Sent) {
    if (auto reply = worker.replies.recv_for(kReadBackSnapshotWait)) return std::move(*reply);
  }
  // Dropping the old ends abandons the old worker: it finishes its call and ends.
  worker = spawn_com_worker(accessibility);
  return std::nullopt;
}

ReadBackWatch spawn_readback_watcher(std::shared_ptr<platform::Accessibility> accessibility,
                                     std::string text) {
  UiaWorker worker = spawn_com_worker(accessibility);
  auto shared = std::make_shared<ReadBackShared>();
  auto [ready_tx, ready_rx] = util::bounded_channel<bool>(1);
  // Held by pointer so the thread's function object stays copyable, as with the receiver.
  auto w = std::make_shared<UiaWorker>(std::move(worker));
  std::thread t =
      util::spawn_named("readback-watcher", [w, accessibility = std::move(accessibility),
                                             ready_tx = std::move(ready_tx), text = std::move(text),
                                             shared]() mutable {
        readback_watcher_loop(std::move(*w), std::move(accessibility), std::move(ready_tx),
                              std::move(text), std::move(shared));
      });
  t.detach();
  (void)ready_rx.recv_for(kReadBackBaselineWait);
  return ReadBackWatch(std::move(shared));
}

ReadBackVerdict judge_readback(const std::optional<std::string>& baseline,
                               const std::optional<std::string>& current, std::string_view text) {
  if (!current) return ReadBackVerdict::Unavailable;
  // Text that is only white space can never be confirmed.
  if (!baseline || util::trim_unicode(text).empty()) return ReadBackVerdict::NotObserved;
  std::string b = normalize_readback_text(*baseline);
  std::string c = normalize_readback_text(*current);
  // An unchanged value means the paste is not seen.
  if (b == c) return ReadBackVerdict::NotObserved;
  std::string t = normalize_readback_text(text);
  if (!util::ends_with(c, t)) return ReadBackVerdict::NotObserved;
  // The value must end with the text and hold it more often than before. With baseline "hi", text
  // "hi" and current "hi hi", the counts are 2 against 1, so the paste is `Confirmed`.
  return count_occurrences(c, t) > count_occurrences(b, t) ? ReadBackVerdict::Confirmed
                                                           : ReadBackVerdict::NotObserved;
}

std::string normalize_readback_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the CR of each CR LF pair, so "a\r\nb" becomes "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return std::string(trim_end_unicode(out));
}

}  // namespace sorvane::inject
