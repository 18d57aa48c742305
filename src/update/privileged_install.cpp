#include "update/privileged_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "update/dev_switches.hpp"
#include "update/download.hpp"
#include "update/installer_runner.hpp"
#include "update/unique_fd.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstalledProgram = "/opt/sorvane/sorvane-desktop";
constexpr std::string_view kCopyName = "package.deb";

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

// Copies the whole of `from` into `to` (a new file); 0 or the errno.
int copy_all(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t put = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? errno : EIO;
      done += put;
    }
  }
}

// The checked copy, then apt-get on it; the private folder holds nothing else.
int install_from(const fs::path& dir, const fs::path& package, std::uint64_t size, const std::string& sha256,
                 const RootInstallSettings& settings) {
  // The user's file is only read, and a link in its place is not followed.
  UniqueFd source(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    say(fmt::format("{} is not a readable package file — nothing was installed", package.string()));
    return kRootStepMismatch;
  }
  const fs::path copy = dir / std::string(kCopyName);
  UniqueFd target(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) {
    say(fmt::format("cannot create the private copy ({})", util::os_error_text(errno)));
    return kRootStepIoFailure;
  }
  if (int err = copy_all(source.get(), target.get()); err != 0) {
    say(fmt::format("cannot copy the package ({})", util::os_error_text(err)));
    return kRootStepIoFailure;
  }
  // The copy is what gets installed, so the copy is what is checked.
  auto digest = sha256_fd(target.get());
  if (digest.is_err()) {
    say(fmt::format("cannot read the private copy ({})", util::os_error_text(digest.error().value())));
    return kRootStepIoFailure;
  }
  if (digest.value().size != size || digest.value().sha256 != sha256) {
    say(fmt::format("{} is not the verified package ({} bytes, sha256 {}; verified: {} bytes, sha256 {}) — "
                    "nothing was installed",
                    package.string(), digest.value().size, digest.value().sha256, size, sha256));
    return kRootStepMismatch;
  }
  auto ran = run_and_wait({settings.apt_get.string(), "install", "-y", copy.string()});
  if (ran.is_err()) {
    say(fmt::format("apt-get would not start ({})", util::os_error_text(ran.error())));
    return kRootStepIoFailure;
  }
  return ran.value();
}

}  // namespace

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
  // A fresh folder under a name nobody can guess or take first, writable by this user alone.
  std::string tmpl = (settings.private_parent / "sorvane-install-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    say(fmt::format("cannot make a private folder ({})", util::os_error_text(errno)));
    return kRootStepIoFailure;
  }
  const fs::path dir(tmpl);
  const int code = install_from(dir, package, size, sha256, settings);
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
