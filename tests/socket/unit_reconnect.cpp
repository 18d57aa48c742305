// Reconnect acknowledgements and the register watchdog: the verdict table with what reaches the
// credentials file and the roster, and the re-emission schedule on 500 ms ticks.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/reconnect.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Records every HandshakeOps call as one text line in calls, in call order, so a test can compare
// the whole sequence; acked starts true so a clear shows up as false.
class FakeHandshake : public HandshakeOps {
 public:
  void clear_handshake_ack(std::string_view reason) override {
    acked = false;
    calls.push_back("clear: " + std::string(reason));
  }
  void mark_handshake_ack(std::string_view source) override {
    acked = true;
    calls.push_back("mark: " + std::string(source));
  }
  void report_refusal(std::string_view request, std::string_view code, RefusalAuthority a) override {
    calls.push_back(fmt::format("refusal: {} {} {}", request, code, refusal_authority_name(a)));
  }
  // Records the ack's "pcid" string, or "-" when the ack carries no such key.
  void store_pcid(const Json& ack) override { calls.push_back("pcid: " + ack.value("pcid", std::string("-"))); }
  bool acked = true;
  std::vector<std::string> calls;
};

// roster_replace keeps the given ids and answers false with their count; ids starts holding
// "phone-1" so that a replace or a clear is visible afterwards.
class FakeRoster : public RosterOps {
 public:
  ReplaceAnswer roster_replace(const std::vector<std::string>& ids) override {
    this->ids = ids;
    return {false, ids.size()};
  }
  void clear_roster() override {
    ids.clear();
    cleared = true;
  }
  std::vector<std::string> ids{"phone-1"};
  bool cleared = false;
};

class ReconnectAck : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Built by an immediately invoked lambda that reads tmp; members initialise in declaration
  // order, so tmp must stay declared above this one.
  std::unique_ptr<platform::DataProtector> protector = [&] {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    return platform::make_linux_data_protector(o);
  }();
  // Every test compares against this value: token "tok", "pc-old" in the fourth field and
  // "room-old" in the fifth, so any field the session rewrites shows as a difference.
  const Credentials stored{"Desk", "pc-1", "tok", "pc-old", "room-old"};
  CredentialsCell cell{CredentialsRecord{stored, tmp / "credentials.bin"}};
  FakeHandshake handshake;
  FakeRoster roster;
  std::shared_ptr<AdmissionState> admission =
      std::make_shared<AdmissionState>(Channel::lan, system_clock());
  // Declared after handshake, cell, roster, admission and protector, so all of them exist when the
  // session is built from them.
  ReconnectAckSession session{handshake, cell, roster, {admission, Channel::lan}, protector.get()};

  // The file starts out matching stored, so on_disk() equals stored until the session writes.
  void SetUp() override { ASSERT_TRUE(save_credentials(stored, tmp / "credentials.bin", *protector).is_ok()); }
  std::optional<Credentials> on_disk() { return load_credentials(tmp / "credentials.bin", *protector); }
};

// Both verdicts clear the handshake ack but keep the token on disk, in the cell and in the roster;
// only the expired code also reports a refusal, with IdentityHandshake as the authority.
TEST_F(ReconnectAck, RefusalsThatKeepTheToken) {
  EXPECT_EQ(apply_reconnect_ack(Json::parse(R"({"error":"AUTH_TOKEN_UNVERIFIABLE"})"), session),
            ReconnectVerdict::Unverifiable);
  EXPECT_EQ(apply_reconnect_ack(Json::parse(R"({"error":"AUTH_TOKEN_EXPIRED"})"), session),
            ReconnectVerdict::TokenExpired);
  EXPECT_EQ(handshake.calls, (std::vector<std::string>{
                                 "clear: pc:reconnect unverifiable — this connection is not confirmed yet",
                                 "clear: pc:reconnect refused — account credential lapsed",
                                 "refusal: pc:reconnect AUTH_TOKEN_EXPIRED IdentityHandshake"}));
  EXPECT_FALSE(handshake.acked);
  EXPECT_EQ(on_disk(), stored);
  EXPECT_EQ(cell.lock()->credentials, stored);
  EXPECT_FALSE(roster.cleared);
}

// An unknown code, a number and null all count as a dead token. Each round saves stored again and
// resets the cell and roster.cleared because the round before wiped them; calls keeps growing
// across rounds, hence back().
TEST_F(ReconnectAck, AnyOtherErrorIsADeadToken) {
  for (const char* ack : {R"({"error":"AUTH_TOKEN_INVALID"})", R"({"error":42})", R"({"error":null})"}) {
    ASSERT_TRUE(save_credentials(stored, tmp / "credentials.bin", *protector).is_ok());
    cell.lock()->credentials = stored;
    roster.cleared = false;
    EXPECT_EQ(apply_reconnect_ack(Json::parse(ack), session), ReconnectVerdict::DeadToken) << ack;
    // A dead token empties the third, fourth and fifth fields and keeps the name and "pc-1", both
    // on disk and in the cell.
    Credentials cleared{"Desk", "pc-1", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(on_disk(), cleared) << ack;
    EXPECT_EQ(cell.lock()->credentials, cleared);
    EXPECT_TRUE(roster.cleared);
    EXPECT_EQ(handshake.calls.back(), "clear: pc:reconnect rejected — dead token");
  }
}

// With the cell poisoned the file keeps the stored credentials, yet the roster is still cleared:
// clearing the roster does not depend on the credentials cell.
TEST_F(ReconnectAck, DeadTokenWithPoisonedCredentialsClearsNothing) {
  cell.poison();
  EXPECT_EQ(apply_reconnect_ack(Json::parse(R"({"error":"X"})"), session), ReconnectVerdict::DeadToken);
  EXPECT_EQ(on_disk(), stored);
  EXPECT_TRUE(roster.cleared);
}

// Only room_uuid replaces a stored field; the ack's token and short_code are ignored. The
// handshake is marked before the pcid is stored, the roster takes connectedMobiles, and the
// admission state records lan as the roster channel.
TEST_F(ReconnectAck, AcceptedStoresRoomAndPcidButNeitherTokenNorCode) {
  auto ack = Json::parse(
      R"({"room_uuid":"room-new","token":"other","short_code":"123456","expires_in_ms":60000,"pcid":"012345678","connectedMobiles":["phone-2"]})");
  EXPECT_EQ(apply_reconnect_ack(ack, session), ReconnectVerdict::Accepted);
  Credentials want{"Desk", "pc-1", "tok", "pc-old", "room-new"};
  EXPECT_EQ(on_disk(), want);
  EXPECT_EQ(cell.lock()->credentials, want);
  EXPECT_EQ(handshake.calls, (std::vector<std::string>{"mark: pc:reconnect", "pcid: 012345678"}));
  EXPECT_EQ(roster.ids, std::vector<std::string>{"phone-2"});
  EXPECT_EQ(admission->lock()->roster_channel, Channel::lan);

  // Without new ids nothing is written.
  std::filesystem::remove(tmp / "credentials.bin");
  // The file was removed first, so any save would make it reappear; an ack with no ids is still
  // Accepted.
  EXPECT_EQ(apply_reconnect_ack(Json::parse(R"({"ok":true})"), session), ReconnectVerdict::Accepted);
  EXPECT_FALSE(std::filesystem::exists(tmp / "credentials.bin"));
}

// Drives the watchdog on 500 ms ticks and records each answer with its tick time.
struct TickRun {
  // A fresh watchdog per run, so one test's stretch never leaks into another.
  RegisterWatchdog w;
  // Tick times are offsets in seconds from this base instant, so answers are kept as plain
  // offsets.
  Instant start{std::chrono::hours(5)};
  std::vector<std::pair<double, WatchdogAnswer>> answers;
  void ticks(double from_s, double to_s, bool connected, bool acked) {
    // 0.5 steps from from_s; the small slack keeps to_s itself inside the range.
    for (double t = from_s; t <= to_s + 1e-9; t += 0.5) {
      // Fractional seconds become nanoseconds, e.g. 300.5 s gives start plus 300500000000 ns.
      auto at = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
      auto a = register_watchdog_step(w, connected, acked, at);
      if (a.kind != WatchdogAnswer::Kind::None) answers.emplace_back(t, a);
    }
  }
};

// Connected but never acked from t=0: re-emits at 6, 18, 42, 90 and 150 s, gaps doubling 6, 12,
// 24, 48 then capped at 60; after the fifth an Announce at 210 with attempts 5, then re-emits
// every 60 s with attempts counting on.
TEST(RegisterWatchdog, BackOffScheduleAnnouncementAndRecovery) {
  using K = WatchdogAnswer::Kind;
  TickRun run;
  run.ticks(0, 300, true, false);
  std::vector<std::pair<double, K>> got;
  for (const auto& [t, a] : run.answers) got.emplace_back(t, a.kind);
  EXPECT_EQ(got, (std::vector<std::pair<double, K>>{{6, K::ReEmit}, {18, K::ReEmit}, {42, K::ReEmit},
                                                    {90, K::ReEmit}, {150, K::ReEmit}, {210, K::Announce},
                                                    {270, K::ReEmit}}));
  // The third field is the gap before that answer, e.g. 18 − 6 = 12 s for the second re-emit.
  EXPECT_EQ(run.answers[0].second, (WatchdogAnswer{K::ReEmit, 1, 6s}));
  EXPECT_EQ(run.answers[1].second, (WatchdogAnswer{K::ReEmit, 2, 12s}));
  EXPECT_EQ(run.answers[5].second.attempts, 5u);
  // The seventh answer, at 270 s, is attempt 6 and 60 s after the 210 s announcement.
  EXPECT_EQ(run.answers[6].second, (WatchdogAnswer{K::ReEmit, 6, 60s}));

  run.answers.clear();
  // Acked at 300.5 s after the announcement: one Recovered carrying attempts 6 and the whole
  // stretch since 0 (300500 ms); the tick at 301 adds nothing.
  run.ticks(300.5, 301, true, true);
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(run.answers[0].second, (WatchdogAnswer{K::Recovered, 6, 300500ms}));
}

// An ack that comes before any announcement produces no answer, and a disconnect ends the stretch,
// so the count starts over.
TEST(RegisterWatchdog, NoRecoveryBeforeAnnouncementAndDisconnectResets) {
  using K = WatchdogAnswer::Kind;
  TickRun run;
  run.ticks(0, 20, true, false);
  EXPECT_EQ(run.answers.size(), 2u);  // 6 s and 18 s
  run.ticks(20.5, 21, true, true);
  EXPECT_EQ(run.answers.size(), 2u);  // acked before any announcement: nothing
  run.ticks(21.5, 30, false, false);  // disconnected
  run.answers.clear();
  run.ticks(30.5, 37, true, false);  // a new stretch starts at 30.5
  ASSERT_EQ(run.answers.size(), 1u);
  // The new stretch begins at the first connected tick, 30.5 s, so its first re-emit is due 6 s
  // later.
  EXPECT_EQ(run.answers[0].first, 36.5);
  EXPECT_EQ(run.answers[0].second, (WatchdogAnswer{K::ReEmit, 1, 6s}));
}

TEST(RegisterWatchdog, FirstReEmitDueAtExactlySixWholeSeconds) {
  RegisterWatchdog w;
  Instant t0{std::chrono::hours(1)};
  EXPECT_EQ(register_watchdog_step(w, true, false, t0).kind, WatchdogAnswer::Kind::None);
  // 5999 ms is still short of due; the re-emit comes only once a full 6 s has passed.
  EXPECT_EQ(register_watchdog_step(w, true, false, t0 + 5999ms).kind, WatchdogAnswer::Kind::None);
  EXPECT_EQ(register_watchdog_step(w, true, false, t0 + 6s).kind, WatchdogAnswer::Kind::ReEmit);
}

// Attempts up to the cap of 5 print as n/5 and later ones as past the cap; durations print in
// milliseconds; an answer built from {} yields no line at all.
TEST(RegisterWatchdog, LogLines) {
  using K = WatchdogAnswer::Kind;
  EXPECT_EQ(register_watchdog_log_line({K::ReEmit, 2, 12s}, Channel::lan),
            "register watchdog: connected but the handshake is UNACKED for 12000ms — re-emitting "
            "pc:register (channel=lan attempt 2/5)");
  EXPECT_EQ(register_watchdog_log_line({K::ReEmit, 6, 60s}, Channel::cloud),
            "register watchdog: connected but the handshake is UNACKED for 60000ms — re-emitting "
            "pc:register (channel=cloud attempt 6 (past the cap of 5 — knocking at the ceiling))");
  EXPECT_EQ(register_watchdog_log_line({K::Announce, 5, 0s}, Channel::lan),
            "register watchdog: 5 re-emits on channel=lan all went UNANSWERED — this channel is "
            "connected-but-unregistered (the server does not have it in a room; presence answers "
            "offline). Announcing once; pc:register keeps going out every 60s until the handshake "
            "is acked or the socket drops.");
  EXPECT_EQ(register_watchdog_log_line({K::Recovered, 6, 300500ms}, Channel::lan),
            "register watchdog RECOVERED — handshake acked on channel=lan after 6 unanswered "
            "re-emit(s) over 300500ms connected-but-unregistered");
  EXPECT_FALSE(register_watchdog_log_line({}, Channel::lan));
}

// The guard writes one line when it is destroyed, with panicking=true only when it is destroyed
// during exception unwinding.
TEST(PumpExit, LogsWhetherThePumpEndedByAnException) {
  // Reads the log through a capture, which works whichever test of this binary opened the log.
  testing::ForensicCapture log;
  { PumpExitGuard guard(Channel::lan); }
  try {
    PumpExitGuard guard(Channel::cloud);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The expected lan line has a run of 26 spaces between "No further" and "CONNECTION", so it is
  // built here instead of typed.
  const std::string blanks(26, ' ');
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[pump] pump thread EXITED (channel=lan) — panicking=false. No further" +
                          blanks + "CONNECTION frames will reach the UI from this channel.");
  // Only the channel and panicking flag are checked in the cloud line.
  EXPECT_NE(lines[1].find("(channel=cloud) — panicking=true."), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace sorvane::socket
