#include "update/privileged_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "update/dev_switches.hpp"
#include "update/download.hpp"
#include "update/installer_runner.hpp"
#include "update/profile.hpp"
#include "update/unique_fd.hpp"
#include "util/io_kind.hpp"

extern char** environ;

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstalledProgram = "/opt/sorvane/sorvane-desktop";
constexpr std::string_view kCopyName = "package.deb";
constexpr std::string_view kProgramName = "Sorvane";
constexpr std::string_view kDpkg = "/usr/bin/dpkg";
constexpr std::string_view kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";

void say(const std::string& line) { std::fprintf(stderr, "[sorvane] root install: %s\n", line.c_str()); }


bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Copies `from` into `to` (a new file) up to `limit` bytes; the count copied, or the errno. A
// source longer than the limit is not read past it.
util::Result<std::uint64_t, int> copy_at_most(int from, int to, std::uint64_t limit) {
  char buf[64 * 1024];
  std::uint64_t copied = 0;
  while (copied < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - copied));
    ssize_t n = ::read(from, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Err(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t put = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return util::Err(put < 0 ? errno : EIO);
      done += put;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return util::Ok(copied);
}

// The user's package opened for reading, or none. It is first looked at through an O_PATH
// descriptor, which opens nothing (a FIFO or a device node is never opened on the user's word),
// and reopened through that descriptor only when it is a regular file of the user who asked: the
// file read is the one looked at, whatever happens to the name meanwhile. A link in its place is
// not followed.
std::optional<UniqueFd> open_users_package(const fs::path& package, uid_t asker) {
  UniqueFd path_fd(::open(package.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat looked {};
  if (path_fd.get() < 0 || ::fstat(path_fd.get(), &looked) != 0) return std::nullopt;
  if (!S_ISREG(looked.st_mode) || looked.st_uid != asker) return std::nullopt;
  const std::string self = fmt::format("/proc/self/fd/{}", path_fd.get());
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return std::nullopt;
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino || !S_ISREG(opened.st_mode)) {
    return std::nullopt;
  }
  return fd;
}

// Runs argv (argv[0] a full path) with its standard output read into `out` (at most 64 KiB) and
// its standard error discarded; its exit code (128 + a signal's number), or the errno that kept
// it from starting.
util::Result<int, int> run_reading(const std::vector<std::string>& argv, std::string& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return util::Err(errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return util::Err(rc);
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::Err(rc);
  write_end.reset();
  constexpr std::size_t kMaxOutput = 64 * 1024;
  char buf[4096];
  // Read to the end, so that the program never blocks on a full pipe; keep only the first 64 KiB.
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxOutput - out.size();
    out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), room));
  }
  read_end.reset();
  return wait_exit_code(pid);
}

// The program's single line of output when it ends with 0; none otherwise, and none for output of
// more than one line.
std::optional<std::string> one_line(const std::vector<std::string>& argv) {
  std::string out;
  auto ran = run_reading(argv, out);
  if (ran.is_err() || ran.value() != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.find('\n') != std::string::npos) return std::nullopt;
  return out;
}

// A field of the package's control file, with any control character in it shown as "?": the
// value is the package's own text and goes to a terminal in the refusal.
std::optional<std::string> control_field(const fs::path& deb, const char* field) {
  auto value = one_line({std::string(kDpkgDeb), "--field", deb.string(), field});
  if (!value || value->empty()) return std::nullopt;
  for (char& c : *value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return value;
}

// The versions of the program's package that dpkg has on this machine (one per architecture it
// is installed for); empty when none is.
std::vector<std::string> installed_versions(const RootInstallSettings& settings) {
  std::vector<std::string> argv = {std::string(kDpkgQuery)};
  if (settings.dpkg_admin_dir) argv.push_back("--admindir=" + settings.dpkg_admin_dir->string());
  for (const char* a : {"--show", "--showformat=${db:Status-Status} ${Version}\n"}) argv.emplace_back(a);
  argv.emplace_back(kPackageName);
  std::string out;
  auto ran = run_reading(argv, out);
  std::vector<std::string> versions;
  if (ran.is_err() || ran.value() != 0) return versions;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    at = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view status = line.substr(0, blank);
    std::string_view version = line.substr(blank + 1);
    // Gone, or only its configuration files left: nothing of the program is installed.
    if (status == "not-installed" || status == "config-files" || version.empty()) continue;
    versions.emplace_back(version);
  }
  return versions;
}

bool newer_than(const std::string& version, const std::string& installed) {
  std::string ignored;
  auto ran = run_reading({std::string(kDpkg), "--compare-versions", version, "gt", installed}, ignored);
  return ran.is_ok() && ran.value() == 0;
}

// The copy's control fields against the program's name, this machine's architecture and the
// installed version; the refusal's text, or none when the copy may be installed.
std::optional<std::string> not_our_newer_package(const fs::path& copy, const RootInstallSettings& settings) {
  auto name = control_field(copy, "Package");
  auto architecture = control_field(copy, "Architecture");
  auto version = control_field(copy, "Version");
  if (!name || !architecture || !version) return std::string("it is not a package dpkg can read");
  if (*name != kPackageName) return fmt::format("it is the package {}, not {}", *name, kPackageName);
  auto machine = one_line({std::string(kDpkg), "--print-architecture"});
  if (!machine || machine->empty()) return std::string("this machine's architecture cannot be read");
  if (*architecture != *machine) {
    return fmt::format("it is built for {}, not for this machine ({})", *architecture, *machine);
  }
  const auto installed = installed_versions(settings);
  if (installed.empty()) return fmt::format("{} is not installed here, so there is nothing to update", kPackageName);
  for (const auto& current : installed) {
    if (!newer_than(*version, current)) {
      return fmt::format("its version {} is not newer than the installed {}", *version, current);
    }
  }
  return std::nullopt;
}

// The checked copy, then apt-get on it; the private folder holds nothing else.
int install_from(const fs::path& dir, const fs::path& package, std::uint64_t size, const std::string& sha256,
                 const RootInstallSettings& settings) {
  // Root reads nothing it was not asked for by the file's owner; what it reads is never
  // described in the refusal, so the step cannot be used to learn a root-only file's length or
  // digest.
  const auto asker = asking_user();
  std::optional<UniqueFd> source = asker ? open_users_package(package, *asker) : std::nullopt;
  if (!source) {
    say(fmt::format("{} is not a package file of the user who asked — nothing was installed", package.string()));
    return kRootStepMismatch;
  }
  const fs::path copy = dir / std::string(kCopyName);
  UniqueFd target(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) {
    say(fmt::format("cannot create the private copy ({})", util::os_error_text(errno)));
    return kRootStepIoFailure;
  }
  // One byte more than the verified size is enough to tell a longer file; the rest is never read.
  const std::uint64_t limit = size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;
  auto copied = copy_at_most(source->get(), target.get(), limit);
  if (copied.is_err()) {
    say(fmt::format("cannot copy the package ({})", util::os_error_text(copied.error())));
    return kRootStepIoFailure;
  }
  const auto not_verified = [&] {
    say(fmt::format("{} is not the verified package — nothing was installed", package.string()));
    return kRootStepMismatch;
  };
  if (copied.value() != size) return not_verified();
  // The copy is what gets installed, so the copy is what is checked.
  auto digest = sha256_fd(target.get());
  if (digest.is_err()) {
    say(fmt::format("cannot read the private copy ({})", util::os_error_text(digest.error().value())));
    return kRootStepIoFailure;
  }
  if (digest.value().size != size || digest.value().sha256 != sha256) return not_verified();
  target.reset();
  if (auto why = not_our_newer_package(copy, settings)) {
    say(fmt::format("{} is not {}'s next version for this machine: {} — nothing was installed", package.string(),
                    kProgramName, *why));
    return kRootStepNotOurs;
  }
  auto ran = run_and_wait({settings.apt_get.string(), "install", "-y", copy.string()});
  if (ran.is_err()) {
    say(fmt::format("apt-get would not start ({})", util::os_error_text(ran.error())));
    return kRootStepIoFailure;
  }
  return ran.value();
}

// None when the folder's file system has room for a copy of `size` bytes with the margin to
// spare, counted as an unprivileged writer would count it (root's reserved blocks are not the
// copy's to take); else the refusal's exit code, having said why.
std::optional<int> no_room_for_copy(const fs::path& dir, std::uint64_t size, const RootInstallSettings& settings) {
  struct statvfs fsinfo {};
  if (::statvfs(dir.c_str(), &fsinfo) != 0) {
    say(fmt::format("cannot read the free space of {} ({})", settings.private_parent.string(),
                    util::os_error_text(errno)));
    return kRootStepIoFailure;
  }
  const std::uint64_t unit = fsinfo.f_frsize != 0 ? fsinfo.f_frsize : fsinfo.f_bsize;
  const std::uint64_t blocks = fsinfo.f_bavail;
  const std::uint64_t free_bytes =
      blocks > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(unit, 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : blocks * unit;
  if (free_bytes >= size + kRootStepFreeMargin) return std::nullopt;
  say(fmt::format("{} has {} bytes free, too few for a copy of {} bytes with {} bytes to spare — nothing was "
                  "installed",
                  settings.private_parent.string(), free_bytes, size, kRootStepFreeMargin));
  return kRootStepNoRoom;
}

}  // namespace

std::optional<uid_t> asking_user() {
  const char* given = std::getenv("PKEXEC_UID");
  if (given == nullptr) return ::getuid();
  auto uid = parse_size(given);
  if (!uid || *uid > std::numeric_limits<uid_t>::max() - 1) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

fs::path pkexec_program() { return development_pkexec().value_or("/usr/bin/pkexec"); }
fs::path root_step_program() { return development_root_step().value_or(fs::path(kInstalledProgram)); }
fs::path apt_get_program() { return development_apt_get().value_or("/usr/bin/apt-get"); }

std::vector<std::string> installer_command(const std::string& package, std::uint64_t size,
                                           const std::string& sha256) {
  return {pkexec_program().string(), root_step_program().string(), std::string(kRootInstallFlag), package,
          std::to_string(size), sha256};
}

int root_install(const fs::path& package, std::uint64_t size, const std::string& sha256,
                 const RootInstallSettings& settings) {
  if (size > kRootStepMaxPackage) {
    say(fmt::format("{} is named with {} bytes, above the {} bytes a package may have — nothing was installed",
                    package.string(), size, kRootStepMaxPackage));
    return kRootStepTooLarge;
  }
  // A fresh folder under a name nobody can guess or take first, writable by this user alone.
  std::string tmpl = (settings.private_parent / "sorvane-install-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    say(fmt::format("cannot make a private folder ({})", util::os_error_text(errno)));
    return kRootStepIoFailure;
  }
  const fs::path dir(tmpl);
  const auto no_room = no_room_for_copy(dir, size, settings);
  const int code = no_room ? *no_room : install_from(dir, package, size, sha256, settings);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return code;
}

std::optional<int> root_install_mode(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at] != kRootInstallFlag) ++at;
  if (at == args.size()) return std::nullopt;
  if (args.size() - at < 4) {
    say("usage: --sorvane-root-install <package> <size> <sha256>");
    return kRootStepUsage;
  }
  const fs::path package(args[at + 1]);
  auto size = parse_size(args[at + 2]);
  const std::string& sha256 = args[at + 3];
  if (!package.is_absolute() || !size || !is_lower_hex_digest(sha256)) {
    say("usage: --sorvane-root-install <absolute package path> <size> <64 lower-case hex digits>");
    return kRootStepUsage;
  }
  return root_install(package, *size, sha256);
}

}  // namespace sorvane::update
