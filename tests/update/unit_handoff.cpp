// The primitives the update helpers share: reading a flag's value from the command line, the
// detached start of a program (its own session, no inherited descriptors, start errors reported),
// and install-job.json written and read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_env.hpp"
#include "update/install_job.hpp"
#include "update/spawn.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The rows fix how flag_value scans the arguments. The value is either the next argument or the
// text after "=". A flag in the last place, or a bare "=", gives no value and the scan moves on to
// later arguments. Only the exact flag matches, with case counted. The split is at the first "=",
// so "==x" yields "=x".
TEST(FlagValue, FormsOfTheFlag) {
  const std::string f = "--sorvane-apply-update";
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // The "--other" row shows that the argument after the flag is taken as the value even when it
  // looks like a flag itself.
  const std::vector<Row> rows = {
      {{"/a/sorvane", f, "/j/swap-job.json"}, "/j/swap-job.json"},
      {{"/a/sorvane", f + "=/j/swap-job.json"}, "/j/swap-job.json"},
      {{"/a/sorvane", f}, std::nullopt},                          // last: no value
      {{"/a/sorvane", f + "="}, std::nullopt},                    // "=" alone is no match
      {{"/a/sorvane", f + "=", f, "x"}, "x"},                     // ... and the scan goes on
      {{"/a/sorvane", f, "--other"}, "--other"},                  // next argument unchanged
      {{"/a/sorvane", "--SORVANE-APPLY-UPDATE", "x"}, std::nullopt},  // case-sensitive
      {{"/a/sorvane", f + "x", "y"}, std::nullopt},               // a longer flag is another flag
      {{"/a/sorvane", f + "==x"}, "=x"},
      {{}, std::nullopt},
  };
  for (const auto& r : rows) {
    // PrintToString puts the failing row's argument list into the failure message.
    EXPECT_EQ(flag_value(r.args, f), r.want) << ::testing::PrintToString(r.args);
  }
}

// Waits for a file the child writes, and reaps the child so no zombie stays behind.
std::string wait_for(const fs::path& p, std::uint32_t pid) {
  // Blocking until the child exits both reaps it and ensures the script has finished before the
  // file is checked.
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
  // The script writes to a .tmp file and renames it, so after the exit the file is either whole or
  // absent. Absent shows up as "<missing>" in the assertion.
  return fs::exists(p) ? read_all(p) : std::string("<missing>");
}

TEST(SpawnProgram, StartsDetachedInItsOwnSessionWithOnlyTheStandardDescriptors) {
  TempDir dir;
  const fs::path out = dir / "out";
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = ::open(dir.path().c_str(), O_RDONLY);
  // open returns the lowest free descriptor, so 3 or more means it lies past the standard three.
  // Seeing only 0 1 2 in the child then proves that spawn_program closed it.
  ASSERT_GE(leaked, 3);
  // The sixth field of /proc/$$/stat is the session id. The script records its pid, that session
  // id, $1 and the names of its open descriptors.
  const std::string script =
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
      "printf '%s %s %s|' \"$$\" \"$sid\" \"$1\" > \"$2.tmp\"; "
      "ls /proc/$$/fd | tr '\\n' ' ' >> \"$2.tmp\"; mv \"$2.tmp\" \"$2\"";
  // After the script, "sh" becomes $0, "two words" becomes $1 (one argument, not split) and the
  // output path becomes $2.
  auto pid = spawn_program("/bin/sh", {"-c", script, "sh", "two words", out.string()});
  ::close(leaked);
  ASSERT_TRUE(pid.is_ok()) << pid.error().message();
  std::string got = wait_for(out, pid.value());
  const std::string p = std::to_string(pid.value());
  // A pid equal to the session id means the child leads a new session of its own.
  EXPECT_EQ(got, p + " " + p + " two words|0 1 2 ") << "pid, session, argument|descriptors";
}

// Failures of the start itself come back as error results carrying errno values, not as a child
// that exits.
TEST(SpawnProgram, StartErrorsAreReported) {
  TempDir dir;
  // The file has a shebang but no execute bit, so starting it fails with permission denied.
  write_all(dir / "not-exec", "#!/bin/sh\n");
  fs::permissions(dir / "not-exec", fs::perms::owner_read | fs::perms::owner_write);
  auto missing = spawn_program(dir / "nothing-here", {});
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto denied = spawn_program(dir / "not-exec", {});
  ASSERT_TRUE(denied.is_err());
  EXPECT_EQ(denied.error(), std::errc::permission_denied);
}

TEST(InstallJobFile, WrittenPrettyAndReadBack) {
  TempDir dir;
  InstallJob job{"/home/u/.local/share/Sorvane/updates/sorvane_0.3.120_amd64.deb",
                 "/opt/sorvane/sorvane-desktop", "0.3.119", "0.3.120",
                 std::string(64, 'a'), 4096};
  const fs::path path = dir / kInstallJobFileName;
  // The 500 bytes written first show that writing truncates the file; any leftover bytes would
  // break the exact comparison below.
  write_all(path, std::string(500, 'x'));  // truncated, not appended to
  ASSERT_TRUE(write_install_job(path, job).is_ok());
  // The expected text uses two-space indentation, keys in field order and no trailing newline.
  EXPECT_EQ(read_all(path),
            "{\n"
            "  \"package\": \"/home/u/.local/share/Sorvane/updates/sorvane_0.3.120_amd64.deb\",\n"
            "  \"relaunch_exe\": \"/opt/sorvane/sorvane-desktop\",\n"
            "  \"from\": \"0.3.119\",\n"
            "  \"to\": \"0.3.120\",\n"
            "  \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"size\": 4096\n"
            "}");
  EXPECT_EQ(read_install_job(path), job);

  // With the optional fields empty, their keys are left out entirely, as the sha256 check below
  // shows. Quotes and backslashes in a path must survive escaping.
  job.sha256.reset();
  job.size.reset();
  job.package = "/tmp/dir with \"quote\" and \\ back/pkg.deb";
  ASSERT_TRUE(write_install_job(path, job).is_ok());
  EXPECT_EQ(read_install_job(path), job);
  EXPECT_EQ(read_all(path).find("sha256"), std::string::npos);

  // The write fails on invalid UTF-8 before the file is created.
  job.package = std::string("/tmp/\xff.deb");  // not UTF-8: refused, not written half
  EXPECT_TRUE(write_install_job(dir / "other.json", job).is_err());
  EXPECT_FALSE(fs::exists(dir / "other.json"));
  EXPECT_EQ(read_install_job(dir / "absent.json"), std::nullopt);
}

TEST(InstallJobFile, ReaderTable) {
  // base holds the four required keys without braces, so each row can append keys or close the
  // object.
  const std::string base = R"("package": "/p.deb", "relaunch_exe": "/x", "from": "1", "to": "2")";
  struct Row {
    std::string text;
    bool readable;
  };
  // All four string keys are required and no key may appear twice. Unknown keys are ignored.
  // sha256 must be a 64-character string, with upper case, short strings and null all refused.
  // size must be a non-negative number, not a string. The top level must be a complete object.
  const std::vector<Row> rows = {
      {"{" + base + "}", true},
      {"{" + base + R"(, "future": [1, 2])" + "}", true},  // unknown keys ignored
      {"{" + base + R"(, "sha256": ")" + std::string(64, '0') + "\"}", true},
      {R"({"package": "/p.deb", "relaunch_exe": "/x", "from": "1"})", false},  // no "to"
      {"{" + base + R"(, "to": "3")" + "}", false},                            // a key twice
      {R"({"package": "/p.deb", "relaunch_exe": "/x", "from": "1", "to": 2})", false},
      {"{" + base + R"(, "sha256": ")" + std::string(64, 'A') + "\"}", false},  // upper case
      {"{" + base + R"(, "sha256": "abc")" + "}", false},
      {"{" + base + R"(, "sha256": null)" + "}", false},
      {"{" + base + R"(, "size": 12)" + "}", true},
      {"{" + base + R"(, "size": -1)" + "}", false},
      {"{" + base + R"(, "size": "12")" + "}", false},
      {"[1]", false},
      {"", false},
      {"{" + base, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_install_job(r.text).has_value(), r.readable) << r.text;
  }
  auto job = parse_install_job("{" + base + "}");
  ASSERT_TRUE(job);
  // Optional keys that are absent parse as nullopt.
  EXPECT_EQ(*job, (InstallJob{"/p.deb", "/x", "1", "2", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace sorvane::update
