/*
 * Provides single-instance exclusion and second-launch summons through per-user runtime files.
 * instance_identity turns an optional instance tag into lock and summon names, refusing a tag that
 * is empty, malformed or paired with the default port. claim_instance takes an exclusive
 * non-blocking flock on the lock file and yields a LockFileClaim holding the descriptor,
 * ClaimAlreadyHeld or ClaimNothing. start_summon_listener serves a Unix socket on a detached
 * thread. signal_summon connects to that socket, and the listener checks the peer's user, counts
 * the summon and has the main thread surface the main window.
 */
#include "shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::shell {
namespace {

// A stored 0 in g_last_summon_ms means no timed summon, which is why note_summon never stores 0.
std::atomic<std::uint32_t> g_summons{0};
std::atomic<std::uint64_t> g_last_summon_ms{0};

// Only ASCII letters, digits, hyphen and underscore, so the tag can be appended to file names as
// it is.
bool allowed_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Fills a sockaddr_un; false when the path does not fit.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  // Zeroing first leaves the path NUL-terminated; the size check keeps room for that terminator,
  // so a path as long as sun_path is refused.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// True when the peer of an accepted connection runs as this user.
bool peer_is_same_user(int fd, uid_t& peer_uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // If the credentials cannot be read, the peer counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer_uid = cred.uid;
  return cred.uid == ::geteuid();
}

// Accepts every connection already waiting, without blocking; answers how many came from this
// user. Signals that arrive while the listener is busy coalesce into one wake-up.
int drain_pending(int listen_fd) {
  int same_user = 0;
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    // A zero timeout makes poll a pure readiness check, so the loop stops as soon as the backlog
    // is empty.
    if (::poll(&p, 1, 0) <= 0) return same_user;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return same_user;
    uid_t uid = 0;
    if (peer_is_same_user(c, uid)) ++same_user;
    ::close(c);
  }
}

void summon_listener(int listen_fd, platform::AppHandle app) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Interrupted or aborted accepts are retried; any other error ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    uid_t uid = 0;
    bool same = peer_is_same_user(c, uid);
    ::close(c);
    // A refused peer does not drain the queue, so same-user connections behind it are still
    // handled one at a time.
    if (!same) {
      forensic::forensic_tagged(
          "startup", fmt::format("summon from another user (uid {}) REFUSED — only this user's "
                                 "launches can surface the main window",
                                 uid));
      continue;
    }
    // Draining after a valid summon folds a burst of launches into one count and one surfacing.
    drain_pending(listen_fd);
    note_summon();
    forensic::forensic_tagged("startup",
                              "second-launch summon received — surfacing the main window");
    // Window calls are posted to the main thread; this thread never touches a window.
    app->run_on_main_thread([app] { surface_main(app); });
  }
}

}  // namespace

std::string fmt_instance_tag_error(const InstanceTagError& e) {
  switch (e.kind) {
    case InstanceTagError::Kind::Empty:
      return "SORVANE_INSTANCE_TAG is set but empty — refusing to start rather than silently "
             "joining the ordinary instance's identity";
    case InstanceTagError::Kind::BadTag:
      return fmt::format(
          "SORVANE_INSTANCE_TAG={} contains a character that is not allowed in an instance tag "
          "(use A-Z a-z 0-9 - _ , at most 32)",
          util::quoted(e.tag));
    case InstanceTagError::Kind::PortNotSeparate:
      return fmt::format(
          "SORVANE_INSTANCE_TAG={} asks for a second isolated instance, but SORVANE_SIDECAR_PORT "
          "is still :{} — a second instance MUST have its own port, or the two race for one and "
          "the adopt probe can taskkill the other one's server. Set SORVANE_SIDECAR_PORT to a "
          "free port and try again",
          util::quoted(e.tag), e.port);
  }
  return {};
}

util::Result<InstanceIdentity, InstanceTagError> instance_identity(
    const std::optional<std::string>& tag, std::uint16_t port, std::uint16_t default_port) {
  if (!tag) {
    return util::Ok(InstanceIdentity{std::string(kLockBaseName), std::string(kSummonBaseName),
                                     std::nullopt});
  }
  // Blanks are trimmed first, so " qa-1 " becomes qa-1 and a tag of only blanks is Empty.
  std::string trimmed(util::trim_unicode(*tag));
  if (trimmed.empty()) return util::Err(InstanceTagError{InstanceTagError::Kind::Empty, {}, 0});
  // Both the length limit and the character set feed BadTag; a 33-character tag fails even if
  // every character is allowed.
  bool good = trimmed.size() <= 32;
  for (char c : trimmed) good = good && allowed_tag_char(c);
  if (!good) return util::Err(InstanceTagError{InstanceTagError::Kind::BadTag, trimmed, 0});
  // With tag qa-1, port 41880 and default 41879, both base names get ".qa-1" appended; the same
  // tag on 41879 is refused.
  if (port == default_port) {
    return util::Err(InstanceTagError{InstanceTagError::Kind::PortNotSeparate, trimmed, port});
  }
  return util::Ok(InstanceIdentity{fmt::format("{}.{}", kLockBaseName, trimmed),
                                   fmt::format("{}.{}", kSummonBaseName, trimmed), trimmed});
}

util::Result<InstanceIdentity, InstanceTagError> instance_identity_from_env(std::uint16_t port) {
  std::optional<std::string> tag;
  if (const char* v = std::getenv(std::string(kInstanceTagVar).c_str())) {
    // A value that is not valid UTF-8 counts as unset rather than as a bad tag.
    if (util::is_valid_utf8(v)) tag = v;
  }
  return instance_identity(tag, port, 41879);
}

std::filesystem::path lock_file_path(const std::string& mutex_name) {
  return forensic::runtime_dir() / (mutex_name + ".lock");
}

std::filesystem::path summon_socket_path(const std::string& summon_event_name) {
  return forensic::runtime_dir() / (summon_event_name + ".sock");
}

LockFileClaim& LockFileClaim::operator=(LockFileClaim&& o) noexcept {
  if (this != &o) {
    // The current descriptor is closed before the other's is taken, and the source is left at -1
    // so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFileClaim::~LockFileClaim() {
  // Closing the descriptor releases the flock; the lock file itself stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

InstanceClaim claim_instance(const std::string& mutex_name) {
  auto dir = forensic::runtime_dir();
  // Any failure before the lock is tried becomes ClaimNothing, which claim_log_words reports as
  // exclusion not in force.
  if (util::ensure_private_dir(dir).is_err()) return ClaimNothing{std::string(kLockNotCreatedReason)};
  auto path = lock_file_path(mutex_name);
  // O_NOFOLLOW refuses a symlink as the last path component, and mode 0600 keeps a newly created
  // file to this user.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ClaimNothing{std::string(kLockNotCreatedReason)};
  // LOCK_NB fails at once instead of waiting; only EWOULDBLOCK means another holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return ClaimAlreadyHeld{};
    return ClaimNothing{std::string(kLockNotCreatedReason)};
  }
  // The descriptor stays open inside the claim, which keeps the lock for as long as the claim
  // lives.
  return LockFileClaim(std::move(path), fd);
}

std::string claim_log_words(const InstanceClaim& claim) {
  if (const auto* lock = std::get_if<LockFileClaim>(&claim)) {
    return "lock file " + lock->path().string();
  }
  if (const auto* nothing = std::get_if<ClaimNothing>(&claim)) {
    return fmt::format("NOTHING (single-instance exclusion is not in force: {})", nothing->reason);
  }
  // Every remaining alternative is reported as already held.
  return "already held";
}

bool signal_summon(const InstanceIdentity& identity) {
  sockaddr_un addr{};
  if (!make_address(summon_socket_path(identity.summon_event_name), addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The accepted connection is the signal: the listener counts it on accept and reads nothing.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // False when the path does not fit, no socket can be made, or nothing is listening at the path.
  return sent;
}

SummonListenerOutcome start_summon_listener(const InstanceIdentity& identity,
                                            platform::AppHandle app) {
  auto dir = forensic::runtime_dir();
  if (util::ensure_private_dir(dir).is_err()) return SummonListenerOutcome::Failed;
  auto path = summon_socket_path(identity.summon_event_name);
  sockaddr_un addr{};
  if (!make_address(path, addr)) return SummonListenerOutcome::Failed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SummonListenerOutcome::Failed;
  // A socket file left by an instance that ended is stale: the claim is ours now.
  ::unlink(path.c_str());
  // bind needs the path free; chmod limits the socket file to this user, and each accept still
  // checks the peer's uid.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return SummonListenerOutcome::Failed;
  }
  try {
    // The detached thread owns fd from here; it is closed here only if the thread could not be
    // started.
    util::spawn_named("summon-listener", [fd, app = std::move(app)] { summon_listener(fd, app); })
        .detach();
  } catch (const std::exception&) {
    ::close(fd);
    return SummonListenerOutcome::Failed;
  }
  return SummonListenerOutcome::Started;
}

std::uint32_t summon_count() { return g_summons.load(std::memory_order_acquire); }

std::optional<std::uint64_t> last_summon_ms() {
  auto v = g_last_summon_ms.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return v;
}

void note_summon() {
  g_summons.fetch_add(1, std::memory_order_acq_rel);
  // Without a process start the count still rises but no time is stored, so the exit report shows
  // the age as unknown.
  if (auto start = forensic::process_start()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - *start)
                  .count();
    // A summon within the first millisecond is stored as 1 so that it does not read as none.
    g_last_summon_ms.store(ms <= 0 ? 1 : static_cast<std::uint64_t>(ms), std::memory_order_release);
  }
}

void surface_main(const platform::AppHandle& app) { show_main(app); }

void show_main(const platform::AppHandle& app) {
  auto main = app->get_window("main");
  // A missing main window is ignored, and the results of show, unminimize and set_focus are
  // discarded.
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace sorvane::shell
