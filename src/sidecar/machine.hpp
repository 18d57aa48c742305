// The decisions of one bring-up of the local server, as a pure transition over the phase: the
// driver performs each action and feeds back what it observed. No input or output, no lock, no
// clock; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sidecar/state.hpp"

namespace sorvane::sidecar {

namespace ev {
struct Resolved {};
struct ResolveFailed {};
struct Spawned {};
struct PortInUse {};
struct SpawnFailed {
  std::string detail;
};
struct Listening {
  std::uint16_t port = 0;
};
struct HandshakeTimedOut {};
struct HealthOk {
  std::string endpoint;
};
struct HealthFailed {};
struct ChildExited {
  std::optional<int> code;
  std::optional<std::string> stderr_text;
};
struct Adoptable {
  std::string endpoint;
};
struct ForeignOrDead {};
struct Cleared {};
struct ClearFailed {
  std::string detail;
};
struct Reset {};
}  // namespace ev
using SidecarEvent =
    std::variant<ev::Resolved, ev::ResolveFailed, ev::Spawned, ev::PortInUse, ev::SpawnFailed, ev::Listening,
                 ev::HandshakeTimedOut, ev::HealthOk, ev::HealthFailed, ev::ChildExited, ev::Adoptable,
                 ev::ForeignOrDead, ev::Cleared, ev::ClearFailed, ev::Reset>;

namespace act {
struct Resolve {
  friend bool operator==(const Resolve&, const Resolve&) = default;
};
struct Spawn {
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
struct AwaitHandshake {
  friend bool operator==(const AwaitHandshake&, const AwaitHandshake&) = default;
};
struct CheckHealth {
  std::string endpoint;
  friend bool operator==(const CheckHealth&, const CheckHealth&) = default;
};
struct Probe {
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Done {
  std::string endpoint;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Fail {
  SidecarError reason;
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};
}  // namespace act
using SidecarAction = std::variant<act::Resolve, act::Spawn, act::AwaitHandshake, act::CheckHealth, act::Probe,
                                   act::Clear, act::Done, act::Fail, act::Ignore>;

struct BringUpMachine {
  std::string endpoint;  // "http://host:port" of the run
  std::uint16_t port = 0;  // the configured port, named when a foreign listener keeps it
  SidecarPhase phase = phase::Resolving{};
  bool cleared_once = false;
};

SidecarAction enter_failed(BringUpMachine& m, SidecarError error);
SidecarAction sidecar_transition(BringUpMachine& m, SidecarEvent event);

}  // namespace sorvane::sidecar
