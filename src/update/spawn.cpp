/*
 * Reads one flag's value from an argument list and starts a program detached from the caller
 * through posix_spawn. spawn_program builds a null-terminated argv, sets up the spawn attributes
 * and file actions, and destroys both whether or not the spawn succeeds.
 */
#include "update/spawn.hpp"

#include <cerrno>
#include <spawn.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits this process's current environment.
extern char** environ;

namespace sorvane::update {

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == flag) {
      // The first exact match decides: a flag given last yields no value, even if a later "flag="
      // form could follow.
      if (i + 1 == args.size()) return std::nullopt;
      return args[i + 1];
    }
    // The flag must be followed by "=" and at least one character, so "--pid=" alone is skipped
    // and the scan goes on. For example, flag "--pid" and argument "--pid=42" give "42".
    if (a.size() > flag.size() + 1 && a.starts_with(flag) && a[flag.size()] == '=') {
      return std::string(a.substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

util::Result<std::uint32_t, std::error_code> spawn_program(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) {
  using R = util::Result<std::uint32_t, std::error_code>;
  std::vector<char*> argv;
  std::string self = program.string();
  argv.push_back(self.data());
  // argv needs non-const char*, so it points into these copies and into self. All of them must
  // stay alive until posix_spawn returns.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // posix_spawn* functions report failure as their return value, not through errno, so rc becomes
  // the error code.
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return R::err({rc, std::generic_category()});
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::posix_spawnattr_destroy(&attr);
    return R::err({rc, std::generic_category()});
  }
  // A session of its own (no controlling terminal, its own process group), and none of our
  // descriptors: an inherited lock descriptor would make a relaunched program believe another
  // instance still runs.
  int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return R::err({rc, std::generic_category()});
  return R::ok(static_cast<std::uint32_t>(pid));
}

}  // namespace sorvane::update
