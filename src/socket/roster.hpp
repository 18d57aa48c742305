// The phones present on one socket session (`Roster`) and the two presence handlers that keep it
// in step with `pc:mobile-joined` / `pc:mobile-left`, claiming or releasing the capsule on the
// way. The handshake acknowledgements replace or clear the whole set through `RosterOps`.
//
// Any thread: the handlers run on the session's socket callback thread, replacements on the
// acknowledgement callbacks, and the pump reads the counters. The id set and the last-join
// instant have their own locks, each held only for the change; counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "socket/admission.hpp"
#include "socket/clock.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

// An empty acknowledgement list within this time of the last join does not empty the roster.
inline constexpr std::chrono::seconds kJoinedSuppress{2};

class Roster final : public RosterOps {
 public:
  explicit Roster(std::shared_ptr<const Clock> clock = system_clock());

  // The size after the insertion (an id already present still counts as a join).
  std::size_t roster_insert(std::string_view mobile_id);
  struct Removed {
    std::size_t count = 0;
    std::size_t previous = 0;
  };
  Removed roster_remove(std::string_view mobile_id);
  ReplaceAnswer roster_replace(const std::vector<std::string>& ids) override;
  void clear_roster() override;

  // The published phone count, shared with the session's status readers.
  const std::shared_ptr<std::atomic<std::uint64_t>>& mobiles() const { return mobiles_; }
  std::uint64_t presence_epoch() const { return presence_epoch_.load(); }
  std::uint64_t join_epoch() const { return join_epoch_.load(); }
  std::set<std::string> ids() const;

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> mobiles_;
  mutable std::mutex ids_mu_;
  std::set<std::string> mobile_ids_;
  std::mutex joined_mu_;
  std::optional<Instant> last_joined_;
  std::atomic<std::uint64_t> presence_epoch_{0};
  std::atomic<std::uint64_t> join_epoch_{0};
  std::mutex replace_lock_;
};

// The non-empty text "mobile_id" of a presence event's first argument; none otherwise.
std::optional<std::string> presence_mobile_id(const util::Json* first_arg);

// Sends an event to the session's server without an acknowledgement; false when refused.
using PlainEmit = std::function<bool(std::string_view event, const util::Json& arg)>;

// `pc:mobile-joined`: inserts the phone and claims the capsule for it; a phone refused the
// capsule is asked (through `emit`) to release itself as busy.
void on_mobile_joined(Roster& roster, const HandlerContext& context, const util::Json* first_arg,
                      const PlainEmit& emit);
// `pc:mobile-left`: removes the phone and frees the capsule when exactly it held it here.
void on_mobile_left(Roster& roster, const HandlerContext& context, const util::Json* first_arg);

}  // namespace sorvane::socket
