// Data protection with its key in a real Secret Service: a private D-Bus session with an
// unlocked gnome-keyring in a scratch home. The test re-runs itself inside dbus-run-session;
// the inner run does the checks.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/data_protection_linux.hpp"
#include "support/test_env.hpp"

namespace sorvane::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInner = "SORVANE_TEST_IN_PRIVATE_KEYRING";

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::error_code ec;
    if (fs::exists(fs::path(all.substr(start, end - start)) / program, ec)) return true;
    start = end + 1;
  }
  return false;
}

// Runs this very test again inside a private session bus with an unlocked keyring; true when the
// inner run passed. Skips the test when dbus-run-session is not installed.
void run_inside_private_keyring(const testing::TempDir& scratch) {
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "run");
  fs::permissions(scratch / "run", fs::perms::owner_all);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto home = scratch / "home";
  std::string command =
      "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY"
      " HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (scratch / "run").string() +
      "' XDG_DATA_HOME='" + (home / ".local/share").string() + "' XDG_CONFIG_HOME='" +
      (home / ".config").string() + "' " + kInner + "='" + scratch.path().string() +
      "' dbus-run-session -- sh -c 'eval \"$(printf pw | gnome-keyring-daemon --unlock "
      "--components=secrets)\" >/dev/null; exec \"$0\" \"$1\"' '" + self + "' '" + filter +
      "' >'" + (scratch / "inner.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  bool passed = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "inner run failed:\n" << testing::read_all(scratch / "inner.log");
}

void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  EXPECT_EQ(locked, 1) << (error ? error->message : "");
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(SecretServiceKey, KeyLivesInTheKeyringAndALockedKeyringIsNeverReplaced) {
  const char* inner = std::getenv(kInner);
  if (inner == nullptr) {
    if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    testing::TempDir scratch;
    run_inside_private_keyring(scratch);
    return;
  }
  fs::path keys = fs::path(inner) / "keys";
  LinuxDataProtectionOptions options;
  options.key_dir = keys;
  options.secret_service_timeout = std::chrono::milliseconds(5000);

  auto first = make_linux_data_protector(options);
  auto blob = first->protect("token 世界");
  ASSERT_TRUE(blob.is_ok()) << blob.error().text;
  EXPECT_EQ(key_home(*first), KeyHome::secret_service);
  EXPECT_TRUE(fs::exists(keys / "key-in-secret-service"));
  EXPECT_FALSE(fs::exists(keys / "data-protection.key"));

  // A restart finds the same key in the keyring.
  auto second = make_linux_data_protector(options);
  auto plain = second->unprotect(blob.value());
  ASSERT_TRUE(plain.is_ok()) << plain.error().text;
  EXPECT_EQ(plain.value(), "token 世界");
  EXPECT_EQ(key_home(*second), KeyHome::secret_service);

  // Locked: the key is unreachable, so nothing is protected and no key file appears.
  lock_default_collection();
  auto third = make_linux_data_protector(options);
  EXPECT_TRUE(third->unprotect(blob.value()).is_err());
  EXPECT_TRUE(third->protect("x").is_err());
  EXPECT_FALSE(fs::exists(keys / "data-protection.key"));
}

}  // namespace
}  // namespace sorvane::platform
