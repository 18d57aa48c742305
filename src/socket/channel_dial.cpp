/*
 * Turns a request to dial a channel into a stored session: `dial_channel` queues a task, the
 * single connector thread started by the constructor runs `connect_socket` for one task at a time,
 * and that call settles the PC name, builds the client and stores it in the `Sessions` slot
 * through `set_session`. Checks of the offline switch and the Cloud Key happen before connecting
 * and again after, because either can change while a client connects. Death and unreachable hooks
 * refer to the dialer weakly and do their slot work on detached threads. The emit hook made here
 * tracks the cloud registered flag per session and re-announces the cloud state when it flips.
 */
#include "socket/channel_dial.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/credentials.hpp"
#include "socket/machine_identity.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::socket {
namespace {

std::string stored_name(const std::optional<Credentials>& c) {
  // Renders the device name quoted inside "Some(...)" for the conflict log line; it reads through
  // `c`.
  return fmt::format("Some({})", util::quoted(c->device_name));
}

// Runs `fn` on a detached thread. An exception from `fn` is reported as a panic instead of ending
// the process, and a thread that cannot be created is only logged, so `fn` never runs then.
void start_detached(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        util::report_panic(util::current_panic_info());
      }
    }).detach();
  } catch (const std::system_error& e) {
    forensic::forensic_tagged("socket",
                              fmt::format("helper thread FAILED to start ({})", e.what()));
  }
}

}  // namespace

bool has_session(Sessions& sessions, Channel channel) {
  auto slots = sessions.lock();
  return slots->slot(channel) != nullptr;
}

void set_session(Sessions& sessions, Channel channel, std::unique_ptr<SocketSession> session) {
  auto slots = sessions.lock();
  std::unique_ptr<SocketSession> old = std::exchange(slots->slot(channel), std::move(session));
  // Closing inside the lock means the next holder of the registry lock never finds the old session
  // still open.
  if (old) old->close();
}

bool channel_registered(Sessions& sessions, Channel channel) {
  auto slots = sessions.lock();
  const auto& s = slots->slot(channel);
  return s && s->handshake_acked();
}

void mark_session_closing(Sessions& sessions, Channel channel) {
  auto slots = sessions.lock();
  // An empty slot, or one holding a session that is not a `LiveSession`, is left unmarked.
  if (auto* live = dynamic_cast<LiveSession*>(slots->slot(channel).get())) {
    live->cells().state->redial_pending.exchange(true);
  }
}

EmitHook on_emitted_event(EmitHook emit_to_pages, std::function<void()> emit_cloud_state) {
  // 0 means no cloud connection frame seen yet, 1 unregistered, 2 registered; shared by every call
  // of this one hook.
  auto last_cloud_registered = std::make_shared<std::atomic<std::uint8_t>>(0);
  return [emit_to_pages = std::move(emit_to_pages), emit_cloud_state = std::move(emit_cloud_state),
          last_cloud_registered](const std::string& event, const util::Json& payload) {
    std::optional<std::uint8_t> noted;
    if (event == "sorvane://connection" && payload.is_object()) {
      auto ch = payload.find("channel");
      if (ch != payload.end() && ch->is_string() && *ch == "cloud") {
        auto reg = payload.find("registered");
        // A missing or non-boolean "registered" counts as unregistered.
        bool registered = reg != payload.end() && reg->is_boolean() && reg->get<bool>();
        noted = registered ? 2 : 1;
      }
    }
    if (emit_to_pages) emit_to_pages(event, payload);
    // The exchange runs for every cloud frame, even without `emit_cloud_state`. Example: frames
    // false, false, true store 1, 1, 2; the exchanges return 0, 1, 1, so the state is announced on
    // the first and third frames only. Pages get the frame before that announcement starts.
    if (noted && last_cloud_registered->exchange(*noted) != *noted && emit_cloud_state) {
      start_detached(emit_cloud_state);
    }
  };
}

ChannelDialer::ChannelDialer(DialWiring wiring) : wiring_(std::move(wiring)) {
  // The thread uses `this`. `thread_` is the last member, so the mutex, condition and queue exist
  // before it starts.
  thread_ = util::spawn_named("sorvane-connector", [this] { run(); });
}

ChannelDialer::~ChannelDialer() {
  {
    std::lock_guard lock(mu_);
    // Clearing the queue under the lock means `run` starts no further task; the join below waits
    // only for the dial already running.
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChannelDialer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a non-empty queue, so leftover tasks are dropped, not run.
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // `busy_` covers the moment when the queue is empty but a dial still runs, so `wait_idle` does
    // not report idle too early.
    busy_ = true;
    // The lock is released while connecting so `dial_channel` can keep queueing without waiting
    // for the connect budget.
    lock.unlock();
    try {
      connect_socket(task.address, task.channel, task.jwt);
    } catch (...) {
      util::report_panic(util::current_panic_info());
    }
    lock.lock();
    busy_ = false;
    // Wakes `wait_idle` callers after each finished dial.
    cv_.notify_all();
  }
}

void ChannelDialer::dial_channel(std::string address, Channel channel,
                                 std::optional<std::string> jwt) {
  // An empty `offline` function counts as online.
  if (wiring_.offline && wiring_.offline()) {
    forensic::forensic_tagged(
        "offline",
        fmt::format("dial refused while manually offline (channel={})", channel_name(channel)));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Task{std::move(address), channel, std::move(jwt)});
      cv_.notify_all();
      return;
    }
  }
  // Reached only once the dialer is stopping: the task is not queued and the dial is only logged.
  forensic::forensic_tagged(
      "sidecar",
      fmt::format("run_on_main_thread FAILED (channel={}) — channel NOT connected this attempt "
                  "(marshal failed; connect_socket skipped — installing Win32 hook on a dying "
                  "thread would latch process-wide OnceLock forever)",
                  channel_name(channel)));
}

bool ChannelDialer::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // False when `limit` passes with work still queued or running.
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

std::string converge_credentials_names(const std::filesystem::path& lan_path,
                                      const std::filesystem::path& cloud_path,
                                      std::string_view configured_name,
                                      platform::DataProtector& protector) {
  // Both files stay locked from their load to the last save, so a rename writing either file
  // meanwhile lands before the load or after the save, never in between.
  CredentialsFileLock lan_lock(lan_path);
  CredentialsFileLock cloud_lock(cloud_path);
  std::optional<Credentials> lan = load_credentials(lan_path, protector);
  std::optional<Credentials> cloud = load_credentials(cloud_path, protector);
  // With neither file loaded, nothing is written and the configured name is used as it stands.
  if (!lan && !cloud) return std::string(configured_name);
  auto name_of = [](const std::optional<Credentials>& c) {
    return c ? std::optional<std::string>(c->device_name) : std::nullopt;
  };
  ConvergedName converged = converge_machine_name(name_of(lan), name_of(cloud), configured_name);
  if (converged.conflict) {
    forensic::forensic_tagged(
        "rename", fmt::format("machine name conflict: lan={} cloud={} → {}", stored_name(lan),
                              stored_name(cloud), converged.name));
  }
  // Pointers to the loaded records, so the name changed below is the one saved.
  for (auto [record, path] : {std::pair{&lan, &lan_path}, std::pair{&cloud, &cloud_path}}) {
    // Absent files are not created, and a file already holding the name is not rewritten. Example:
    // lan "Desk", cloud "Office", converged "Desk": only the cloud file is saved.
    if (!*record || (*record)->device_name == converged.name) continue;
    std::string old = (*record)->device_name;
    (*record)->device_name = converged.name;
    // A failed save is logged only; the converged name is still returned and used.
    bool written = save_credentials(**record, *path, protector).is_ok();
    forensic::forensic_tagged(
        "rename",
        fmt::format("converged {} → {} in {} ({})", old, converged.name,
                    util::utf8_lossy(path->string()), written ? "written" : "WRITE FAILED"));
  }
  return converged.name;
}

void ChannelDialer::connect_socket(const std::string& address, Channel channel,
                                   const std::optional<std::string>& jwt) {
  // A dial queued behind others or still connecting may outlive its Cloud Key.
  auto key_gone = [&] {
    // Only cloud dials are checked; an empty `cloud_key_current` treats every key as current.
    return channel == Channel::cloud && wiring_.cloud_key_current && !wiring_.cloud_key_current(jwt);
  };
  // Checked before the credentials files are touched or anything is sent.
  if (key_gone()) {
    forensic::forensic_tagged(
        "cloud", fmt::format("cloud dial at {} DROPPED — its Cloud Key was signed out, replaced or "
                             "refused before it connected: nothing sent with it",
                             address));
    return;
  }
  platform::DataProtector& protector =
      wiring_.env.protector != nullptr ? *wiring_.env.protector : platform::user_data_protector();
  // 1-3. The one PC name of both credentials files.
  std::filesystem::path lan_path = credentials_path(Channel::lan);
  std::filesystem::path cloud_path = credentials_path(Channel::cloud);
  std::string pc_name =
      converge_credentials_names(lan_path, cloud_path, connect_config_from_env().pc_name, protector);

  // 4. The configuration with its hooks.
  ConnectConfig config = connect_config_from_env();
  config.pc_name = pc_name;
  config.server_url = address;
  config.credentials_file = channel == Channel::lan ? lan_path : cloud_path;
  config.jwt = jwt;
  if (channel == Channel::cloud) config.refusal_hook = wiring_.cloud_refusal_hook;
  config.emit_hook = on_emitted_event(wiring_.emit_to_pages, wiring_.emit_cloud_state);
  {
    auto slots = wiring_.sessions->lock();
    // Every session shares the registry's admission state; the watchdog starts only on the first
    // call per state.
    config.admission = slots->admission;
    start_admission_watchdog(config.admission);
  }
  config.death_hook = heartbeat_death_hook(channel);
  // A zero or negative limit leaves the cloud session unwatched for unreachability.
  if (channel == Channel::cloud && wiring_.cloud_unreachable_after.count() > 0) {
    config.unreachable_hook = cloud_unreachable_hook(address);
    config.unreachable_after = wiring_.cloud_unreachable_after;
  }
  config.channel = channel;
  if (channel == Channel::lan && wiring_.lan_redial_refusal) {
    // The address is captured by value, so each reconnection asks about the address this session
    // was dialled at.
    config.before_reconnect = [refusal = wiring_.lan_redial_refusal, address] { return refusal(address); };
  }

  // 5-7. Build, then store, unless the user went offline meanwhile.
  auto built = build_client(config, wiring_.env);
  if (built.is_err()) {
    std::fprintf(stderr, "[sorvane] socket connect failed: %s\n", built.error().c_str());
    std::fflush(stderr);
    // A failed build empties the slot, which closes any earlier session of this channel.
    set_session(*wiring_.sessions, channel, nullptr);
    forensic::forensic_tagged("sidecar",
                              fmt::format("socket connect FAILED → {} (channel={}): {}", address,
                                          channel_name(channel), built.error()));
    if (channel == Channel::cloud && wiring_.cloud_connect_outcome) {
      wiring_.cloud_connect_outcome(address, false);
    }
    return;
  }
  std::unique_ptr<LiveSession> session = std::move(built).value();
  // Asked again because the switch may have gone on while the client connected; the session is
  // closed unstored and the slot keeps whatever it held.
  if (wiring_.offline && wiring_.offline()) {
    session->close();
    forensic::forensic_tagged(
        "offline",
        fmt::format("connected session DROPPED — the offline switch went on while it was "
                    "connecting (channel={})",
                    channel_name(channel)));
    return;
  }
  // Kept only to recognise this session in the slot after it has been moved in.
  const SocketSession* stored = session.get();
  set_session(*wiring_.sessions, channel, std::move(session));
  // A sign-out removes the key before it empties the slot, so a session stored before that is
  // emptied by it, and one stored after is found here.
  if (key_gone()) {
    bool emptied = false;
    {
      auto slots = wiring_.sessions->lock();
      // A newer session stored by another thread in the meantime is left in place.
      if (slots->slot(channel).get() == stored) {
        std::unique_ptr<SocketSession> ours = std::exchange(slots->slot(channel), nullptr);
        ours->close();
        emptied = true;
      }
    }
    forensic::forensic_tagged(
        "cloud", fmt::format("connected cloud session at {} DROPPED — its Cloud Key was signed "
                             "out, replaced or refused while it was connecting (LAN untouched)",
                             address));
    // The key stored meanwhile may have found this session in the slot and dialled nothing.
    if (emptied && wiring_.cloud_session_outlived_key && !(wiring_.offline && wiring_.offline())) {
      wiring_.cloud_session_outlived_key();
    }
    return;
  }
  forensic::forensic_tagged(
      "sidecar", fmt::format("socket connected → {} (channel={})", address, channel_name(channel)));
  if (channel == Channel::cloud && wiring_.cloud_connect_outcome) {
    wiring_.cloud_connect_outcome(address, true);
  }
}

DeathHook ChannelDialer::heartbeat_death_hook(Channel channel) {
  // Weak, so a session holding this hook does not keep the dialer alive; once the dialer is gone
  // the hook does nothing.
  std::weak_ptr<ChannelDialer> weak = weak_from_this();
  return [weak, channel] {
    // Emptying the slot closes the session, which waits for its pump thread, so the work runs on a
    // thread of its own and the hook returns at once.
    start_detached([weak, channel] {
      if (auto dialer = weak.lock()) dialer->heartbeat_death_redial(channel);
    });
  };
}

void ChannelDialer::heartbeat_death_redial(Channel channel) {
  forensic::forensic_tagged(
      "socket",
      fmt::format("heartbeat death: emptying {} slot then ensure_dialed — new `open` owns "
                  "the room-entering emit (Edge 1; session was not closing)",
                  channel_name(channel)));
  // The closing flag is set while the session is still in the slot, before `set_session` closes
  // it.
  mark_session_closing(*wiring_.sessions, channel);
  set_session(*wiring_.sessions, channel, nullptr);
  // The slot is already empty here, so the redial is not refused by an occupant.
  if (wiring_.ensure_dialed) wiring_.ensure_dialed(channel);
}

DeathHook ChannelDialer::cloud_unreachable_hook(const std::string& address) {
  std::weak_ptr<ChannelDialer> weak = weak_from_this();
  return [weak, address] {
    start_detached([weak, address] {
      if (auto dialer = weak.lock()) dialer->cloud_unreachable_handoff(address);
    });
  };
}

void ChannelDialer::cloud_unreachable_handoff(const std::string& address) {
  {
    auto slots = wiring_.sessions->lock();
    auto* live = dynamic_cast<LiveSession*>(slots->slot(Channel::cloud).get());
    // A newer session (or one that came back meanwhile) is left alone.
    if (live == nullptr || live->client()->options().url != address || live->socket_connected()) return;
    live->cells().state->redial_pending.exchange(true);
    std::unique_ptr<SocketSession> old = std::exchange(slots->slot(Channel::cloud), nullptr);
    old->close();
  }
  // The log and the wiring's callback run after the registry lock is released.
  forensic::forensic_tagged(
      "socket", fmt::format("cloud relay {} unreachable — cloud slot emptied (LAN untouched)",
                            address));
  if (wiring_.cloud_relay_unreachable) wiring_.cloud_relay_unreachable(address);
}

}  // namespace sorvane::socket
