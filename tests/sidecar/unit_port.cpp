// The port preflight: which values of SORVANE_SIDECAR_PORT start the program and which refuse it,
// with the texts the user sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sidecar/port.hpp"
#include "support/child_process.hpp"
#include "support/test_env.hpp"

namespace sorvane::sidecar {
namespace {

using testing::ScopedEnv;
using Kind = SidecarPortError::Kind;

// Each value goes through parse_sidecar_port and must give exactly its port. An unset variable
// gives the default 41879. ASCII and Unicode spaces around the value are trimmed. A single leading
// plus and leading zeros are accepted, so "+00001" gives 1 and "0080" gives 80.
TEST(SidecarPort, AcceptedValues) {
  struct Case {
    // nullopt means the variable is absent, which is a different case from being set to an empty
    // string; the refused table treats the empty string as Kind::Empty.
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 41879},
      {"8080", 8080},
      {"  8080\t", 8080},
      {"+8080", 8080},
      {"1", 1},
      {"65535", 65535},
      {"0080", 80},
      {"\u00a08080\u3000", 8080},
      {"+00001", 1},
      {"41879", 41879},
  };
  for (const auto& c : cases) {
    auto r = parse_sidecar_port(c.value);
    // This is an ASSERT rather than an EXPECT, because r.value() on the next line must not be read
    // from an error result. The message prints "<unset>" for the absent case, followed by the
    // refusal text that came back.
    ASSERT_TRUE(r.is_ok()) << c.value.value_or("<unset>") << ": " << r.error().display();
    EXPECT_EQ(r.value(), c.port) << c.value.value_or("<unset>");
  }
}

// Each refused value must give both its Kind and the exact text the user sees. The text quotes the
// value with its outer spaces trimmed (" 80a " shows as 80a) but keeps spaces inside it ("8 080").
// Every text names the default :41879 that was not used.
TEST(SidecarPort, RefusedValuesAndTheirTexts) {
  struct Case {
    std::string value;
    // Empty means blank after trimming. Zero means anything that reads as 0, including " 00 ".
    // NotAPort covers the rest: overflow, a minus sign, a doubled or lone plus, hex, inner spaces
    // and full-width digits.
    Kind kind;
    std::string text;
  } cases[] = {
      {"", Kind::Empty,
       "SORVANE_SIDECAR_PORT is set but empty — refusing to start rather than silently using "
       ":41879"},
      {"  \t ", Kind::Empty,
       "SORVANE_SIDECAR_PORT is set but empty — refusing to start rather than silently using "
       ":41879"},
      {"0", Kind::Zero,
       "SORVANE_SIDECAR_PORT=0 asks the OS to pick a port, which nothing downstream could then "
       "dial — refusing to start rather than silently using :41879"},
      {" 00 ", Kind::Zero,
       "SORVANE_SIDECAR_PORT=0 asks the OS to pick a port, which nothing downstream could then "
       "dial — refusing to start rather than silently using :41879"},
      {"65536", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=65536 is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"-1", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=-1 is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {" 80a ", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=80a is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"8 080", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=8 080 is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"+", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=+ is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"++80", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=++80 is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"99999999999999999999", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=99999999999999999999 is not a TCP port (1-65535) — refusing to "
       "start rather than silently using :41879"},
      {"0x50", Kind::NotAPort,
       "SORVANE_SIDECAR_PORT=0x50 is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {"８０８０", Kind::NotAPort,  // full-width digits are not decimal digits here
       "SORVANE_SIDECAR_PORT=８０８０ is not a TCP port (1-65535) — refusing to start rather "
       "than silently using :41879"},
  };
  for (const auto& c : cases) {
    auto r = parse_sidecar_port(c.value);
    // This check comes first, so an accepted value stops the case here before error() is read from
    // a success.
    ASSERT_TRUE(r.is_err()) << "accepted " << c.value;
    EXPECT_EQ(r.error().kind, c.kind) << c.value;
    EXPECT_EQ(r.error().display(), c.text) << c.value;
  }
}

// read_sidecar_port_env applies the same rules to the process environment. Each ScopedEnv block
// sets or clears the variable and restores it when the block ends, so one case cannot leak into
// the next.
TEST(SidecarPort, EnvironmentReader) {
  {
    ScopedEnv env("SORVANE_SIDECAR_PORT", std::nullopt);
    EXPECT_EQ(read_sidecar_port_env().value(), 41879);
  }
  {
    ScopedEnv env("SORVANE_SIDECAR_PORT", " 41880 ");
    EXPECT_EQ(read_sidecar_port_env().value(), 41880);
  }
  {
    ScopedEnv env("SORVANE_SIDECAR_PORT", "x");
    EXPECT_EQ(read_sidecar_port_env().error().kind, Kind::NotAPort);
  }
  {
    // Not valid UTF-8: counts as unset.
    ScopedEnv env("SORVANE_SIDECAR_PORT", "80\xff");
    // A value that is not valid UTF-8 falls back to the default 41879, while the valid but
    // non-numeric "x" above is refused.
    EXPECT_EQ(read_sidecar_port_env().value(), 41879);
  }
}

// The program itself, started with a bad port: the refusal's log line, the standard-error line
// and the exit report, status 0, and nothing else started.
TEST(SidecarPort, BadPortRefusesTheLaunch) {
  std::filesystem::path exe = testing::binary_dir() / "sorvane";
  ASSERT_TRUE(std::filesystem::exists(exe));
  testing::TempDir dir;
  auto log = dir / "window-forensics.log";
  // The port, the forensic log, HOME and every XDG directory are set inside the child before exec.
  // This points all of the program's output into the temporary directory, so the checks below can
  // see what it did and did not create.
  auto r = testing::run_in_child([&] {
    ::setenv("SORVANE_SIDECAR_PORT", "abc", 1);
    ::setenv("SORVANE_FORENSIC_PATH", log.c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::execl(exe.c_str(), "sorvane", static_cast<char*>(nullptr));
    // This line runs only if execl itself fails, so 127 shows the program never started.
    return 127;
  });
  const std::string text =
      "SORVANE_SIDECAR_PORT=abc is not a TCP port (1-65535) — refusing to start rather than "
      "silently using :41879";
  // When the executable refuses a port it exits with status 0, and the same text appears on stderr
  // with the "[sorvane] " prefix.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "[sorvane] " + text + "\n");
  std::string logged = testing::read_all(log);
  auto refusing = logged.find(" [startup] REFUSING to launch: " + text + "\n");
  auto report = logged.find(" [exit] exit path=startup-config-refused — ");
  ASSERT_NE(refusing, std::string::npos) << logged;
  ASSERT_NE(report, std::string::npos) << logged;
  // The refusal line must appear earlier in the log than the exit report.
  EXPECT_LT(refusing, report);
  // The exit report must end by recording unknown lan and cloud sessions and zero summons.
  EXPECT_NE(logged.find("| lan_session=unknown-here | cloud_session=unknown-here | summons=0 "
                        "(last never this session)\n"),
            std::string::npos)
      << logged;
  // The data and runtime directories must not exist afterwards, so the refusal came before
  // anything that would create them.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_FALSE(std::filesystem::exists(dir / "run"));
}

}  // namespace
}  // namespace sorvane::sidecar
