// Usage: sorvane_sidecar_helper NODE SCRIPT PORT DATA_DIR
// Starts the server with spawn_sidecar, prints "pid=N" (the server's process id) or "failed",
// then sleeps until it is killed.
//
// Usage: sorvane_sidecar_helper --stray-group NODE SCRIPT DATA_DIR
// Inside a user and PID namespace of its own (where it may choose the next process id): lets a
// server fail and be reaped, starts an unrelated process group under that server's old id, and
// prints whether the group survived the next start ("after-spawn=") and the exit path's
// backstop ("after-exit="), each "alive" or "killed"; or "skip: why" when the namespace cannot
// be had.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "sidecar/io.hpp"

namespace {

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

sorvane::sidecar::SpawnInputs inputs(char** argv) {
  sorvane::sidecar::SpawnInputs in;
  in.node = argv[2];
  in.script = argv[3];
  in.port = 0;
  in.data_dir = argv[4];
  in.db_path = in.data_dir / "sorvane.sqlite";
  in.handshake_timeout = std::chrono::seconds(20);
  return in;
}

// A server that writes its last words and exits: its id (from the backstop's log line) once
// spawn_sidecar has reaped it.
pid_t failed_and_reaped(char** argv) {
  ::setenv("SORVANE_FIXTURE_MODE", "stderr-exit", 1);
  auto outcome = sorvane::sidecar::spawn_sidecar(inputs(argv));
  ::unsetenv("SORVANE_FIXTURE_MODE");
  if (!std::holds_alternative<sorvane::sidecar::spawn::ChildExited>(outcome)) return -1;
  std::ifstream in(sorvane::forensic::forensic_log_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string marker = "job: pid=";
  auto at = text.rfind(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text.substr(at + marker.size())));
}

// A process group of this user, unrelated to the program, led by a process with the id `id`.
pid_t stray_group_at(pid_t id) {
  if (!write_file("/proc/sys/kernel/ns_last_pid", std::to_string(id - 1))) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (pid != id) {
    if (pid > 0) ::kill(pid, SIGKILL);
    return -1;
  }
  ::setpgid(pid, pid);
  return pid;
}

const char* fate(pid_t stray) {
  int st = 0;
  return ::waitpid(stray, &st, WNOHANG) == 0 ? "alive" : "killed";
}

int stray_group_scenario(char** argv) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    std::printf("skip: no user and PID namespace here\n");
    return 0;
  }
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    std::printf("skip: the namespace's ids cannot be mapped\n");
    return 0;
  }
  std::fflush(stdout);
  pid_t init = ::fork();  // the first process of the new PID namespace
  if (init < 0) return 1;
  if (init > 0) {
    int st = 0;
    ::waitpid(init, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  using namespace sorvane::sidecar;
  ::setenv("SORVANE_FORENSIC_PATH", (std::string(argv[4]) + "-forensic.log").c_str(), 1);
  sorvane::forensic::forensic_init();
  for (const char* road : {"after-spawn", "after-exit"}) {
    pid_t failed = failed_and_reaped(argv);
    if (failed <= 0) {
      std::printf("failed: the server did not fail as asked\n");
      return 1;
    }
    pid_t stray = stray_group_at(failed);
    if (stray < 0) {
      std::printf("skip: the id %d could not be taken again\n", failed);
      return 0;
    }
    if (std::string(road) == "after-spawn") {
      auto next = spawn_sidecar(inputs(argv));
      if (auto* s = std::get_if<spawn::Started>(&next)) {
        std::printf("%s=%s\n", road, fate(stray));
        kill_and_wait(*s->child);
      } else {
        std::printf("failed: the next server did not start\n");
        return 1;
      }
    } else {
      release_sidecar_job();
      std::printf("%s=%s\n", road, fate(stray));
    }
    ::kill(stray, SIGKILL);
    ::waitpid(stray, nullptr, 0);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--stray-group") return stray_group_scenario(argv);
  if (argc != 5) return 2;
  sorvane::sidecar::SpawnInputs in;
  in.node = argv[1];
  in.script = argv[2];
  in.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  in.data_dir = argv[4];
  in.db_path = in.data_dir / "sorvane.sqlite";
  in.handshake_timeout = std::chrono::seconds(20);
  auto outcome = sorvane::sidecar::spawn_sidecar(in);
  auto* started = std::get_if<sorvane::sidecar::spawn::Started>(&outcome);
  if (started == nullptr) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("pid=%u\n", started->child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
