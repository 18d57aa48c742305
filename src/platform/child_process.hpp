// Child processes: start a program with a chosen command line and environment, read what it
// writes, signal it, and learn how it ended. Every child starts in a process group of its own,
// with standard input from the null device, no descriptor of this program but its own pipes,
// and (unless asked otherwise) a parent-death signal, so that it cannot outlive this program
// even when this program is killed. A child whose object is dropped before it was waited for is
// reaped in the background, never left a zombie. Any thread; one ChildProcess may be used from
// several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace sorvane::platform {

// What a child's standard output or standard error is connected to.
enum class ChildOutput { Pipe, Null, Inherit };

struct ChildSpec {
  // A path (with a "/"), or a bare name looked up on the search path (PATH) before the start.
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // Set over this program's own environment, in this order (a later entry wins).
  std::vector<std::pair<std::string, std::string>> env;
  ChildOutput stdout_to = ChildOutput::Pipe;
  ChildOutput stderr_to = ChildOutput::Pipe;
  // SIGKILL the child when this program ends.
  bool die_with_parent = true;
  // When the child is found ended, whatever is left of its process group is killed before the
  // child is reaped (its id still names the group then), so nothing it started outlives it.
  bool end_group_with_leader = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The read end of one of a child's pipes; closed at destruction. One reader thread at a time.
class PipeReader {
 public:
  enum class Status { Data, End, TimedOut, Failed };
  struct Read {
    Status status;
    std::size_t bytes = 0;  // for Data
    std::string error;      // for Failed: the system's error text
  };
  virtual ~PipeReader() = default;
  // Reads up to `n` bytes into `buf`, waiting until the deadline at most (none: without limit).
  virtual Read read(char* buf, std::size_t n,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
};

// A child's process group, as a handle that may outlive the child's object. The group is
// signalled only while its leader (the child) has not been reaped: until then no other process
// can take its id, so a signal never reaches a group that a later process got the number of.
// Any thread.
class ProcessGroup {
 public:
  virtual ~ProcessGroup() = default;
  virtual std::uint32_t id() const = 0;
  // SIGKILL to every process of the group; an error (and no signal) once the leader was reaped.
  virtual util::Status<std::string> kill() = 0;
  virtual bool leader_reaped() const = 0;
};

class ChildProcess {
 public:
  // Drops the handles and the pipes not taken. A child that was not waited for keeps running
  // and is reaped in the background when it ends.
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // The child's process group (its own id).
  virtual std::uint32_t pgid() const = 0;
  // Each pipe can be taken once; null when it was not a pipe or was taken already.
  virtual std::unique_ptr<PipeReader> take_stdout() = 0;
  virtual std::unique_ptr<PipeReader> take_stderr() = 0;
  // Sends a signal to the child itself; never to another process that got its id later.
  virtual util::Status<std::string> signal(int sig) = 0;
  // SIGKILL to the child.
  virtual util::Status<std::string> kill() = 0;
  // SIGKILL to every process of the child's group (the child and what it started); an error once
  // the child was reaped.
  virtual util::Status<std::string> kill_group() = 0;
  // The child's group as a handle that outlives this object.
  virtual std::shared_ptr<ProcessGroup> group() = 0;
  // Whether the child has ended, without waiting; the status is kept once known.
  virtual std::optional<ExitStatus> try_wait() = 0;
  // Waits up to `limit` for the end; none when it is still running.
  virtual std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit) = 0;
  virtual ExitStatus wait() = 0;
};

// Starts the child. The error is the system's text ("No such file or directory (os error 2)"
// for a program that is not found).
util::Result<std::unique_ptr<ChildProcess>, std::string> start_child(const ChildSpec& spec);

// The system's text for an error number: "<description> (os error <n>)".
std::string os_error_text(int err);

}  // namespace sorvane::platform
