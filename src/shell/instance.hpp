// One running instance per instance identity (untagged, or one per SORVANE_INSTANCE_TAG): the
// tag gate, the claim (a lock file held with flock in the private runtime folder), the summon (a
// Unix stream socket in the same folder, accepted only from the same user), the summon listener
// with its count, and `show_main`, the one way the main window comes back from hiding.
// The identity and claim functions run on the main thread in `run`; the listener runs on its own
// thread; `show_main` and `surface_main` on the main thread; the counters from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/window_shell.hpp"
#include "util/result.hpp"

namespace sorvane::shell {

struct InstanceIdentity {
  std::string mutex_name;         // "Sorvane.SingleInstance[.<tag>]": names the lock file
  std::string summon_event_name;  // "Sorvane.SummonMainWindow[.<tag>]": names the summon socket
  std::optional<std::string> tag;
  friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

struct InstanceTagError {
  enum class Kind : std::uint8_t { Empty, BadTag, PortNotSeparate };
  Kind kind = Kind::Empty;
  std::string tag;          // BadTag, PortNotSeparate
  std::uint16_t port = 0;   // PortNotSeparate
  friend bool operator==(const InstanceTagError&, const InstanceTagError&) = default;
};

std::string fmt_instance_tag_error(const InstanceTagError& e);

inline constexpr std::string_view kLockBaseName = "Sorvane.SingleInstance";
inline constexpr std::string_view kSummonBaseName = "Sorvane.SummonMainWindow";
inline constexpr std::string_view kInstanceTagVar = "SORVANE_INSTANCE_TAG";

util::Result<InstanceIdentity, InstanceTagError> instance_identity(
    const std::optional<std::string>& tag, std::uint16_t port, std::uint16_t default_port);
// Reads SORVANE_INSTANCE_TAG (a value that is not UTF-8 counts as unset).
util::Result<InstanceIdentity, InstanceTagError> instance_identity_from_env(std::uint16_t port);

// The lock file and summon socket of an identity, in forensic::runtime_dir().
std::filesystem::path lock_file_path(const std::string& mutex_name);
std::filesystem::path summon_socket_path(const std::string& summon_event_name);

// The claim. LockFile keeps the locked descriptor open for as long as the claim lives.
class LockFileClaim {
 public:
  LockFileClaim(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  LockFileClaim(LockFileClaim&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  LockFileClaim& operator=(LockFileClaim&& o) noexcept;
  LockFileClaim(const LockFileClaim&) = delete;
  ~LockFileClaim();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_;
};
struct ClaimNothing {
  std::string reason;
};
struct ClaimAlreadyHeld {};
using InstanceClaim = std::variant<LockFileClaim, ClaimNothing, ClaimAlreadyHeld>;

inline constexpr std::string_view kLockNotCreatedReason =
    "the single-instance lock file could not be created";

// Creates the runtime folder (0700) and takes an exclusive, non-blocking flock on the 0600 lock
// file named after `mutex_name`.
InstanceClaim claim_instance(const std::string& mutex_name);
// "lock file <path>" or "NOTHING (single-instance exclusion is not in force: <reason>)".
std::string claim_log_words(const InstanceClaim& claim);

// Connects to the running instance's summon socket; true when the connection was accepted.
bool signal_summon(const InstanceIdentity& identity);

enum class SummonListenerOutcome : std::uint8_t { Started, Failed, Unsupported };

// Binds the summon socket (replacing a stale one: the claim is ours) and starts the
// "summon-listener" thread, which is never joined.
SummonListenerOutcome start_summon_listener(const InstanceIdentity& identity,
                                            platform::AppHandle app);

// The summon count and the last summon (milliseconds after the process start, 0 = none).
std::uint32_t summon_count();
std::optional<std::uint64_t> last_summon_ms();
// Counts one summon now (the listener's step 2 and 3).
void note_summon();

// Main thread: show_main.
void surface_main(const platform::AppHandle& app);
// Shows, restores and focuses the "main" window; failures are ignored, nothing is logged.
void show_main(const platform::AppHandle& app);

}  // namespace sorvane::shell
