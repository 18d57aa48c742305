#include "forensic/app_dirs.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "forensic/stderr_line.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace sorvane::forensic {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An XDG variable counts only when it is an absolute path (the XDG rules).
std::optional<fs::path> xdg_dir(const char* name) {
  auto v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> home_dir() {
  auto home = env("HOME");
  if (home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                  pw->pw_dir[0] != '\0') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

fs::path temp_root() {
  auto t = env("TMPDIR");
  if (t && !t->empty()) return fs::path(*t);
  return fs::path("/tmp");
}

}  // namespace

fs::path private_temp_app_dir() {
  static std::mutex mu;
  static std::optional<fs::path> fallback;
  std::lock_guard lock(mu);
  fs::path root = temp_root() / ("sorvane-" + std::to_string(::geteuid()));
  auto shared = util::ensure_private_dir(root);
  if (shared.is_ok()) return root / "Sorvane";
  // Somebody else holds that name: use a folder of our own making for this process.
  if (!fallback) {
    std::string tmpl = (temp_root() / "sorvane-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data()); made != nullptr) {
      fallback = fs::path(made);
    } else {
      // Neither folder is ours: nothing is stored rather than stored where others can reach it.
      const int err = errno;
      stderr_line(fmt::format(
          "no home folder and no private folder in the temporary folder: {} refused ({}), {} "
          "could not be made ({}) — the program's files are not stored this session",
          root.string(), shared.error().text, tmpl, std::strerror(err)));
      fallback = fs::path(kRefusedAppDir);
    }
  }
  return *fallback / "Sorvane";
}

std::optional<fs::path> local_app_dir_from_env() {
  if (auto d = xdg_dir("XDG_DATA_HOME")) return *d / "Sorvane";
  if (auto h = home_dir()) return *h / ".local" / "share" / "Sorvane";
  return std::nullopt;
}

fs::path local_app_dir() {
  if (auto d = local_app_dir_from_env()) return *d;
  return private_temp_app_dir();
}

// Unlike the local folder, the roaming folder is only taken from a value that is valid UTF-8;
// anything else falls through to the next candidate.
fs::path roaming_app_dir() {
  if (auto d = xdg_dir("XDG_CONFIG_HOME"); d && util::is_valid_utf8(d->native())) {
    return *d / "Sorvane";
  }
  if (auto h = home_dir(); h && util::is_valid_utf8(h->native())) {
    return *h / ".config" / "Sorvane";
  }
  return private_temp_app_dir();
}

fs::path forensic_log_path() {
  if (auto v = env("SORVANE_FORENSIC_PATH")) return fs::path(*v);
  return local_app_dir() / "window-forensics.log";
}

fs::path diagnostic_file_path(std::string_view name) {
  auto parent = forensic_log_path().parent_path();
  if (parent.empty()) return fs::path(name);
  return parent / name;
}

fs::path runtime_dir() {
  if (auto d = xdg_dir("XDG_RUNTIME_DIR")) return *d / "sorvane";
  return local_app_dir() / "run";
}

namespace {
std::once_flag g_start_once;
std::atomic<bool> g_start_set{false};
std::chrono::steady_clock::time_point g_start;
}  // namespace

void mark_process_start() {
  std::call_once(g_start_once, [] {
    g_start = std::chrono::steady_clock::now();
    g_start_set.store(true, std::memory_order_release);
  });
}

std::optional<std::chrono::steady_clock::time_point> process_start() {
  if (!g_start_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_start;
}

}  // namespace sorvane::forensic
