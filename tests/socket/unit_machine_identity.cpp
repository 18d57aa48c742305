// Machine identity and PC name: known-answer digests, the machine-id and computer-name fallbacks,
// the PC-name rules and the convergence of the two channels' names.
#include <gtest/gtest.h>

#include "socket/machine_identity.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(MachineIdentity, KnownAnswers) {
  auto abc = sha256("abc");
  // Spot-checks two bytes of SHA-256("abc") against the standard digest.
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
  // Both inputs are trimmed, and the user name takes part in the digest: the same guid with an
  // empty user gives a different id. The result is "pc-" plus 16 hex digits, 19 characters in all.
  EXPECT_EQ(machine_uid_from("  abc-guid\n", " alice "), "pc-6523ae423d2d0d40");
  EXPECT_EQ(machine_uid_from("abc-guid", ""), "pc-9274597ac94f74ee");
  // A guid that is whitespace only gives no id, whatever the user name.
  EXPECT_EQ(machine_uid_from(" \t ", "alice"), std::nullopt);
  EXPECT_EQ(short_hash4(" abc-guid "), "03b0");
  // short_hash4 trims its input first. An input that is all whitespace, including U+3000, gives
  // "0000".
  EXPECT_EQ(short_hash4(" \u3000\t"), "0000");
}

TEST(MachineIdentity, MachineGuidSources) {
  TempDir tmp;
  ScopedEnv computer("COMPUTERNAME", "  WORKSTATION  ");
  testing::write_all(tmp / "empty-id", "\n");
  testing::write_all(tmp / "machine-id", "0123abcd\nsecond line\n");
  // Candidates are tried in order. A missing file and a file holding only a newline are skipped,
  // and only the first line of the first usable file is returned.
  EXPECT_EQ(read_machine_guid({tmp / "missing", tmp / "empty-id", tmp / "machine-id"}), "0123abcd");
  // No usable file: the trimmed computer name.
  EXPECT_EQ(read_machine_guid({tmp / "missing", tmp / "empty-id"}), "WORKSTATION");
}

TEST(MachineIdentity, ComputerAndUserNameFromEnvironment) {
  {
    ScopedEnv computer("COMPUTERNAME", "   ");
    ScopedEnv host("HOSTNAME", " box ");
    // A blank COMPUTERNAME does not count, so the trimmed HOSTNAME is used.
    EXPECT_EQ(computer_name_from_env(), "box");
  }
  {
    // A value that is not valid UTF-8 is rejected. With HOSTNAME unset, the name comes from the
    // system instead.
    ScopedEnv computer("COMPUTERNAME", "\xff\xfe");
    ScopedEnv host("HOSTNAME", std::nullopt);
    // Neither variable counts: the system's host name.
    std::string name = computer_name_from_env();
    EXPECT_NE(name, "\xff\xfe");
    EXPECT_FALSE(name.empty());
  }
  // An empty USERNAME falls through to USER, which is then trimmed.
  ScopedEnv username("USERNAME", "");
  ScopedEnv user("USER", " bob ");
  EXPECT_EQ(user_name_from_env(), "bob");
}

TEST(MachineIdentity, PcNameRules) {
  // Format: "Sorvane-", the trimmed name, a dash, then short_hash4 of the guid. An empty name
  // drops the middle part and its dash.
  EXPECT_EQ(pc_name_from(" WORKSTATION ", "abc-guid"), "Sorvane-WORKSTATION-03b0");
  EXPECT_EQ(pc_name_from("", "abc-guid"), "Sorvane-03b0");
  EXPECT_EQ(pc_name_from(" ", ""), "Sorvane-0000");
  std::string seventy(70, 'x');
  auto long_name = pc_name_from(seventy, "abc-guid");
  // The name is cut to 60 characters: 8 + 60 + 5 gives 73.
  EXPECT_EQ(long_name, "Sorvane-" + std::string(60, 'x') + "-03b0");
  EXPECT_EQ(long_name.size(), 73u);
  // Sixty characters, not sixty bytes.
  std::string cjk;
  for (int i = 0; i < 70; ++i) cjk += "世";
  std::string kept;
  for (int i = 0; i < 60; ++i) kept += "世";
  // Truncation counts code points, so 60 three-byte characters are all kept intact.
  EXPECT_EQ(pc_name_from(cjk, "abc-guid"), "Sorvane-" + kept + "-03b0");
}

TEST(MachineIdentity, ConvergeMachineName) {
  using N = std::optional<std::string>;
  struct Case {
    N lan, cloud;
    const char* fallback;
    ConvergedName want;
  };
  // Only an exact "Sorvane PC" after trimming counts as no name; another case or inner spacing
  // does not. Trimmed names that are equal agree. When both names are real and differ, the LAN
  // name wins with the flag set. The fallback is used untrimmed only when neither channel has a
  // name.
  const Case cases[] = {
      {"Sorvane PC", "Desk", "dflt", {"Desk", false}},
      {"Desk ", "Desk", "dflt", {"Desk", false}},
      {"Desk", "Laptop", "dflt", {"Desk", true}},
      {std::nullopt, std::nullopt, "  dflt  ", {"  dflt  ", false}},
      {"   ", " Laptop ", "dflt", {"Laptop", false}},
      {"sorvane pc", "Desk", "dflt", {"sorvane pc", true}},
      {"Sorvane  PC", std::nullopt, "dflt", {"Sorvane  PC", false}},
      {" Sorvane PC\t", "Sorvane PC", "dflt", {"dflt", false}},
      {"Desk", "Sorvane PC", "dflt", {"Desk", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converge_machine_name(c.lan, c.cloud, c.fallback), c.want)
        << c.lan.value_or("<none>") << " / " << c.cloud.value_or("<none>");
  }
}

TEST(MachineIdentity, CachedValuesAreStable) {
  // The values are cached, so repeated calls compare equal. The id may be absent on a machine with
  // no usable guid, which is why its length is only checked when present.
  EXPECT_EQ(machine_uid(), machine_uid());
  if (auto uid = machine_uid()) {
    EXPECT_EQ(uid->size(), 19u);
  }
  EXPECT_EQ(default_pc_name(), default_pc_name());
  EXPECT_TRUE(default_pc_name().starts_with("Sorvane-"));
}

}  // namespace
}  // namespace sorvane::socket
