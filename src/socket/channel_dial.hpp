// The road from "dial this channel at this address" to a live session in the `Sessions`
// registry: the slot operations (`has_session`, `set_session`, `channel_registered`,
// `mark_session_closing`), `ChannelDialer` with its one serial connector thread that runs
// `connect_socket` (PC-name convergence of the two credentials files, the filled configuration
// with its hooks, `build_client`, storing the session), the emit hook every session sends its
// page events through, and the heartbeat-death redial.
//
// Connecting takes up to the connect budget, so it never runs on the window shell's main thread:
// `dial_channel` may be called from any thread and returns at once; the connector thread builds
// one session at a time, in the order asked. The registry lock is held for each slot access and
// while a replaced or emptied session closes (which waits for its pump thread), never while a
// client connects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "socket/channel.hpp"
#include "socket/connect_config.hpp"
#include "socket/session.hpp"
#include "socket/sessions.hpp"

namespace sorvane::socket {

bool has_session(Sessions& sessions, Channel channel);
// Stores the session (or empties the slot); the previous occupant is closed with the registry
// lock held.
void set_session(Sessions& sessions, Channel channel, std::unique_ptr<SocketSession> session);
bool channel_registered(Sessions& sessions, Channel channel);
void mark_session_closing(Sessions& sessions, Channel channel);

// What the dialer needs of the rest of the program.
struct DialWiring {
  std::shared_ptr<Sessions> sessions;
  // The user's offline switch.
  std::function<bool()> offline;
  // Emits an event to the pages.
  EmitHook emit_to_pages;
  // Re-dials a channel that has lost its session (the local server's bring-up decides how).
  std::function<void(Channel)> ensure_dialed;
  // Tells the pages the cloud state again (the cloud channel's registered flag changed).
  std::function<void()> emit_cloud_state;
  // The refusal route of the cloud channel's identity.
  RefusalHook cloud_refusal_hook;
  // Told of every cloud dial's end: the address and whether it connected.
  std::function<void(const std::string& address, bool connected)> cloud_connect_outcome;
  // A cloud session whose relay stayed unreachable for `cloud_unreachable_after` has been
  // emptied from its slot; the relay's address. Zero: cloud sessions are not watched for that.
  std::function<void(const std::string& address)> cloud_relay_unreachable;
  std::chrono::milliseconds cloud_unreachable_after{0};
  // Whether a cloud dial with this Cloud Key may still connect and its session be stored (the
  // key was not signed out, replaced or refused since the dial was handed over); empty: always.
  // Asked before connecting and again once the session is stored (then emptied again).
  std::function<bool(const std::optional<std::string>& jwt)> cloud_key_current;
  // A connected cloud session was emptied again because its key was no longer current. The key
  // stored in its place may have found the slot taken and dialled nothing: the wiring dials it
  // once. Not told while the offline switch is on.
  std::function<void()> cloud_session_outlived_key;
  // Asked before the lan session reconnects to its address: a reason (a listener that is not
  // this user's now holds the port) stops it from dialling there again.
  std::function<std::optional<std::string>(const std::string& address)> lan_redial_refusal;
  SessionEnv env;
};

// The emit hook of one session: forwards page events and notes the cloud channel's registered
// flag from its connection frames (one byte per hook, changed by atomic exchange only), telling
// `emit_cloud_state` on a thread of its own when it changes.
EmitHook on_emitted_event(EmitHook emit_to_pages, std::function<void()> emit_cloud_state);

// Settles one PC name between the two credentials files (the configured name when neither
// loads), saving each file whose name differs; both files' save locks are held throughout.
std::string converge_credentials_names(const std::filesystem::path& lan_path,
                                      const std::filesystem::path& cloud_path,
                                      std::string_view configured_name,
                                      platform::DataProtector& protector);

// Held by shared handle: the death hooks it hands to sessions refer to it weakly.
class ChannelDialer : public std::enable_shared_from_this<ChannelDialer> {
 public:
  explicit ChannelDialer(DialWiring wiring);
  // Drops the dials not started yet and waits for the one in progress.
  ~ChannelDialer();
  ChannelDialer(const ChannelDialer&) = delete;
  ChannelDialer& operator=(const ChannelDialer&) = delete;

  // Refused (and logged) while the offline switch is on; otherwise queued for the connector
  // thread. Any thread; never waits.
  void dial_channel(std::string address, Channel channel, std::optional<std::string> jwt);
  // Builds and stores the channel's session. The connector thread (tests may call it directly).
  void connect_socket(const std::string& address, Channel channel,
                      const std::optional<std::string>& jwt);
  // Waits until every dial queued so far has ended (tests).
  bool wait_idle(std::chrono::milliseconds limit);

  // The death hook of a session of `channel`: starts the redial thread and returns.
  DeathHook heartbeat_death_hook(Channel channel);
  void heartbeat_death_redial(Channel channel);
  // The unreachable hook of a cloud session dialled at `address`: starts a thread that empties
  // the slot (when it still holds a session there that is not connected) and tells the wiring.
  DeathHook cloud_unreachable_hook(const std::string& address);
  void cloud_unreachable_handoff(const std::string& address);

  const DialWiring& wiring() const { return wiring_; }

 private:
  struct Task {
    std::string address;
    Channel channel;
    std::optional<std::string> jwt;
  };
  void run();

  DialWiring wiring_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sorvane::socket
