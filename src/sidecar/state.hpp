// The local speech server as the rest of the program sees it: the phase of its bring-up, the
// errors that end one, the status record the pages are shown, and the one `SidecarState` of the
// process (every slot behind its own lock; no operation holds two). Pure parts (texts, status)
// on any thread; the state from the main thread, the command bridge, the bring-up, supervisor
// and LAN threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/child_process.hpp"
#include "sidecar/io.hpp"
#include "util/json.hpp"

namespace sorvane::sidecar {

namespace err {
struct ResolveFailed {
  friend bool operator==(const ResolveFailed&, const ResolveFailed&) = default;
};
struct SpawnFailed {
  std::string detail;
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
struct HandshakeTimeout {
  friend bool operator==(const HandshakeTimeout&, const HandshakeTimeout&) = default;
};
struct HealthFailed {
  friend bool operator==(const HealthFailed&, const HealthFailed&) = default;
};
struct ChildExited {
  std::optional<int> code;
  std::optional<std::string> stderr_text;
  friend bool operator==(const ChildExited&, const ChildExited&) = default;
};
struct PortOccupiedForeign {
  std::uint16_t port = 0;  // the configured port, named in the text
  friend bool operator==(const PortOccupiedForeign&, const PortOccupiedForeign&) = default;
};
struct ClearFailed {
  std::string detail;
  friend bool operator==(const ClearFailed&, const ClearFailed&) = default;
};
struct SupervisorGaveUp {
  std::uint32_t restarts = 0;
  std::optional<std::string> last_stderr;
  friend bool operator==(const SupervisorGaveUp&, const SupervisorGaveUp&) = default;
};
}  // namespace err
using SidecarError = std::variant<err::ResolveFailed, err::SpawnFailed, err::HandshakeTimeout,
                                  err::HealthFailed, err::ChildExited, err::PortOccupiedForeign,
                                  err::ClearFailed, err::SupervisorGaveUp>;

namespace phase {
struct Resolving {
  friend bool operator==(const Resolving&, const Resolving&) = default;
};
struct Spawning {
  friend bool operator==(const Spawning&, const Spawning&) = default;
};
struct AwaitingHandshake {
  friend bool operator==(const AwaitingHandshake&, const AwaitingHandshake&) = default;
};
struct AwaitingHealth {
  std::uint16_t port = 0;
  friend bool operator==(const AwaitingHealth&, const AwaitingHealth&) = default;
};
struct Healthy {
  std::string endpoint;
  friend bool operator==(const Healthy&, const Healthy&) = default;
};
struct Probing {
  friend bool operator==(const Probing&, const Probing&) = default;
};
struct Clearing {
  friend bool operator==(const Clearing&, const Clearing&) = default;
};
struct AdoptedExternal {
  std::string endpoint;
  friend bool operator==(const AdoptedExternal&, const AdoptedExternal&) = default;
};
struct Failed {
  SidecarError reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace phase
using SidecarPhase =
    std::variant<phase::Resolving, phase::Spawning, phase::AwaitingHandshake, phase::AwaitingHealth,
                 phase::Healthy, phase::Probing, phase::Clearing, phase::AdoptedExternal, phase::Failed>;

std::string display(const SidecarError& e);
std::string debug_form(const SidecarError& e);
std::string debug_form(const SidecarPhase& p);
std::string_view wire_name(const SidecarPhase& p);
// The endpoint of `Healthy` or `AdoptedExternal`; none for every other phase.
std::optional<std::string> up_endpoint(const SidecarPhase& p);
bool is_terminal(const SidecarPhase& p);

struct SidecarStatus {
  std::string phase;
  std::optional<std::string> endpoint;
  std::optional<std::string> detail;
  util::OrderedJson to_json() const;  // "phase", "endpoint", "detail" in this order, nulls written
  friend bool operator==(const SidecarStatus&, const SidecarStatus&) = default;
};
SidecarStatus sidecar_status_of(const SidecarPhase& p, std::optional<std::string> endpoint);

// The settings of one bring-up run.
struct SidecarLaunch {
  std::vector<std::filesystem::path> candidates;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::string node;
  std::chrono::milliseconds handshake_timeout{12'000};
  std::chrono::milliseconds health_timeout{10'000};
};
SidecarLaunch sidecar_launch_config();

// A value behind its own lock, shared with the threads that keep a reference to it.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

class SidecarState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SidecarState(std::uint16_t port, std::function<Clock::time_point()> now = Clock::now);

  const std::string host = "127.0.0.1";
  const std::uint16_t port;

  SidecarPhase phase() const;
  void set_phase(SidecarPhase p);
  // The phase with the number of phase changes so far: a waiter can tell that the phase was set
  // meanwhile even when it holds the same value again (a retry that came back up).
  std::pair<SidecarPhase, std::uint64_t> phase_and_changes() const;
  std::optional<std::string> endpoint() const;
  void set_endpoint(std::string e);

  // The LAN endpoint when known, else the local endpoint, else none: what phones are offered.
  std::optional<std::string> lan_endpoint() const;
  bool lan_endpoint_known() const;
  std::vector<std::string> lan_candidates() const { return lan_candidates_->get(); }
  std::optional<std::string> lan_tls_fp() const { return lan_tls_fp_->get(); }
  // The shared LAN slots, for the LAN threads.
  std::shared_ptr<Locked<std::optional<std::string>>> lan_endpoint_slot() const { return lan_endpoint_; }
  std::shared_ptr<Locked<std::vector<std::string>>> lan_candidates_slot() const { return lan_candidates_; }
  std::shared_ptr<Locked<std::optional<std::string>>> lan_tls_fp_slot() const { return lan_tls_fp_; }

  // Puts a process into the child slot; one already there keeps running (only our hold ends).
  void store_child(std::unique_ptr<platform::ChildProcess> child);
  bool has_child() const;
  void store_stderr_tail(std::shared_ptr<StderrTail> tail);
  // The stderr tail joined (last 5 lines), taken out of its slot; none when the slot was empty.
  std::optional<std::string> take_last_stderr();

  std::uint32_t note_restart();
  void reset_restarts();
  void settle_if_stable(std::chrono::milliseconds window);
  std::uint32_t restarts() const { return restarts_.load(); }

  // Ends the held server (bounded wait, then its group), releases the backstop and logs
  // `termination_text` under "sidecar"; nothing at all when no server is held.
  void stop_sidecar(std::string_view termination_text);

  std::atomic<bool> supervisor_running{false};
  std::atomic<bool> bring_up_in_flight{false};

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex phase_mu_;
  SidecarPhase phase_ = phase::Resolving{};
  std::uint64_t phase_changes_ = 0;
  mutable std::mutex endpoint_mu_;
  std::optional<std::string> endpoint_;
  std::shared_ptr<Locked<std::optional<std::string>>> lan_endpoint_ =
      std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::vector<std::string>>> lan_candidates_ =
      std::make_shared<Locked<std::vector<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> lan_tls_fp_ =
      std::make_shared<Locked<std::optional<std::string>>>();
  mutable std::mutex child_mu_;
  std::unique_ptr<platform::ChildProcess> child_;
  mutable std::mutex tail_mu_;
  std::shared_ptr<StderrTail> tail_;
  mutable std::mutex restart_mu_;
  std::optional<Clock::time_point> last_restart_;
  std::atomic<std::uint32_t> restarts_{0};
};

// The state with the configured port (`sidecar_port`).
std::shared_ptr<SidecarState> new_sidecar_state();
// `sidecar_state`: the current phase with the current endpoint slot.
SidecarStatus sidecar_state_status(const SidecarState& s);

}  // namespace sorvane::sidecar
