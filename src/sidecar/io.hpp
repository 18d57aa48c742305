// Starting the local speech server: its data folder, the command line and environment, the
// backstop that ends it with this program (its process group, killed when a newer child is
// bound, when the program ends, or by the parent-death signal when the program is killed), the
// wait for its handshake line, and the two reader threads that drain its pipes for as long as it
// lives (standard output into the forensic log under "server", standard error into a tail of
// its last 20 lines). `spawn_sidecar` and `child_last_words` run on the bring-up thread;
// `join_tail`, the job slot and `kill_and_wait` on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/child_process.hpp"

namespace sorvane::sidecar {

struct SpawnInputs {
  std::string node;             // runtime reference (find_node_runtime)
  std::filesystem::path script; // resolved server.js
  std::uint16_t port = 0;
  std::filesystem::path db_path;
  std::filesystem::path data_dir;
  std::chrono::milliseconds handshake_timeout{12'000};
};

// The last lines of one child's standard error, oldest first, each as read (no line end).
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// A reader thread that can be waited for with a time limit (the thread itself runs detached).
class ReaderHandle {
 public:
  struct State;
  explicit ReaderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // True when the thread has ended within the limit.
  bool join_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<State> state_;
};

namespace spawn {
struct Started {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<StderrTail> tail;
  std::optional<ReaderHandle> stderr_reader;
  std::uint16_t port = 0;
};
struct PortInUse {};
struct ChildExited {
  std::optional<int> code;
  std::string last_words;
};
struct HandshakeTimeout {};
struct SpawnFailed {
  std::string detail;
};
}  // namespace spawn
using SpawnOutcome = std::variant<spawn::Started, spawn::PortInUse, spawn::ChildExited,
                                  spawn::HandshakeTimeout, spawn::SpawnFailed>;

// What a reader thread tells the spawner.
namespace notice {
struct Listening {
  std::uint16_t port;
};
struct PortInUse {};
}  // namespace notice
using HandshakeNotice = std::variant<notice::Listening, notice::PortInUse>;

// Starts the server and waits for its handshake (blocks the calling thread).
SpawnOutcome spawn_sidecar(const SpawnInputs& in);

// The announced port when the line is a handshake line ("SORVANE_LISTENING … port=N …").
std::optional<std::uint16_t> parse_listening_line(std::string_view line);

// Longest line a reader keeps; the rest of a longer line is read and dropped.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Calls `on_line` for each line of the pipe, without its line feed or carriage return and line
// feed, until the end of the stream or a read error. Lines are not decoded here.
void for_each_line(platform::PipeReader& pipe, const std::function<void(std::string_view)>& on_line);
// What the server printed on standard output, as it goes to the log: trimmed, cut to 300
// characters plus "…"; none for a blank line.
std::optional<std::string> server_log_text(std::string_view line);

// The last `n` lines joined with " | ", or "<none>" for an empty tail.
std::string join_tail(const StderrTail& tail, std::size_t n);

// How long `child_last_words` waits for the standard error reader: a process that inherited the
// server's standard error and outlives it would otherwise hold the caller for good.
inline constexpr std::chrono::milliseconds kLastWordsJoinLimit{2'000};
// The child's last words once it has ended: waits (bounded) for the standard error reader taken
// out of `reader`, then the last 5 lines of the tail (explained when the runtime is too old), or
// "<none>" without a tail.
std::string child_last_words(const std::string& node, const std::shared_ptr<StderrTail>& tail,
                             std::optional<ReaderHandle>& reader);

// The kill-on-close backstop: the process group of the newest bound child. Binding a new child
// kills the previous group; releasing kills the current one. A group is signalled only while its
// leader is not reaped (a sidecar child's leftovers end when it is reaped), so the backstop
// never reaches a process group that later took the number of one it held. Outcomes are only
// logged.
void bind_kill_on_close_job(platform::ChildProcess& child);
void release_sidecar_job();
// Whether the backstop holds the group of a child that has not been reaped.
bool sidecar_job_bound();

// How long an ending child is waited for before its whole group is killed.
inline constexpr std::chrono::seconds kStopWaitLimit{5};
// SIGKILL to the child, then a wait for its end; when it has not ended within the limit, its
// group is killed and it is waited for once more, briefly. Errors are ignored.
void kill_and_wait(platform::ChildProcess& child, std::chrono::milliseconds limit = kStopWaitLimit);

}  // namespace sorvane::sidecar
