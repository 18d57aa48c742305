// Credentials store: file round trip under the user's protection, the fixed JSON form, and every
// way a file reads as absent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "socket/session_commands.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/io_kind.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Builds a Linux data protector whose key material lives in `dir` and which does not use the
// secret service, so each directory holds its own key and two directories give two protectors that
// cannot read each other's files.
std::unique_ptr<platform::DataProtector> protector_in(const std::filesystem::path& dir) {
  platform::LinuxDataProtectionOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return platform::make_linux_data_protector(o);
}

// `XDG_DATA_HOME` points at the temp dir, so `credentials_path` and the other paths resolve under
// `<tmp>/Sorvane`, as the paths test checks.
class CredentialsFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  std::unique_ptr<platform::DataProtector> mine = protector_in(tmp / "keys");
};

TEST_F(CredentialsFiles, RoundTripIntoAFolderThatDoesNotExistYet) {
  // Fields go in the order device_name, client_instance_id, token, pc_id, room_uuid; the non-ASCII
  // name checks that the text survives the round trip byte for byte.
  Credentials c{"Desk — 世界", "pc-1", "tok", "pc9", "room"};
  auto path = tmp / "deep" / "er" / "credentials.bin";
  ASSERT_TRUE(save_credentials(c, path, *mine).is_ok());
  EXPECT_EQ(load_credentials(path, *mine), c);
  // The saved file starts with `SVDP`, does not contain the token in readable form, and leaves no
  // `.tmp` file beside it once the save has returned.
  auto raw = testing::read_all(path);
  EXPECT_EQ(raw.substr(0, 4), "SVDP");
  EXPECT_EQ(raw.find("tok"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / "deep" / "er" / "credentials.bin.tmp"));
}

TEST_F(CredentialsFiles, UnreadableFilesReadAsAbsent) {
  Credentials c{"Desk", "pc-1", "tok", std::nullopt, std::nullopt};
  auto path = tmp / "credentials.bin";
  ASSERT_TRUE(save_credentials(c, path, *mine).is_ok());
  // The bytes of a good save are kept, so each bad case can be written over the same path and the
  // link case can point at a valid copy.
  const std::string good = testing::read_all(path);

  auto other = protector_in(tmp / "other-keys");
  // Every case must load as absent: protected under another directory's key, cut short by one
  // byte, one middle byte flipped by 0x20, plain JSON without protection, empty, protected text
  // that is not JSON, protected JSON missing `client_instance_id`, and protected JSON followed by
  // extra text.
  const std::pair<const char*, std::string> cases[] = {
      {"another key", dpapi_protect(serialize_credentials(c), *other).value()},
      {"truncated", good.substr(0, good.size() - 1)},
      {"tampered", [&] { auto s = good; s[s.size() / 2] ^= 0x20; return s; }()},
      {"unprotected JSON", serialize_credentials(c)},
      {"empty", ""},
      {"protected non-JSON", dpapi_protect("not json", *mine).value()},
      {"protected JSON without client_instance_id",
       dpapi_protect(R"({"device_name":"Desk"})", *mine).value()},
      {"protected JSON followed by garbage",
       dpapi_protect(serialize_credentials(c) + " x", *mine).value()},
  };
  for (const auto& [name, bytes] : cases) {
    testing::write_all(path, bytes);
    EXPECT_FALSE(load_credentials(path, *mine)) << name;
  }
  EXPECT_FALSE(load_credentials(tmp / "missing.bin", *mine));
  // A missing file and a directory both read as absent rather than as an error.
  EXPECT_FALSE(load_credentials(tmp.path(), *mine));  // a folder, not a file
  // A FIFO is not waited on; a link, even to a good file elsewhere, is not followed.
  TempDir elsewhere;
  testing::write_all(elsewhere / "credentials.bin", good);
  std::filesystem::remove(path);
  // `load_credentials` returns at once for a FIFO instead of blocking on it, and it reads nothing
  // through a symlink, even when the link points at a good file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(load_credentials(path, *mine));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(elsewhere / "credentials.bin", path);
  EXPECT_FALSE(load_credentials(path, *mine));
  // Saving replaces the link itself; the file it pointed at is untouched.
  ASSERT_TRUE(save_credentials(c, path, *mine).is_ok());
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_all(elsewhere / "credentials.bin"), good);
}

TEST_F(CredentialsFiles, ChannelLacksTokenLooksAtTheCloudFileOnly) {
  // Only the cloud credentials file counts: a lan token does not help, and a cloud file without a
  // token still lacks one until a token is saved there.
  EXPECT_TRUE(channel_lacks_token(*mine));
  ASSERT_TRUE(save_credentials({"Desk", "pc-1", "lan-token", {}, {}}, credentials_path(Channel::lan), *mine).is_ok());
  EXPECT_TRUE(channel_lacks_token(*mine));
  ASSERT_TRUE(save_credentials({"Desk", "pc-2", {}, {}, {}}, credentials_path(Channel::cloud), *mine).is_ok());
  EXPECT_TRUE(channel_lacks_token(*mine));
  ASSERT_TRUE(save_credentials({"Desk", "pc-2", "t", {}, {}}, credentials_path(Channel::cloud), *mine).is_ok());
  EXPECT_FALSE(channel_lacks_token(*mine));
}

TEST_F(CredentialsFiles, PathsLieBesideEachOther) {
  auto dir = tmp / "Sorvane";
  EXPECT_EQ(credentials_path(Channel::lan), dir / "credentials.bin");
  EXPECT_EQ(credentials_path(Channel::cloud), dir / "credentials-cloud.bin");
  EXPECT_EQ(cloud_key_path(), dir / "cloud.bin");
  EXPECT_EQ(typed_ledger_path(), dir / "typed-ledger.json");
  // The cloud ledger path is returned as a list, here holding one entry beside the other files.
  EXPECT_EQ(cloud_typed_ledger_path(), std::vector<std::filesystem::path>{dir / "typed-ledger-cloud.json"});
}

TEST(CredentialsJson, FixedKeyOrderAndAbsentFieldsLeftOut) {
  // Keys are written in a fixed order and absent optional fields are left out rather than written
  // as null.
  EXPECT_EQ(serialize_credentials({"Desk", "pc-1", {}, {}, {}}),
            R"({"device_name":"Desk","client_instance_id":"pc-1"})");
  EXPECT_EQ(serialize_credentials({"D", "pc-1", "t", "p", "r"}),
            R"({"device_name":"D","client_instance_id":"pc-1","token":"t","pc_id":"p","room_uuid":"r"})");
}

TEST(CredentialsJson, Reader) {
  // The reader accepts surrounding spaces, any key order, null for an optional field and unknown
  // keys such as `extra`; a null `token` reads as absent.
  auto with_null = deserialize_credentials(R"( {"room_uuid":"r","token":null,"device_name":"D","client_instance_id":"c","extra":{"token":1}} )");
  ASSERT_TRUE(with_null.is_ok()) << with_null.error();
  EXPECT_EQ(with_null.value(), (Credentials{"D", "c", std::nullopt, std::nullopt, "r"}));
  // The extra key is lost at the next save.
  EXPECT_EQ(serialize_credentials(with_null.value()),
            R"({"device_name":"D","client_instance_id":"c","room_uuid":"r"})");

  // Each malformed input yields one fixed error text: a missing required field, a repeated key, an
  // array instead of an object, and a number where a string is expected.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"device_name":"D"})", "missing field `client_instance_id`"},
      {R"({"client_instance_id":"c"})", "missing field `device_name`"},
      {R"({"device_name":"D","client_instance_id":"c","token":"a","token":"b"})",
       "duplicate field `token`"},
      {R"(["D","c"])", "invalid type: sequence, expected struct Credentials"},
      {R"({"device_name":5,"client_instance_id":"c"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [json, text] : errors) {
    auto r = deserialize_credentials(json);
    ASSERT_TRUE(r.is_err()) << json;
    EXPECT_EQ(r.error(), text) << json;
  }
  // A second JSON value after the object is rejected, not ignored.
  EXPECT_TRUE(deserialize_credentials(R"({"device_name":"D","client_instance_id":"c"} {})").is_err());
}

TEST(CredentialsNew, FreshInstanceIdEachTime) {
  auto a = new_credentials("Desk").value();
  auto b = new_credentials("Desk").value();
  EXPECT_EQ(a.device_name, "Desk");
  EXPECT_FALSE(a.token || a.pc_id || a.room_uuid);
  // The id is `pc-` followed by 36 characters of UUID text, 39 in total, with version nibble 4 and
  // a variant digit of 8, 9, a or b.
  EXPECT_EQ(a.client_instance_id.size(), 39u);
  EXPECT_TRUE(std::regex_match(a.client_instance_id,
                               std::regex("pc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.client_instance_id;
  EXPECT_NE(a.client_instance_id, b.client_instance_id);
}

// The id is drawn from the random source, interrupted calls and all; when the source fails,
// there is no record at all, never one whose id was not drawn.
TEST(CredentialsNew, TheIdComesFromTheRandomSourceOrThereIsNoRecord) {
  int calls = 0;
  // Fake random source: the first call fails with EINTR and the next fills the buffer with 0xab,
  // so the result proves the interrupted call was retried and its bytes were used.
  auto interrupted_then_bytes = [&](void* buf, std::size_t len, unsigned) -> ssize_t {
    if (calls++ == 0) {
      errno = EINTR;
      return -1;
    }
    std::memset(buf, 0xab, len);
    return static_cast<ssize_t>(len);
  };
  auto made = new_credentials("Desk", interrupted_then_bytes);
  ASSERT_TRUE(made.is_ok()) << made.error();
  // With every byte 0xab, the version byte becomes 0x4b ("4bab") and the variant byte stays 0xab,
  // whose top bits already read 10, so only those bits differ from the raw bytes.
  EXPECT_EQ(made.value().client_instance_id, "pc-abababab-abab-4bab-abab-abababababab");

  auto no_syscall = [](void*, std::size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
  // When the source fails with ENOSYS no record is made at all; the error is `getrandom: `
  // followed by the OS text for that code.
  auto refused = new_credentials("Desk", no_syscall);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), "getrandom: " + util::os_error_text(ENOSYS));
}

// A rename that writes the files while a connect is settling their names is never overwritten
// by the connect's older copy: the connect waits for the files' save locks and reads the name.
TEST_F(CredentialsFiles, ConnectWaitsForARenameInProgressAndKeepsItsName) {
  auto lan = tmp / "lan.bin";
  auto cloud = tmp / "cloud.bin";
  ASSERT_TRUE(write_device_name(lan, "Old", *mine));
  ASSERT_TRUE(write_device_name(cloud, "Old", *mine));
  std::future<std::string> settled;
  {
    // Both save locks are held while the convergence runs on another thread; it must still be
    // waiting after 200 ms, and the "New" names written under the locks are what it reads once the
    // block ends and releases them.
    CredentialsFileLock lan_lock(lan);
    CredentialsFileLock cloud_lock(cloud);
    settled = std::async(std::launch::async,
                         [&] { return converge_credentials_names(lan, cloud, "Default", *mine); });
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(write_device_name(lan, "New", *mine));
    ASSERT_TRUE(write_device_name(cloud, "New", *mine));
  }
  EXPECT_EQ(settled.get(), "New");
  EXPECT_EQ(load_credentials(lan, *mine)->device_name, "New");
  EXPECT_EQ(load_credentials(cloud, *mine)->device_name, "New");
  // Neither file: the configured name, nothing written.
  EXPECT_EQ(converge_credentials_names(tmp / "a.bin", tmp / "b.bin", "Default", *mine), "Default");
  EXPECT_FALSE(std::filesystem::exists(tmp / "a.bin"));
}

// The connect settles one PC name across both files: a conflict between two usable names is
// logged, the lan name wins, and only a file whose name differs byte for byte is rewritten.
TEST_F(CredentialsFiles, ConvergenceRewritesOnlyTheFilesWhoseNameDiffers) {
  struct Case {
    const char* what;
    std::optional<std::string> lan, cloud;
    std::string converged;
    // `lines` holds every log line containing `[rename]`, compared in order; an empty list means
    // nothing was rewritten.
    std::vector<std::string> lines;  // the "rename" lines, in order
  };
  auto lan = tmp / "lan.bin";
  auto cloud = tmp / "cloud.bin";
  // Paths appear in the log as lossy UTF-8 text, so the expected lines are built the same way.
  std::string lan_text = util::utf8_lossy(lan.string());
  std::string cloud_text = util::utf8_lossy(cloud.string());
  // Names are trimmed before use, `Sorvane PC` and all-blank names are unusable, and a conflict
  // line appears only when both names are usable and differ; e.g. " Desk " against "Laptop"
  // converges to "Desk" and rewrites both files, the lan one because " Desk " differs from "Desk"
  // byte for byte.
  const std::vector<Case> cases = {
      {"two usable names", std::string(" Desk "), std::string("Laptop"), "Desk",
       {R"([rename] machine name conflict: lan=Some(" Desk ") cloud=Some("Laptop") → Desk)",
        "[rename] converged  Desk  → Desk in " + lan_text + " (written)",
        "[rename] converged Laptop → Desk in " + cloud_text + " (written)"}},
      {"placeholder on lan", std::string("Sorvane PC"), std::string(" Laptop"), "Laptop",
       {"[rename] converged Sorvane PC → Laptop in " + lan_text + " (written)",
        "[rename] converged  Laptop → Laptop in " + cloud_text + " (written)"}},
      {"names already equal", std::string("Desk"), std::string("Desk"), "Desk", {}},
      {"only the cloud file", std::nullopt, std::string("Laptop"), "Laptop", {}},
      {"nothing usable", std::string("  "), std::string("Sorvane PC"), "Default",
       {"[rename] converged    → Default in " + lan_text + " (written)",
        "[rename] converged Sorvane PC → Default in " + cloud_text + " (written)"}},
  };
  for (const Case& c : cases) {
    // Each case starts with neither file, so only the files the case names exist.
    std::filesystem::remove(lan);
    std::filesystem::remove(cloud);
    if (c.lan) {
      ASSERT_TRUE(save_credentials({*c.lan, "pc-l", "tl", {}, {}}, lan, *mine).is_ok());
    }
    if (c.cloud) {
      ASSERT_TRUE(save_credentials({*c.cloud, "pc-c", "tc", {}, {}}, cloud, *mine).is_ok());
    }
    testing::ForensicCapture log;
    EXPECT_EQ(converge_credentials_names(lan, cloud, "Default", *mine), c.converged) << c.what;
    EXPECT_EQ(log.matching("[rename]"), c.lines) << c.what;
    // Every file that exists holds the converged name and keeps the rest of its record.
    if (c.lan) {
      EXPECT_EQ(load_credentials(lan, *mine), (Credentials{c.converged, "pc-l", "tl", {}, {}})) << c.what;
    }
    if (c.cloud) {
      EXPECT_EQ(load_credentials(cloud, *mine), (Credentials{c.converged, "pc-c", "tc", {}, {}})) << c.what;
    }
    // Convergence never creates a missing lan file, as the cloud-only case shows.
    EXPECT_EQ(std::filesystem::exists(lan), c.lan.has_value()) << c.what;
  }
}

// The emit hook forwards every event to the pages and re-emits the cloud state once for each
// change of the cloud frames' "registered" value; a new session's hook starts from "not seen".
TEST(EmitHook, CloudRegistrationChangesReEmitTheCloudStateOnce) {
  std::atomic<int> re_emits{0};
  std::vector<std::string> to_pages;
  auto count = [&] { ++re_emits; };
  EmitHook pages = [&](const std::string& event, const util::Json&) { to_pages.push_back(event); };
  // Waits up to five seconds for the expected count, then another 100 ms so that any extra re-emit
  // shows up as a wrong count; the counter is atomic because it is read here while being waited
  // on.
  auto settle = [&](int expected) {
    EXPECT_TRUE(testing::wait_until([&] { return re_emits.load() >= expected; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return re_emits.load();
  };
  // A connection frame whose `registered` key is left out when null is passed.
  auto frame = [](const char* channel, util::Json registered) {
    util::Json f = {{"channel", channel}, {"connected", true}};
    if (!registered.is_null()) f["registered"] = registered;
    return f;
  };
  EmitHook hook = on_emitted_event(pages, count);
  hook("sorvane://connection", frame("lan", true));
  hook("sorvane://stt-final", {{"channel", "cloud"}, {"registered", true}});
  EXPECT_EQ(settle(0), 0);
  // Starting from "not seen", a cloud frame without a boolean reads as not registered, and that
  // first value is a change, so it re-emits once.
  hook("sorvane://connection", frame("cloud", nullptr));  // no boolean: not registered
  EXPECT_EQ(settle(1), 1);
  hook("sorvane://connection", frame("cloud", "true"));  // a text is not a boolean either
  EXPECT_EQ(settle(1), 1);
  // The first `true` is a change and re-emits; the repeat is not and adds nothing.
  hook("sorvane://connection", frame("cloud", true));
  hook("sorvane://connection", frame("cloud", true));
  EXPECT_EQ(settle(2), 2);
  EmitHook next_session = on_emitted_event(pages, count);
  // A new hook starts from "not seen" again, so the same `true` re-emits once more; all seven
  // events, triggering or not, were forwarded to the pages.
  next_session("sorvane://connection", frame("cloud", true));
  EXPECT_EQ(settle(3), 3);
  EXPECT_EQ(to_pages.size(), 7u);
}

}  // namespace
}  // namespace sorvane::socket
