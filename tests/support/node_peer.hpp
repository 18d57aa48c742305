// A Node peer for the peer tests: runs `node tests/fixtures/<script> args…` with its stdin and
// stdout on pipes, waits for its first line (a JSON object with "ready"), then collects every
// further stdout line as a JSON report and writes JSON commands to its stdin. The peer is ended
// (stdin closed, then killed by its process id if it lingers) at destruction. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvane::testing {

class NodePeer {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  // Throws std::runtime_error when node cannot start or prints no ready line in time.
  NodePeer(const std::string& script, const std::vector<std::string>& args,
           std::chrono::milliseconds ready_timeout = std::chrono::seconds(60));
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  const Json& ready() const { return ready_; }
  // The "port" of the ready line.
  int port() const { return ready_.value("port", 0); }
  // The node process (tests that stop and continue it).
  pid_t pid() const { return pid_; }

  void send(const Json& command);
  // Sends {"cmd": name, …fields} and waits until the peer reports {"ev":"done","cmd":name}. The
  // reports it causes are left for wait_for.
  bool command(const std::string& name, Json fields = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The first report after the previous match that satisfies `pred`, waiting up to `timeout`.
  std::optional<Json> wait_for(const Pred& pred, std::chrono::milliseconds timeout);
  // Same, for a report whose "ev" is `ev`.
  std::optional<Json> wait_ev(std::string_view ev, std::chrono::milliseconds timeout);
  // Every report so far.
  std::vector<Json> reports() const;
  std::size_t count(const Pred& pred) const;
  std::size_t count_ev(std::string_view ev) const;

 private:
  void read_loop();
  void shutdown();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  Json ready_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
  std::size_t cursor_ = 0;
  std::size_t done_cursor_ = 0;
  bool eof_ = false;
  std::thread reader_;
};

// A fixture report of an event named `name` that the program sent to the server.
inline bool is_event(const nlohmann::json& report, const std::string& name) {
  return report.value("ev", "") == "event" && report.value("name", "") == name;
}

}  // namespace sorvane::testing
