// Connection configuration from the environment, the smoke allowlist and the endpoint shown for
// each channel.
#include <gtest/gtest.h>

#include "socket/connect_config.hpp"
#include "socket/machine_identity.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using testing::ScopedEnv;

// With the variables unset and XDG_DATA_HOME pointing at a temp dir, the credentials file lands
// under that dir's Sorvane folder, every optional hook is absent and the channel defaults to lan.
TEST(ConnectConfig, DefaultsWithoutEnvironment) {
  testing::TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  ScopedEnv url("SORVANE_SERVER_URL", std::nullopt);
  ScopedEnv name("SORVANE_PC_NAME", std::nullopt);
  ScopedEnv allow("SORVANE_SMOKE_ALLOWLIST", std::nullopt);
  auto c = connect_config_from_env();
  EXPECT_EQ(c.server_url, "http://127.0.0.1:41879");
  EXPECT_EQ(c.pc_name, default_pc_name());
  EXPECT_EQ(c.credentials_file, tmp / "Sorvane" / "credentials.bin");
  EXPECT_FALSE(c.smoke_allowlist);
  EXPECT_FALSE(c.jwt || c.dedup_table || c.admission || c.refusal_hook || c.emit_hook || c.death_hook);
  EXPECT_EQ(c.channel, Channel::lan);
}

TEST(ConnectConfig, EmptyValuesAreKeptAndInvalidOnesCountAsUnset) {
  {
    // An empty value is kept as given rather than replaced by the default.
    ScopedEnv url("SORVANE_SERVER_URL", "");
    ScopedEnv name("SORVANE_PC_NAME", "");
    auto c = connect_config_from_env();
    EXPECT_EQ(c.server_url, "");
    EXPECT_EQ(c.pc_name, "");
  }
  // A URL that is not valid UTF-8 falls back to the default, while spaces around the PC name are
  // kept.
  ScopedEnv url("SORVANE_SERVER_URL", "http://\xff");
  ScopedEnv name("SORVANE_PC_NAME", " Desk ");
  auto c = connect_config_from_env();
  EXPECT_EQ(c.server_url, "http://127.0.0.1:41879");
  EXPECT_EQ(c.pc_name, " Desk ");
}

TEST(ConnectConfig, SmokeAllowlist) {
  using L = SmokeAllowlist;
  // Unset gives no list, but an empty or separator-only value gives an empty list; items are
  // trimmed of ASCII and ideographic spaces, empty items are dropped and case is kept.
  const std::pair<std::optional<std::string>, L> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::vector<std::string>{}},
      {" , ,, ", std::vector<std::string>{}},
      {" gedit , XTerm,,\u3000kate\u3000", std::vector<std::string>{"gedit", "XTerm", "kate"}},
      {"\xff", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv allow("SORVANE_SMOKE_ALLOWLIST", value);
    EXPECT_EQ(smoke_allowlist_from_env(), want) << value.value_or("<unset>");
    // The config's field must agree with the standalone parser for every case.
    EXPECT_EQ(connect_config_from_env().smoke_allowlist, want);
  }
}

TEST(ConnectConfig, ChannelEndpoint) {
  {
    ScopedEnv url("SORVANE_SERVER_URL", "http://127.0.0.1:5000");
    // For lan, an explicit address wins over the environment URL; cloud always shows the relay
    // URL, whatever address is passed.
    EXPECT_EQ(channel_endpoint(Channel::lan, "https://relay", std::nullopt),
              (ChannelEndpoint{Channel::lan, "http://127.0.0.1:5000"}));
    EXPECT_EQ(channel_endpoint(Channel::lan, "https://relay", std::string("http://10.0.0.2:41879")),
              (ChannelEndpoint{Channel::lan, "http://10.0.0.2:41879"}));
    EXPECT_EQ(channel_endpoint(Channel::cloud, "https://relay", std::string("http://10.0.0.2:41879")),
              (ChannelEndpoint{Channel::cloud, "https://relay"}));
  }
  ScopedEnv url("SORVANE_SERVER_URL", std::nullopt);
  // With the URL unset, lan falls back to the default even when the relay string is empty.
  EXPECT_EQ(channel_endpoint(Channel::lan, "", std::nullopt).endpoint, "http://127.0.0.1:41879");
}

}  // namespace
}  // namespace sorvane::socket
