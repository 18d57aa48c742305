// The update test switches of a development build (this build): which stand-in origins are taken
// and which refused, that the certificate authority is trusted only beside a taken origin, and
// which dpkg folders are taken (their effect on the install form is seen end to end in
// x11_apply.cpp). tests/update/release_switches.cpp holds the same switches compiled as a release
// build.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "update/dev_switches.hpp"
#include "update/manifest.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(DevSwitches, TheStandInOriginIsAnHttpsOriginOnTheLoopbackHost) {
  ASSERT_TRUE(development_switches_honoured()) << "the tests run a development build";
  struct Row {
    const char* given;
    std::optional<std::string> taken;
  };
  const std::vector<Row> rows = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"HTTPS://LocalHost:1/", "https://localhost:1"},
      {"https://[::1]:65535//", "https://[::1]:65535"},
      // Not https.
      {"http://127.0.0.1:8443", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"127.0.0.1:8443", std::nullopt},
      // Not the loopback host.
      {"https://updates.example.org", std::nullopt},
      {"https://10.0.0.1:8443", std::nullopt},
      {"https://127.0.0.1.evil.example", std::nullopt},
      {"https://localhost.evil.example:8443", std::nullopt},
      // The loopback host written as user information: the request would go elsewhere.
      {"https://127.0.0.1:1@evil.example", std::nullopt},
      {"https://127.0.0.1@evil.example", std::nullopt},
      // No origin: a path, a query, a bad or empty port, nothing after the scheme.
      {"https://127.0.0.1:8443/api", std::nullopt},
      {"https://127.0.0.1?x=1", std::nullopt},
      {"https://127.0.0.1:", std::nullopt},
      {"https://127.0.0.1:0", std::nullopt},
      {"https://127.0.0.1:65536", std::nullopt},
      {"https://127.0.0.1:84a3", std::nullopt},
      {"https://127.0.0.1:+843", std::nullopt},
      {"https://", std::nullopt},
      {" https://127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(loopback_https_origin(row.given), row.taken) << row.given;
    ScopedEnv origin("SORVANE_DEV_UPDATE_ORIGIN", std::string(row.given));
    ScopedEnv ca("SORVANE_DEV_UPDATE_CA_FILE", std::string("/tmp/stand-in-ca.pem"));
    EXPECT_EQ(development_update_origin(), row.taken) << row.given;
    // The authority is trusted only for an origin that is taken, and that origin is then a base
    // a page may name.
    EXPECT_EQ(development_update_ca_file(),
              row.taken ? std::optional<fs::path>("/tmp/stand-in-ca.pem") : std::nullopt)
        << row.given;
    EXPECT_EQ(is_allowed_update_base(row.given), row.taken.has_value()) << row.given;
  }
}

TEST(DevSwitches, UnsetOrEmptySwitchesAreNotRead) {
  {
    ScopedEnv origin("SORVANE_DEV_UPDATE_ORIGIN", std::nullopt);
    ScopedEnv ca("SORVANE_DEV_UPDATE_CA_FILE", std::string("/tmp/ca.pem"));
    ScopedEnv admin("SORVANE_DEV_DPKG_ADMIN_DIR", std::nullopt);
    EXPECT_EQ(development_update_origin(), std::nullopt);
    EXPECT_EQ(development_update_ca_file(), std::nullopt) << "no authority without its origin";
    EXPECT_EQ(development_dpkg_admin_dir(), std::nullopt);
    EXPECT_FALSE(is_allowed_update_base("https://127.0.0.1:8443"));
  }
  ScopedEnv origin("SORVANE_DEV_UPDATE_ORIGIN", std::string("https://127.0.0.1:8443"));
  ScopedEnv ca("SORVANE_DEV_UPDATE_CA_FILE", std::string(""));
  EXPECT_EQ(development_update_ca_file(), std::nullopt);
}

TEST(DevSwitches, TheDpkgFolderMustBeAbsolute) {
  for (const auto& [given, taken] : std::vector<std::pair<std::string, std::optional<fs::path>>>{
           {"/srv/fake/dpkg", fs::path("/srv/fake/dpkg")},
           {"relative/dpkg", std::nullopt},
           {"", std::nullopt}}) {
    ScopedEnv admin("SORVANE_DEV_DPKG_ADMIN_DIR", given);
    EXPECT_EQ(development_dpkg_admin_dir(), taken) << given;
  }
}

}  // namespace
}  // namespace sorvane::update
