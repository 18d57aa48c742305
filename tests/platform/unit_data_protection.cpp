// Data protection on the key-file path: round trip, refusal of foreign, cut, changed and plain
// input, the private key file, and that a key kept elsewhere is never silently replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/data_protection_linux.hpp"
#include "support/test_env.hpp"

namespace sorvane::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

LinuxDataProtectionOptions file_only(const std::filesystem::path& dir) {
  LinuxDataProtectionOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return o;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(DataProtectionKeyFile, RoundTripAndPrivateKeyFile) {
  TempDir tmp;
  auto dir = tmp / "keys";
  auto p = make_linux_data_protector(file_only(dir));
  const std::string plain = R"({"device_name":"Desk — 世界"})";
  auto blob = p->protect(plain);
  ASSERT_TRUE(blob.is_ok()) << blob.error().text;
  EXPECT_EQ(blob.value().substr(0, 4), "SVDP");
  EXPECT_EQ(blob.value().find("Desk"), std::string::npos);
  EXPECT_EQ(p->unprotect(blob.value()).value(), plain);
  EXPECT_EQ(key_home(*p), KeyHome::key_file);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "data-protection.key"), 0600u);

  // Two blobs of the same text differ (fresh nonce), and a later protector on the same folder
  // (a restart) reads both.
  auto again = p->protect(plain);
  EXPECT_NE(again.value(), blob.value());
  auto restarted = make_linux_data_protector(file_only(dir));
  EXPECT_EQ(restarted->unprotect(blob.value()).value(), plain);
  // Empty plaintext must also round-trip across the restart.
  EXPECT_EQ(restarted->unprotect(p->protect("").value()).value(), "");
}

TEST(DataProtectionKeyFile, RefusesForeignCutChangedAndPlainInput) {
  TempDir tmp;
  auto mine = make_linux_data_protector(file_only(tmp / "a"));
  auto other = make_linux_data_protector(file_only(tmp / "b"));
  std::string blob = other->protect("secret text").value();

  std::string flipped_version = mine->protect("secret text").value();
  // Byte 4 follows the SVDP magic; setting it to 2 gives a version this protector must refuse.
  flipped_version[4] = 2;
  std::string good = mine->protect("secret text").value();

  // Blob layout implied by these cases: four-byte SVDP magic, a version byte at 4, a 12-byte nonce
  // from byte 5 so the tag begins at 17, and ciphertext reaching the end; each single-bit change
  // or truncation must be refused.
  const std::pair<const char*, std::string> refused[] = {
      {"another key", blob},
      {"cut short", good.substr(0, good.size() - 3)},
      {"header only", good.substr(0, 20)},
      {"empty", ""},
      {"changed ciphertext", [&] { auto s = good; s.back() ^= 0x01; return s; }()},
      {"changed tag", [&] { auto s = good; s[5 + 12] ^= 0x80; return s; }()},
      {"changed nonce", [&] { auto s = good; s[6] ^= 0x01; return s; }()},
      {"other version", flipped_version},
      {"plain JSON", R"({"device_name":"Desk","client_instance_id":"pc-1"})"},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_TRUE(mine->unprotect(bytes).is_err()) << name;
  }
  EXPECT_EQ(mine->unprotect(good).value(), "secret text");
}

TEST(DataProtectionKeyFile, DamagedKeyFileIsNotReplaced) {
  TempDir tmp;
  auto dir = tmp / "keys";
  std::string blob = make_linux_data_protector(file_only(dir))->protect("x").value();
  // Overwriting the key with five bytes must make both directions fail and leave the file as
  // written, since writing a new key would make the earlier blob unreadable.
  testing::write_all(dir / "data-protection.key", "short");
  auto p = make_linux_data_protector(file_only(dir));
  EXPECT_TRUE(p->protect("y").is_err());
  EXPECT_TRUE(p->unprotect(blob).is_err());
  EXPECT_EQ(testing::read_all(dir / "data-protection.key"), "short");
}

// A session bus that does not exist: the Secret Service cannot be reached.
class NoSecretService : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()};
  ScopedEnv display{"DISPLAY", std::nullopt};

  LinuxDataProtectionOptions with_service() {
    LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    // Bounds how long the unreachable bus may hold up each protector.
    o.secret_service_timeout = std::chrono::milliseconds(3000);
    return o;
  }
};

TEST_F(NoSecretService, FallsBackToTheKeyFile) {
  auto p = make_linux_data_protector(with_service());
  auto blob = p->protect("abc");
  ASSERT_TRUE(blob.is_ok()) << blob.error().text;
  EXPECT_EQ(key_home(*p), KeyHome::key_file);
  EXPECT_TRUE(std::filesystem::exists(tmp / "keys" / "data-protection.key"));
  EXPECT_EQ(make_linux_data_protector(with_service())->unprotect(blob.value()).value(), "abc");
}

TEST_F(NoSecretService, KeyKeptInTheServiceIsNeverReplaced) {
  std::filesystem::create_directories(tmp / "keys");
  // The marker file says the key is in the Secret Service; with the service unreachable, protect
  // must fail saying so, and no key file may be created in its place.
  testing::write_all(tmp / "keys" / "key-in-secret-service", "note\n");
  auto p = make_linux_data_protector(with_service());
  auto blob = p->protect("abc");
  ASSERT_TRUE(blob.is_err());
  EXPECT_NE(blob.error().text.find("cannot be reached"), std::string::npos) << blob.error().text;
  EXPECT_FALSE(std::filesystem::exists(tmp / "keys" / "data-protection.key"));
  EXPECT_EQ(key_home(*p), KeyHome::none);
}

}  // namespace
}  // namespace sorvane::platform
