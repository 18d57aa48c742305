// What the LAN watch takes from "/api/network" bodies (the markers searched as text, the
// primary address only as a usable IPv4 address), and the folders searched for server.js.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sidecar/bring_up.hpp"
#include "sidecar/lan_watch.hpp"

namespace sorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Each body is run through all three parsers, so a case states what is expected of the primary,
// the candidates and the fingerprint alike.
TEST(NetworkBody, Table) {
  // 128 characters is the longest fingerprint accepted; 129 is rejected in the next test.
  const std::string fp128(128, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> primary;
    Texts candidates;
    std::optional<std::string> fp;
  };
  // The primary is taken from its first occurrence only, nested or not, so an unusable first value
  // yields nothing even when a good one follows. A blank before the colon hides a marker, but
  // blanks after the fingerprint's colon are skipped. Candidates keep their order and tolerate
  // blanks around elements.
  const std::vector<Case> cases = {
      {"the usual answer",
       R"({"primary":"192.168.1.50","lan_ipv4":["192.168.1.50","10.0.0.2"],"lan_tls_fp":"AB-cd_09"})",
       "192.168.1.50", {"192.168.1.50", "10.0.0.2"}, "AB-cd_09"},
      {"loopback primary", R"({"primary":"127.0.0.1"})", std::nullopt, {}, std::nullopt},
      {"link-local primary", R"({"primary":"169.254.3.4"})", std::nullopt, {}, std::nullopt},
      {"a host name, not an address", R"({"primary":"evil.example"})", std::nullopt, {}, std::nullopt},
      {"an address with a path", R"({"primary":"1.2.3.4/x"})", std::nullopt, {}, std::nullopt},
      {"an IPv6 address", R"({"primary":"fe80::1"})", std::nullopt, {}, std::nullopt},
      {"blanks around the colon", R"({"primary" : "192.168.1.50", "lan_tls_fp" : "abc"})", std::nullopt, {},
       std::nullopt},
      {"blanks after the fingerprint's colon", R"({"lan_tls_fp": 
 "abc"})", std::nullopt, {}, "abc"},
      {"null values", R"({"primary":null,"lan_ipv4":null,"lan_tls_fp":null})", std::nullopt, {}, std::nullopt},
      {"truncated", R"({"primary":"192.168.1.50)", std::nullopt, {}, std::nullopt},
      {"unclosed array", R"({"lan_ipv4":["10.0.0.2")", std::nullopt, {}, std::nullopt},
      {"first occurrence only", R"({"primary":"10.1.1.1","x":{"primary":"10.2.2.2"}})", "10.1.1.1", {}, std::nullopt},
      {"nested before the real one", R"({"x":{"primary":"127.0.0.1"},"primary":"10.2.2.2"})", std::nullopt, {},
       std::nullopt},
      {"candidates filtered in order",
       R"({"lan_ipv4":["127.0.0.1", "",  "10.0.0.2" ,"169.254.1.1","192.168.0.9"]})", std::nullopt,
       {"10.0.0.2", "192.168.0.9"}, std::nullopt},
      {"candidates that are no IPv4 address",
       R"({"lan_ipv4":["evil.example","10.0.0.2/x","fe80::1","10.0.0.300","1.2.3","192.168.0.9"]})",
       std::nullopt, {"192.168.0.9"}, std::nullopt},
      {"empty array", R"({"lan_ipv4":[]})", std::nullopt, {}, std::nullopt},
      {"empty fingerprint", R"({"lan_tls_fp":""})", std::nullopt, {}, std::nullopt},
      {"longest fingerprint", R"({"lan_tls_fp":")" + fp128 + "\"}", std::nullopt, {}, fp128},
      {"not JSON at all", "<html>", std::nullopt, {}, std::nullopt},
  };
  // The case name labels any failure.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_network_primary(c.body), c.primary) << c.name;
    EXPECT_EQ(parse_network_lan_candidates(c.body), c.candidates) << c.name;
    EXPECT_EQ(parse_network_lan_tls_fp(c.body), c.fp) << c.name;
  }
  // A huge body: the marker deep inside is still found, and nothing is kept of the rest.
  std::string huge = std::string(60'000, ' ') + R"({"primary":"10.9.9.9"})";
  EXPECT_EQ(parse_network_primary(huge), "10.9.9.9");
}

TEST(NetworkBody, UsableAddressesAndFingerprints) {
  for (std::string_view a : {"", "  ", "::", "::1", "0.0.0.0", "localhost", " 127.0.0.1 ", "127.1", "169.254.0.1"}) {
    EXPECT_TRUE(is_loopback_or_link_local(a)) << a;
  }
  for (std::string_view a : {"192.168.1.5", "10.0.0.1", "fe80::1", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_or_link_local(a)) << a;
  }
  // Only a dotted quad counts: exactly four parts, each at most 255, with no blanks.
  EXPECT_TRUE(is_ipv4_address("192.168.1.5"));
  for (std::string_view a : {"192.168.1", "192.168.1.256", " 10.0.0.1", "host", "fe80::1", ""}) {
    EXPECT_FALSE(is_ipv4_address(a)) << a;
  }
  // Fingerprints of 1 to 128 characters are accepted; ':' is rejected while '-', '_', letters and
  // digits pass.
  EXPECT_TRUE(is_valid_tls_fp(std::string(128, 'Z')));
  EXPECT_TRUE(is_valid_tls_fp("a-b_c9"));
  EXPECT_FALSE(is_valid_tls_fp(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_tls_fp("AB:CD"));
  EXPECT_FALSE(is_valid_tls_fp(""));
}

// Each present base contributes its "resources" folder and then itself; the dev paths are used as
// given, the working folder adds only "resources", and a missing base adds nothing.
TEST(ScriptCandidates, OrderAndMissingBases) {
  std::vector<fs::path> dev = {"/src/resources", "/src/server/dist"};
  EXPECT_EQ(bring_up_candidates(fs::path("/res"), fs::path("/opt/app"), dev, fs::path("/work")),
            (std::vector<fs::path>{"/res/resources", "/res", "/opt/app/resources", "/opt/app", "/src/resources",
                                   "/src/server/dist", "/work/resources"}));
  EXPECT_EQ(bring_up_candidates(std::nullopt, fs::path("/opt/app"), {}, std::nullopt),
            (std::vector<fs::path>{"/opt/app/resources", "/opt/app"}));
}

}  // namespace
}  // namespace sorvane::sidecar
