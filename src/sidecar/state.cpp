/*
 * Turns the bring-up phase and its errors into text and status, and holds the shared state of one
 * local server. display gives the user-facing error text, debug_form a structured text for the
 * log, and wire_name the short phase name placed in a SidecarStatus, whose to_json writes phase,
 * endpoint and detail in that order. SidecarState guards the phase, endpoint, child, stderr tail
 * and last restart time with separate mutexes and counts restarts in an atomic. stop_sidecar
 * serialises ending the child process.
 */
#include "sidecar/state.hpp"

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "sidecar/port.hpp"
#include "sidecar/runtime.hpp"

namespace sorvane::sidecar {
namespace {

// Merges several lambdas into one visitor so std::visit can pick by alternative type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Trimmed; none when missing, blank, or the "<none>" marker of a child that said nothing.
std::optional<std::string> said(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text->find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  auto e = text->find_last_not_of(ws);
  std::string t = text->substr(b, e - b + 1);
  if (t == "<none>") return std::nullopt;
  return t;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : "None";
}

}  // namespace

std::string display(const SidecarError& e) {
  return std::visit(
      Overloaded{
          [](const err::ResolveFailed&) -> std::string { return "server.js not found (MSI/exe/dev/cwd)"; },
          [](const err::SpawnFailed& x) -> std::string { return "spawn failed: " + x.detail; },
          [](const err::HandshakeTimeout&) -> std::string {
            return "handshake timeout (no SORVANE_LISTENING)";
          },
          [](const err::HealthFailed&) -> std::string { return "health check failed (/api/health not 200)"; },
          [](const err::ChildExited& x) -> std::string {
            // A missing code is read as death by signal; code 1 with stderr "  boom\n" gives
            // "child exited (code 1) — boom".
            std::string head = x.code ? fmt::format("child exited (code {})", *x.code) : "child exited (signal)";
            auto words = said(x.stderr_text);
            return head + (words ? " — " + *words : std::string(" — no stderr output"));
          },
          [](const err::PortOccupiedForeign& x) -> std::string {
            return fmt::format("port {} still occupied by a foreign process after one clear", x.port);
          },
          [](const err::ClearFailed& x) -> std::string { return "port clear failed: " + x.detail; },
          [](const err::SupervisorGaveUp& x) -> std::string {
            auto words = said(x.last_stderr);
            return fmt::format(
                       "the local service crashed and was automatically restarted {} time(s) in a row "
                       "without staying up — giving up rather than restarting forever",
                       x.restarts) +
                   (words ? "; the last exit said: " + *words : std::string("; no stderr output from the last exit"));
          },
      },
      e);
}

std::string debug_form(const SidecarError& e) {
  return std::visit(
      Overloaded{
          [](const err::ResolveFailed&) -> std::string { return "ResolveFailed"; },
          [](const err::SpawnFailed& x) -> std::string { return "SpawnFailed { detail: " + debug_quoted(x.detail) + " }"; },
          [](const err::HandshakeTimeout&) -> std::string { return "HandshakeTimeout"; },
          [](const err::HealthFailed&) -> std::string { return "HealthFailed"; },
          [](const err::ChildExited& x) -> std::string {
            // Absent values print as None, present ones as Some(...).
            return fmt::format("ChildExited {{ code: {}, stderr: {} }}",
                               x.code ? fmt::format("Some({})", *x.code) : "None", opt_text(x.stderr_text));
          },
          // The port only feeds the display text; the log keeps the variant's name.
          [](const err::PortOccupiedForeign&) -> std::string { return "PortOccupiedForeign"; },
          [](const err::ClearFailed& x) -> std::string { return "ClearFailed { detail: " + debug_quoted(x.detail) + " }"; },
          [](const err::SupervisorGaveUp& x) -> std::string {
            return fmt::format("SupervisorGaveUp {{ restarts: {}, last_stderr: {} }}", x.restarts,
                               opt_text(x.last_stderr));
          },
      },
      e);
}

std::string debug_form(const SidecarPhase& p) {
  return std::visit(
      Overloaded{
          [](const phase::Resolving&) -> std::string { return "Resolving"; },
          [](const phase::Spawning&) -> std::string { return "Spawning"; },
          [](const phase::AwaitingHandshake&) -> std::string { return "AwaitingHandshake"; },
          [](const phase::AwaitingHealth& x) -> std::string {
            return fmt::format("AwaitingHealth {{ port: {} }}", x.port);
          },
          [](const phase::Healthy& x) -> std::string { return "Healthy { endpoint: " + debug_quoted(x.endpoint) + " }"; },
          [](const phase::Probing&) -> std::string { return "Probing"; },
          [](const phase::Clearing&) -> std::string { return "Clearing"; },
          [](const phase::AdoptedExternal& x) -> std::string {
            return "AdoptedExternal { endpoint: " + debug_quoted(x.endpoint) + " }";
          },
          [](const phase::Failed& x) -> std::string { return "Failed { reason: " + debug_form(x.reason) + " }"; },
      },
      p);
}

std::string_view wire_name(const SidecarPhase& p) {
  static constexpr std::string_view names[] = {"resolving", "spawning", "awaiting_handshake",
                                               "awaiting_health", "healthy", "probing",
                                               "clearing", "adopted_external", "failed"};
  // The table is indexed by the variant's alternative index, so its nine names must stay in the
  // same order as SidecarPhase's alternatives.
  return names[p.index()];
}

// Only the two up phases carry an endpoint.
std::optional<std::string> up_endpoint(const SidecarPhase& p) {
  if (auto h = std::get_if<phase::Healthy>(&p)) return h->endpoint;
  if (auto a = std::get_if<phase::AdoptedExternal>(&p)) return a->endpoint;
  return std::nullopt;
}

bool is_terminal(const SidecarPhase& p) {
  return std::holds_alternative<phase::Healthy>(p) || std::holds_alternative<phase::AdoptedExternal>(p) ||
         std::holds_alternative<phase::Failed>(p);
}

util::OrderedJson SidecarStatus::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["phase"] = phase;
  // Absent fields are written as JSON null rather than left out.
  j["endpoint"] = endpoint ? util::OrderedJson(*endpoint) : util::OrderedJson(nullptr);
  j["detail"] = detail ? util::OrderedJson(*detail) : util::OrderedJson(nullptr);
  return j;
}

SidecarStatus sidecar_status_of(const SidecarPhase& p, std::optional<std::string> endpoint) {
  SidecarStatus s;
  s.phase = std::string(wire_name(p));
  // An up phase's own endpoint overrides the one passed in, and detail is set only for a failed
  // phase.
  if (auto up = up_endpoint(p)) endpoint = std::move(up);
  s.endpoint = std::move(endpoint);
  if (auto f = std::get_if<phase::Failed>(&p)) s.detail = display(f->reason);
  return s;
}

// sidecar_port may end the program on a bad variable, and find_node_runtime may start one
// version-query child per machine candidate.
SidecarLaunch sidecar_launch_config() {
  SidecarLaunch l;
  l.candidates = server_js_candidates();
  l.port = sidecar_port();
  l.data_dir = forensic::roaming_app_dir();
  l.db_path = l.data_dir / "sorvane.sqlite";
  l.node = find_node_runtime();
  return l;
}

// The clock is passed in; note_restart and settle_if_stable read time only through it.
SidecarState::SidecarState(std::uint16_t p, std::function<Clock::time_point()> now)
    : port(p), now_(std::move(now)) {}

SidecarPhase SidecarState::phase() const {
  std::lock_guard lock(phase_mu_);
  return phase_;
}
void SidecarState::set_phase(SidecarPhase p) {
  std::lock_guard lock(phase_mu_);
  phase_ = std::move(p);
  // Every set counts as a change, even one to an equal phase.
  ++phase_changes_;
}
// Both values come from one locked read, so the counter always matches the phase returned.
std::pair<SidecarPhase, std::uint64_t> SidecarState::phase_and_changes() const {
  std::lock_guard lock(phase_mu_);
  return {phase_, phase_changes_};
}
std::optional<std::string> SidecarState::endpoint() const {
  std::lock_guard lock(endpoint_mu_);
  return endpoint_;
}
void SidecarState::set_endpoint(std::string e) {
  std::lock_guard lock(endpoint_mu_);
  endpoint_ = std::move(e);
}

std::optional<std::string> SidecarState::lan_endpoint() const {
  // Falls back to endpoint() when lan_endpoint_ holds nothing.
  if (auto lan = lan_endpoint_->get()) return lan;
  return endpoint();
}
bool SidecarState::lan_endpoint_known() const { return lan_endpoint_->get().has_value(); }

void SidecarState::store_child(std::unique_ptr<platform::ChildProcess> child) {
  std::lock_guard lock(child_mu_);
  // A stored child is replaced, and the old one is destroyed under the lock.
  child_ = std::move(child);
}
bool SidecarState::has_child() const {
  std::lock_guard lock(child_mu_);
  return child_ != nullptr;
}
void SidecarState::store_stderr_tail(std::shared_ptr<StderrTail> tail) {
  std::lock_guard lock(tail_mu_);
  tail_ = std::move(tail);
}
std::optional<std::string> SidecarState::take_last_stderr() {
  std::shared_ptr<StderrTail> tail;
  {
    std::lock_guard lock(tail_mu_);
    // The tail is taken out under the lock and joined after it, so a second call returns none
    // until a new tail is stored.
    tail = std::move(tail_);
    tail_.reset();
  }
  if (!tail) return std::nullopt;
  return join_tail(*tail, 5);
}

std::uint32_t SidecarState::note_restart() {
  {
    std::lock_guard lock(restart_mu_);
    last_restart_ = now_();
  }
  // The time and the count are updated separately. The returned count includes this restart, so
  // the first call gives 1.
  return restarts_.fetch_add(1) + 1;
}
void SidecarState::reset_restarts() {
  restarts_.store(0);
  std::lock_guard lock(restart_mu_);
  last_restart_.reset();
}
void SidecarState::settle_if_stable(std::chrono::milliseconds window) {
  std::optional<Clock::time_point> last;
  {
    std::lock_guard lock(restart_mu_);
    last = last_restart_;
  }
  // Nothing happens when no restart is recorded. With a 30 s window and the last restart at 100 s,
  // a check at 131 s resets the count and one at 120 s does not.
  if (last && now_() - *last >= window) reset_restarts();
}

void SidecarState::stop_sidecar(std::string_view termination_text) {
  // The lock is held across the end of the process: a second stop waits, then finds no child.
  std::lock_guard lock(child_mu_);
  if (!child_) return;
  // Moving the child out leaves has_child false once the lock is released.
  auto child = std::move(child_);
  // The wait is bounded: a stopped or stuck server must not hold the exit path for good.
  kill_and_wait(*child);
  release_sidecar_job();
  forensic::forensic_tagged("sidecar", termination_text);
}

// May end the program through sidecar_port on a bad variable.
std::shared_ptr<SidecarState> new_sidecar_state() { return std::make_shared<SidecarState>(sidecar_port()); }

// Phase and endpoint are read under separate locks, so they can come from different moments.
SidecarStatus sidecar_state_status(const SidecarState& s) { return sidecar_status_of(s.phase(), s.endpoint()); }

}  // namespace sorvane::sidecar
