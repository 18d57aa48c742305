// The bring-up's decisions (every row of the transition table, and that nothing else moves the
// machine), the phases' and errors' texts, and the status record the pages are shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/machine.hpp"
#include "sidecar/state.hpp"

namespace sorvane::sidecar {
namespace {

// The configured endpoint of every machine built here; its port matches the 41879 given to `at()`,
// so the endpoint that the Listening row hands to CheckHealth equals this text.
const std::string kEp = "http://127.0.0.1:41879";

// Builds a machine sitting in phase `p` with the endpoint and port above; `cleared` becomes its
// `cleared_once` flag.
BringUpMachine at(SidecarPhase p, bool cleared = false) { return {kEp, 41879, std::move(p), cleared}; }

// One value of each phase, in the order the rows' `phase` indices and the checks below rely on: 4
// (Healthy) and 7 (AdoptedExternal) are the up phases, and 8 is Failed. Reordering this list
// silently changes what every row means.
std::vector<SidecarPhase> all_phases() {
  return {phase::Resolving{},        phase::Spawning{}, phase::AwaitingHandshake{},
          phase::AwaitingHealth{41879}, phase::Healthy{kEp}, phase::Probing{},
          phase::Clearing{},          phase::AdoptedExternal{"http://x:1"},
          phase::Failed{err::HealthFailed{}}};
}
std::vector<SidecarEvent> all_events() {
  return {ev::Resolved{},       ev::ResolveFailed{},  ev::Spawned{},        ev::PortInUse{},
          ev::SpawnFailed{"d"}, ev::Listening{41879}, ev::HandshakeTimedOut{}, ev::HealthOk{kEp},
          ev::HealthFailed{},   ev::ChildExited{1, "w"}, ev::Adoptable{"http://a:2"}, ev::ForeignOrDead{},
          ev::Cleared{},        ev::ClearFailed{"c"}, ev::Reset{}};
}

// One expected outcome of a (phase, event, flag) triple; any triple with no row falls to the
// defaults checked in the loop.
struct Row {
  std::size_t phase;  // index into all_phases()
  std::size_t event;  // index into all_events()
  int cleared;  // -1: either value of `cleared_once`
  SidecarPhase next;
  SidecarAction action;
  int cleared_after;  // -1: kept as it was
};

// Walks the full product of 9 phases, 15 events and both flag values (270 cases), so a transition
// that no row names is caught as well as a wrong one.
TEST(BringUpMachine, EveryPairOfPhaseEventAndClearedFlag) {
  // Only Probing on ForeignOrDead depends on the flag (a first foreign listener is cleared, a
  // second one fails); both Clearing outcomes set the flag, and Reset out of Failed is the only
  // row that lowers it.
  const std::vector<Row> rows = {
      {0, 0, -1, phase::Spawning{}, act::Spawn{}, -1},
      {0, 1, -1, phase::Failed{err::ResolveFailed{}}, act::Fail{err::ResolveFailed{}}, -1},
      {1, 2, -1, phase::AwaitingHandshake{}, act::AwaitHandshake{}, -1},
      {1, 3, -1, phase::Probing{}, act::Probe{}, -1},
      {1, 4, -1, phase::Failed{err::SpawnFailed{"d"}}, act::Fail{err::SpawnFailed{"d"}}, -1},
      {2, 3, -1, phase::Probing{}, act::Probe{}, -1},
      {2, 5, -1, phase::AwaitingHealth{41879}, act::CheckHealth{kEp}, -1},
      {2, 6, -1, phase::Failed{err::HandshakeTimeout{}}, act::Fail{err::HandshakeTimeout{}}, -1},
      {2, 9, -1, phase::Failed{err::ChildExited{1, "w"}}, act::Fail{err::ChildExited{1, "w"}}, -1},
      {3, 7, -1, phase::Healthy{kEp}, act::Done{kEp}, -1},
      {3, 8, -1, phase::Failed{err::HealthFailed{}}, act::Fail{err::HealthFailed{}}, -1},
      {3, 9, -1, phase::Failed{err::ChildExited{1, "w"}}, act::Fail{err::ChildExited{1, "w"}}, -1},
      {5, 10, -1, phase::AdoptedExternal{"http://a:2"}, act::Done{"http://a:2"}, -1},
      {5, 11, 0, phase::Clearing{}, act::Clear{}, -1},
      {5, 11, 1, phase::Failed{err::PortOccupiedForeign{41879}}, act::Fail{err::PortOccupiedForeign{41879}}, -1},
      {6, 12, -1, phase::Spawning{}, act::Spawn{}, 1},
      {6, 13, -1, phase::Failed{err::ClearFailed{"c"}}, act::Fail{err::ClearFailed{"c"}}, 1},
      {8, 14, -1, phase::Resolving{}, act::Resolve{}, 0},
  };
  auto phases = all_phases();
  auto events = all_events();
  for (std::size_t pi = 0; pi < phases.size(); ++pi) {
    for (std::size_t ei = 0; ei < events.size(); ++ei) {
      // Each pair is tried with the flag off and on, which also proves that rows marked -1 ignore
      // it.
      for (bool cleared : {false, true}) {
        auto m = at(phases[pi], cleared);
        auto action = sidecar_transition(m, events[ei]);
        // A failure label such as "Spawning / event 3 / cleared", naming the phase by its debug
        // form and the event by its index.
        std::string where = debug_form(phases[pi]) + " / event " + std::to_string(ei) +
                            (cleared ? " / cleared" : "");
        // The last matching row wins; a -1 row matches both flag values, while (5, 11, true)
        // matches only the row whose `cleared` is 1.
        const Row* row = nullptr;
        for (const auto& r : rows) {
          if (r.phase == pi && r.event == ei && (r.cleared < 0 || (r.cleared == 1) == cleared)) row = &r;
        }
        if (row) {
          EXPECT_EQ(m.phase, row->next) << where;
          EXPECT_EQ(action, row->action) << where;
          // -1 means the flag must come out as it went in.
          bool expected_flag = row->cleared_after < 0 ? cleared : row->cleared_after == 1;
          EXPECT_EQ(m.cleared_once, expected_flag) << where;
        } else if (pi == 4 || pi == 7) {  // up phases: Done with their own endpoint, unchanged
          EXPECT_EQ(m.phase, phases[pi]) << where;
          EXPECT_EQ(action, SidecarAction(act::Done{*up_endpoint(phases[pi])})) << where;
          EXPECT_EQ(m.cleared_once, cleared) << where;
        } else if (pi == 8) {  // failed: the same reason again, unchanged
          EXPECT_EQ(m.phase, phases[pi]) << where;
          // The Failed phase in all_phases() carries HealthFailed, so that is the reason every
          // unlisted event repeats.
          EXPECT_EQ(action, SidecarAction(act::Fail{err::HealthFailed{}})) << where;
          EXPECT_EQ(m.cleared_once, cleared) << where;
        } else {
          // Any other unlisted pair, for example Resolving receiving HealthOk, must leave both the
          // phase and the flag untouched.
          EXPECT_EQ(action, SidecarAction(act::Ignore{})) << where;
          EXPECT_EQ(m.phase, phases[pi]) << where;
          EXPECT_EQ(m.cleared_once, cleared) << where;
        }
      }
    }
  }
}

// Built without a phase or flag, the machine starts where Resolved moves it to Spawning, and with
// the flag off.
TEST(BringUpMachine, ASecondForeignListenerAfterOneClearEndsTheRun) {
  BringUpMachine m{kEp, 5555};
  std::vector<SidecarEvent> seq = {ev::Resolved{}, ev::PortInUse{}, ev::ForeignOrDead{},
                                   ev::Cleared{},  ev::PortInUse{}, ev::ForeignOrDead{}};
  std::vector<std::string> seen;
  // Only the action of the final event is kept; `std::get<act::Fail>` below throws
  // `bad_variant_access` if that action is not a Fail.
  SidecarAction last;
  for (auto& e : seq) {
    last = sidecar_transition(m, e);
    // The phase after each event: the first ForeignOrDead clears, Cleared raises the flag on the
    // way back to Spawning, and the second ForeignOrDead fails.
    seen.push_back(debug_form(m.phase));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Spawning", "Probing", "Clearing", "Spawning", "Probing",
                                            "Failed { reason: PortOccupiedForeign }"}));
  // The text names the port the run was configured with.
  EXPECT_EQ(display(std::get<act::Fail>(last).reason),
            "port 5555 still occupied by a foreign process after one clear");
}

TEST(SidecarTexts, DisplayAndDebugForms) {
  struct Case {
    SidecarError e;
    std::string display, debug;
  };
  const std::vector<Case> cases = {
      {err::ResolveFailed{}, "server.js not found (MSI/exe/dev/cwd)", "ResolveFailed"},
      {err::SpawnFailed{"no \"node\""}, "spawn failed: no \"node\"", R"j(SpawnFailed { detail: "no \"node\"" })j"},
      {err::HandshakeTimeout{}, "handshake timeout (no SORVANE_LISTENING)", "HandshakeTimeout"},
      {err::HealthFailed{}, "health check failed (/api/health not 200)", "HealthFailed"},
      {err::ChildExited{std::nullopt, "<none>"}, "child exited (signal) — no stderr output",
       R"j(ChildExited { code: None, stderr: Some("<none>") })j"},
      {err::ChildExited{1, " word \n"}, "child exited (code 1) — word",
       R"j(ChildExited { code: Some(1), stderr: Some(" word \n") })j"},
      {err::ChildExited{1, std::nullopt}, "child exited (code 1) — no stderr output",
       "ChildExited { code: Some(1), stderr: None }"},
      {err::ChildExited{-2, "   "}, "child exited (code -2) — no stderr output",
       R"j(ChildExited { code: Some(-2), stderr: Some("   ") })j"},
      {err::PortOccupiedForeign{41879}, "port 41879 still occupied by a foreign process after one clear",
       "PortOccupiedForeign"},
      {err::ClearFailed{"a\\b"}, "port clear failed: a\\b", R"j(ClearFailed { detail: "a\\b" })j"},
      {err::SupervisorGaveUp{6, std::nullopt},
       "the local service crashed and was automatically restarted 6 time(s) in a row without staying up — "
       "giving up rather than restarting forever; no stderr output from the last exit",
       "SupervisorGaveUp { restarts: 6, last_stderr: None }"},
      {err::SupervisorGaveUp{7, " boom | bang "},
       "the local service crashed and was automatically restarted 7 time(s) in a row without staying up — "
       "giving up rather than restarting forever; the last exit said: boom | bang",
       R"j(SupervisorGaveUp { restarts: 7, last_stderr: Some(" boom | bang ") })j"},
  };
  // Both texts are checked for each error, including the escaped quote and backslash in the detail
  // strings.
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.e), c.display);
    EXPECT_EQ(debug_form(c.e), c.debug);
  }
  struct PhaseCase {
    SidecarPhase p;
    std::string wire, debug;
  };
  // Every Failed phase shares the wire name "failed"; only its debug form nests the reason.
  const std::vector<PhaseCase> phases = {
      {phase::Resolving{}, "resolving", "Resolving"},
      {phase::Spawning{}, "spawning", "Spawning"},
      {phase::AwaitingHandshake{}, "awaiting_handshake", "AwaitingHandshake"},
      {phase::AwaitingHealth{41879}, "awaiting_health", "AwaitingHealth { port: 41879 }"},
      {phase::Healthy{kEp}, "healthy", R"j(Healthy { endpoint: "http://127.0.0.1:41879" })j"},
      {phase::Probing{}, "probing", "Probing"},
      {phase::Clearing{}, "clearing", "Clearing"},
      {phase::AdoptedExternal{"x\ty"}, "adopted_external", R"j(AdoptedExternal { endpoint: "x\ty" })j"},
      {phase::Failed{err::HandshakeTimeout{}}, "failed", "Failed { reason: HandshakeTimeout }"},
      {phase::Failed{err::ChildExited{1, std::nullopt}}, "failed",
       "Failed { reason: ChildExited { code: Some(1), stderr: None } }"},
  };
  for (const auto& c : phases) {
    EXPECT_EQ(wire_name(c.p), c.wire);
    EXPECT_EQ(debug_form(c.p), c.debug);
  }
}

TEST(SidecarStatusRecord, BytesOfFreshHealthyAndFailedAfterSuccess) {
  // A fresh state is Resolving with no endpoint, so both optional fields serialise as null.
  SidecarState s(41879);
  EXPECT_EQ(sidecar_state_status(s).to_json().dump(), R"j({"phase":"resolving","endpoint":null,"detail":null})j");
  // A healthy phase carries its own endpoint, whatever the caller passes.
  EXPECT_EQ(sidecar_status_of(phase::Healthy{kEp}, std::nullopt).to_json().dump(),
            R"j({"phase":"healthy","endpoint":"http://127.0.0.1:41879","detail":null})j");
  // Outside Healthy, the endpoint shown is whatever the caller passes.
  EXPECT_EQ(sidecar_status_of(phase::Resolving{}, "http://e:1").to_json().dump(),
            R"j({"phase":"resolving","endpoint":"http://e:1","detail":null})j");
  // The endpoint is stored before Healthy and then Failed are set, so the state still holds it
  // after the failure.
  s.set_endpoint(kEp);
  s.set_phase(phase::Healthy{kEp});
  s.set_phase(phase::Failed{err::HealthFailed{}});
  // The command shows the last good endpoint; the failure's event (no endpoint given) shows null.
  EXPECT_EQ(sidecar_state_status(s).to_json().dump(),
            R"j({"phase":"failed","endpoint":"http://127.0.0.1:41879","detail":"health check failed (/api/health not 200)"})j");
  EXPECT_EQ(sidecar_status_of(s.phase(), std::nullopt).to_json().dump(),
            R"j({"phase":"failed","endpoint":null,"detail":"health check failed (/api/health not 200)"})j");
}

TEST(SidecarStateSlots, RestartsSettleLanEndpointAndTail) {
  // The injected clock starts at the Clock's epoch; the lambda captures `t` by reference, so
  // advancing `t` moves the state's time.
  auto t = SidecarState::Clock::time_point{};
  SidecarState s(41879, [&t] { return t; });
  s.settle_if_stable(std::chrono::seconds(120));  // nothing noted: nothing happens
  // `note_restart` returns the count after adding one.
  EXPECT_EQ(s.note_restart(), 1u);
  EXPECT_EQ(s.note_restart(), 2u);
  // No time has passed since the restarts, so a 120 s stability window has not elapsed and the
  // count stays at 2.
  s.settle_if_stable(std::chrono::seconds(120));
  EXPECT_EQ(s.restarts(), 2u);
  // Exactly 120 s after the restarts at time zero is enough: the window counts as elapsed once it
  // is reached, and the count drops to 0.
  t += std::chrono::seconds(120);
  s.settle_if_stable(std::chrono::seconds(120));
  EXPECT_EQ(s.restarts(), 0u);

  EXPECT_EQ(s.lan_endpoint(), std::nullopt);
  s.set_endpoint(kEp);
  // Until a LAN address is known, `lan_endpoint` falls back to the local endpoint, yet
  // `lan_endpoint_known` stays false.
  EXPECT_EQ(s.lan_endpoint(), kEp);
  EXPECT_FALSE(s.lan_endpoint_known());
  // A value written to the slot replaces the fallback.
  s.lan_endpoint_slot()->set("http://192.168.1.5:41879");
  EXPECT_EQ(s.lan_endpoint(), "http://192.168.1.5:41879");

  // The tail is shared; its lines are joined with " | " when taken.
  auto tail = std::make_shared<StderrTail>();
  tail->push("a");
  tail->push("b");
  s.store_stderr_tail(tail);
  EXPECT_EQ(s.take_last_stderr(), "a | b");
  // Taking empties the stored tail, so a second take yields nothing.
  EXPECT_EQ(s.take_last_stderr(), std::nullopt);
}

}  // namespace
}  // namespace sorvane::sidecar
