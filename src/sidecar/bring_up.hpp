// Bringing the channels up and keeping the local one reachable: `bring_up_channels` announces a
// new bring-up and starts one run of the local server's bring-up on a thread of its own (skipped
// while one is in flight) and the cloud dial; `sidecar_bring_up` either adopts the server named
// by SORVANE_SERVER_URL or runs the driver `start_sidecar`, which walks the bring-up machine by
// starting, probing and clearing; a successful run dials `lan` at the server and starts the LAN
// watch and the supervisor. `ensure_dialed` re-dials a channel that lost its session.
//
// `SidecarLinks` is what this code needs of the rest of the program (the program wires it once
// in lib.cpp; tests build their own). Threads: `bring_up_channels`, `ensure_dialed` and
// `sidecar_retry` from any thread (never waiting on the bring-up); `sidecar_bring_up` and
// `start_sidecar` block their own thread for the whole run and hold no lock while they wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/lan_watch.hpp"
#include "sidecar/state.hpp"
#include "socket/channel.hpp"

namespace sorvane::sidecar {

struct SupervisorTimings {
  std::chrono::milliseconds pause{5'000};      // before every health ask
  std::chrono::milliseconds ask_limit{2'000};  // one health ask
  std::chrono::milliseconds backoff_unit{5'000};  // the wait before restart n is unit × 2^(n−1)
  std::chrono::milliseconds settle_window{120'000};
};

struct SidecarLinks {
  std::shared_ptr<SidecarState> state;
  // Tells the pages a status ("sorvane://sidecar-state"); best effort.
  std::function<void(const SidecarStatus&)> emit_status;
  // Whether the registry holds a session for the channel.
  std::function<bool(socket::Channel)> has_session;
  // Dials `lan` at an endpoint (no Cloud Key); returns at once.
  std::function<void(const std::string& endpoint)> dial_lan;
  // Empties the `lan` slot of the registry.
  std::function<void()> empty_lan_slot;
  // Starts the cloud channel's dial thread (the cloud code's); none dials nothing.
  std::function<void()> start_cloud_dial;
  // The launch settings of one run, the candidate folders included.
  std::function<SidecarLaunch()> launch;
  // The value of SORVANE_SERVER_URL when it is set (empty included).
  std::function<std::optional<std::string>()> server_url;
  // Sleeps of the supervisor and the LAN watch (std::this_thread::sleep_for when empty).
  std::function<void(std::chrono::milliseconds)> sleep;
  SupervisorTimings supervisor;
  LanWatchTimings lan;
  // What the supervisor's restart runs (`sidecar_bring_up` when empty).
  std::function<void(const std::shared_ptr<const SidecarLinks>&)> restart_bring_up;
  // Why the listener on the port is not this user's, none when it is (the socket table and the
  // holder's user when empty; tests stand in for another user).
  std::function<std::optional<std::string>(std::uint16_t port)> foreign_listener;
};
using LinksPtr = std::shared_ptr<const SidecarLinks>;

// The answer of one driver run.
struct BringUpResult {
  std::unique_ptr<platform::ChildProcess> child;  // none after a failed run
  SidecarPhase phase;                             // Healthy, AdoptedExternal or Failed
  std::shared_ptr<StderrTail> stderr_tail;        // of the last process the run started
};

// Folders searched for server.js, in order: the resource directory joined with "resources" and
// itself, the executable's folder joined with "resources" and itself, the development folders,
// the working directory joined with "resources" (a development build only). A base that is not
// known contributes nothing.
std::vector<std::filesystem::path> bring_up_candidates(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<std::filesystem::path>& exe_dir,
    const std::vector<std::filesystem::path>& development, const std::optional<std::filesystem::path>& cwd);
// The program's own list: the resource directory is the executable's folder (where the pages and
// resources are installed beside it).
std::vector<std::filesystem::path> program_candidates();

void bring_up_channels(const LinksPtr& links);
// Callers hold `bring_up_in_flight`; it is cleared before this returns.
void sidecar_bring_up(const LinksPtr& links);
BringUpResult start_sidecar(const SidecarLaunch& launch);
void ensure_dialed(const LinksPtr& links, socket::Channel channel);
void spawn_cloud_dial(const LinksPtr& links);
void emit_sidecar_state(const SidecarLinks& links, const SidecarPhase& phase, std::optional<std::string> endpoint);
// Why the listener that a dial of the local server's endpoint reaches is not to be trusted as this
// user's (none: it is).
std::optional<std::string> foreign_local_listener(const SidecarLinks& links);
// A foreign listener holds the port: logged, the phase becomes `Failed` with the foreign-port
// reason and the pages are told; `empty_lan` also empties the `lan` slot (never from a socket
// client's own thread: emptying waits for that session).
void report_foreign_listener(const SidecarLinks& links, std::string_view why, std::string_view road,
                             bool empty_lan);
// Before the `lan` session dials `address` again: when that is the local server's endpoint and the
// listener the dial would reach is not this user's, the foreign state is reported and the reason
// answered (the redial must not happen). Nothing there is no reason: the attempt just fails.
std::optional<std::string> refuse_foreign_redial(const SidecarLinks& links, std::string_view address);
// The `sidecar_retry` command: stops the server (`termination_text` is logged), starts a new
// bring-up and answers "resolving".
SidecarStatus sidecar_retry(const LinksPtr& links, std::string_view termination_text);

}  // namespace sorvane::sidecar
