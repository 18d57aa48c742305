// The update test switches compiled as a release build compiles them (without the development
// definition, see CMakeLists.txt): whatever the environment names, none is honoured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "update/dev_switches.hpp"

namespace sorvane::update {
namespace {

TEST(ReleaseSwitches, NoTestSwitchIsHonoured) {
  EXPECT_FALSE(development_switches_honoured());
  // A binary of its own: the variables are set for its whole life.
  ::setenv("SORVANE_DEV_UPDATE_ORIGIN", "https://127.0.0.1:8443", 1);
  ::setenv("SORVANE_DEV_UPDATE_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("SORVANE_DEV_DPKG_ADMIN_DIR", "/tmp/dpkg", 1);
  for (const char* name : {"SORVANE_DEV_PKEXEC", "SORVANE_DEV_ROOT_STEP", "SORVANE_DEV_APT_GET"}) {
    ::setenv(name, "/tmp/stand-in", 1);
  }
  EXPECT_EQ(development_pkexec(), std::nullopt);
  EXPECT_EQ(development_root_step(), std::nullopt);
  EXPECT_EQ(development_apt_get(), std::nullopt);
  EXPECT_EQ(development_update_origin(), std::nullopt);
  EXPECT_EQ(development_update_ca_file(), std::nullopt);
  EXPECT_EQ(development_dpkg_admin_dir(), std::nullopt);
  // The origin's syntax itself is not a switch: it answers alike in both builds.
  EXPECT_EQ(loopback_https_origin("https://127.0.0.1:8443/"), std::optional<std::string>("https://127.0.0.1:8443"));
}

}  // namespace
}  // namespace sorvane::update
