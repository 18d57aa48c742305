// The Cloud Key store: cloud.bin's exact bytes and its round trip through the real protection,
// every file that loads as the empty config (silently), and one table for the key's shape, its
// claims and the readiness of the stored config.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "cloud/b64url.hpp"
#include "cloud/cloud_store.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/credentials.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::cloud {
namespace {

namespace fs = std::filesystem;
using testing::ForensicCapture;
using testing::TempDir;

// Protector whose key lives in `dir`, without the secret service. A protector with a different dir
// cannot read its blobs, as the unreadable-file table shows.
std::unique_ptr<platform::DataProtector> protector_in(const fs::path& dir) {
  platform::LinuxDataProtectionOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return platform::make_linux_data_protector(o);
}

using testing::b64url;

// Fixed first and third parts around the base64url of the given payload.
std::string jwt_with(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload) + ".c2ln"; }

class CloudFile : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<platform::DataProtector> mine = protector_in(tmp / "keys");
  // The Sorvane folder does not exist beforehand; the round-trip test shows that save creates it.
  fs::path path = tmp / "Sorvane" / "cloud.bin";

  // Protects arbitrary JSON without serialize_cloud_config, so the reader can be tested on records
  // the writer never makes.
  void put_plain(const std::string& json) {
    fs::create_directories(path.parent_path());
    testing::write_all(path, socket::dpapi_protect(json, *mine).value());
  }
};

TEST_F(CloudFile, SavedBytesAreTheCompactRecordInItsFixedOrder) {
  // The endpoint is always written; jwt and auth_error appear only when set, always in this order,
  // with no spaces.
  EXPECT_EQ(serialize_cloud_config({}), R"({"endpoint":""})");
  EXPECT_EQ(serialize_cloud_config({"https://x", "a.b.c", "K"}),
            R"({"endpoint":"https://x","jwt":"a.b.c","auth_error":"K"})");
  EXPECT_EQ(serialize_cloud_config({"e", std::nullopt, "K"}), R"({"endpoint":"e","auth_error":"K"})");
  EXPECT_EQ(serialize_cloud_config({"e\"\n", "k\x01", std::nullopt}),
            "{\"endpoint\":\"e\\\"\\n\",\"jwt\":\"k\\u0001\"}");
}

TEST_F(CloudFile, RoundTripThroughTheProtectionAndTheTemporaryFile) {
  const CloudConfig configs[] = {
      {"https://x", "a.b.c", "K"},
      {"", std::nullopt, std::nullopt},
      {"https://relay.example/ü", std::string("ä\t\x7f") + std::string(1 << 20, 'k'), std::nullopt},
  };
  for (const auto& c : configs) {
    ASSERT_TRUE(save_cloud_config(c, path, *mine).is_ok());
    EXPECT_EQ(load_cloud_config(path, *mine), c);
    std::string raw = testing::read_all(path);
    // Every saved file begins with the SVDP marker.
    EXPECT_EQ(raw.substr(0, 4), "SVDP");
    if (c.jwt) {
      // The key's first 32 bytes, or the whole key if shorter, must not appear in the protected
      // bytes.
      EXPECT_EQ(raw.find(c.jwt->substr(0, 32)), std::string::npos);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary file used during saving is gone after a successful save.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // Through the state, which saves with its own protector.
  auto state = new_cloud_state(path, mine.get());
  // The state loads the last file written, the large third config.
  EXPECT_EQ(state->snapshot(), configs[2]);
}

TEST_F(CloudFile, EveryUnreadableFileLoadsAsTheEmptyConfigWithoutALogLine) {
  CloudConfig good{"https://x", "a.b.c", std::nullopt};
  ASSERT_TRUE(save_cloud_config(good, path, *mine).is_ok());
  const std::string blob = testing::read_all(path);
  auto other = protector_in(tmp / "other-keys");
  // Each entry is an unreadable case: a foreign protector, truncation, no protection, duplicate or
  // mistyped known keys, a non-object, non-JSON, or trailing text after the record.
  const std::pair<const char*, std::string> cases[] = {
      {"another key's blob", socket::dpapi_protect(serialize_cloud_config(good), *other).value()},
      {"truncated blob", blob.substr(0, blob.size() - 3)},
      {"empty file", ""},
      {"unprotected JSON", serialize_cloud_config(good)},
      {"repeated key", socket::dpapi_protect(R"({"endpoint":"e","jwt":"a","jwt":"b"})", *mine).value()},
      {"null endpoint", socket::dpapi_protect(R"({"endpoint":null,"jwt":"a.b.c"})", *mine).value()},
      {"number for the key", socket::dpapi_protect(R"({"endpoint":"e","jwt":5})", *mine).value()},
      {"array", socket::dpapi_protect(R"(["e"])", *mine).value()},
      {"not JSON", socket::dpapi_protect("endpoint=e", *mine).value()},
      {"trailing text", socket::dpapi_protect(serialize_cloud_config(good) + "x", *mine).value()},
  };
  ForensicCapture log;
  for (const auto& [what, bytes] : cases) {
    testing::write_all(path, bytes);
    EXPECT_EQ(load_cloud_config(path, *mine), CloudConfig{}) << what;
  }
  fs::remove(path);
  EXPECT_EQ(load_cloud_config(path, *mine), CloudConfig{}) << "missing";
  fs::create_directory(path);
  EXPECT_EQ(load_cloud_config(path, *mine), CloudConfig{}) << "a directory";
  fs::remove(path);
  {
    // Seeking to 100 MiB minus one and writing one byte makes a file of exactly 100 MiB.
    std::ofstream big(path, std::ios::binary);
    big.seekp((100 << 20) - 1);
    big.put('\0');
  }
  EXPECT_EQ(load_cloud_config(path, *mine), CloudConfig{}) << "100 MB";
  // The streamed message is evaluated only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(CloudFile, ReadingRulesForTheThreeKeys) {
  // A missing endpoint reads as "", and a null jwt as absent. Key order does not matter, and
  // unknown keys are ignored even when they repeat or hold repeated inner keys.
  const std::pair<const char*, CloudConfig> cases[] = {
      {R"({"jwt":"a.b.c"})", {"", "a.b.c", std::nullopt}},
      {R"({"auth_error":"K","jwt":null,"endpoint":"e"})", {"e", std::nullopt, "K"}},
      {R"( {"endpoint":"e","other":[1,{"x":1,"x":2}],"other":3} )", {"e", std::nullopt, std::nullopt}},
  };
  for (const auto& [json, want] : cases) {
    put_plain(json);
    EXPECT_EQ(load_cloud_config(path, *mine), want) << json;
  }
  put_plain(R"({"jwt":"a.b.c"})");
  // A key without an endpoint reads as NoEndpoint, whatever the time.
  EXPECT_EQ(cloud_readiness(load_cloud_config(path, *mine), 0).kind, ReadinessKind::NoEndpoint);
}

TEST_F(CloudFile, ASymlinkIsReadThroughAndReplacedOnSave) {
  fs::path target = tmp / "elsewhere.bin";
  ASSERT_TRUE(save_cloud_config({"https://x", "a.b.c", std::nullopt}, target, *mine).is_ok());
  fs::create_directories(path.parent_path());
  fs::create_symlink(target, path);
  EXPECT_EQ(load_cloud_config(path, *mine).endpoint, "https://x");
  // The save replaces the link with a regular file and leaves the target holding its old record.
  ASSERT_TRUE(save_cloud_config({"https://y", std::nullopt, std::nullopt}, path, *mine).is_ok());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(load_cloud_config(target, *mine).endpoint, "https://x");
}

TEST_F(CloudFile, ASaveIntoAnImpossibleFolderAnswersItsError) {
  testing::write_all(tmp / "file", "x");
  auto saved = save_cloud_config({}, tmp / "file" / "cloud.bin", *mine);
  ASSERT_TRUE(saved.is_err());
  // The error message names the blocking path.
  EXPECT_NE(saved.error().find("file"), std::string::npos) << saved.error();
}

TEST(JwtShape, Table) {
  // A key is shaped only when it has exactly three non-empty parts drawn from letters, digits,
  // '-', '_' and '='. '+', '/', whitespace and non-ASCII characters all fail.
  const std::pair<const char*, bool> cases[] = {
      {"a.b.c", true},        {"a=.=b.c==", true},     {"A-_.09.z", true},
      {".b.c", false},        {"a..c", false},         {"a.b.", false},
      {"a.b.c.d", false},     {"a.b", false},          {"a+.b.c", false},
      {"a.b/.c", false},      {"a.b.c ", false},       {"a.b.c\n", false},
      {"ä.b.c", false},       {"", false},
  };
  for (const auto& [key, shaped] : cases) EXPECT_EQ(is_jwt_shaped(key), shaped) << key;
}

TEST(JwtClaimsAndReadiness, Table) {
  const std::int64_t now = 1'700'000'000;
  using R = ReadinessKind;
  struct Case {
    const char* what;
    std::string key;
    std::optional<JwtClaims> claims;
    R readiness;
  };
  auto exp_at = [&](std::int64_t e) {
    return jwt_with(R"({"sub":"u1","plan":"pro","exp":)" + std::to_string(e) + "}");
  };
  // Every well-formed payload uses sub "u1" and plan "pro", so only exp varies.
  auto claims = [](std::optional<std::int64_t> exp) { return JwtClaims{"u1", "pro", exp}; };
  const Case cases[] = {
      {"exp at now-300", exp_at(now - 300), claims(now - 300), R::Ready},
      {"exp at now-301", exp_at(now - 301), claims(now - 301), R::KeyExpired},
      {"negative exp", exp_at(-5), claims(-5), R::KeyExpired},
      {"future exp", exp_at(now + 3600), claims(now + 3600), R::Ready},
      {"largest exp", exp_at(std::numeric_limits<std::int64_t>::max()),
       claims(std::numeric_limits<std::int64_t>::max()), R::Ready},
      {"smallest exp", exp_at(std::numeric_limits<std::int64_t>::min()),
       claims(std::numeric_limits<std::int64_t>::min()), R::KeyExpired},
      {"fractional exp", jwt_with(R"({"exp":1.5})"), JwtClaims{}, R::Ready},
      {"exponent exp", jwt_with(R"({"exp":1e3})"), JwtClaims{}, R::Ready},
      {"2^63 exp", jwt_with(R"({"exp":9223372036854775808})"), JwtClaims{}, R::Ready},
      {"string exp", jwt_with(R"({"exp":"123"})"), JwtClaims{}, R::Ready},
      {"array exp, number sub, null plan", jwt_with(R"({"exp":[1],"sub":5,"plan":null})"), JwtClaims{}, R::Ready},
      {"null exp", jwt_with(R"({"exp":null,"sub":"u1"})"), JwtClaims{"u1", {}, {}}, R::Ready},
      {"boolean exp", jwt_with(R"({"exp":true})"), JwtClaims{}, R::Ready},
      {"object exp", jwt_with(R"({"exp":{"v":1}})"), JwtClaims{}, R::Ready},
      {"negative zero exp", jwt_with(R"({"exp":-0})"), JwtClaims{{}, {}, 0}, R::KeyExpired},
      {"array payload", jwt_with(R"([{"exp":1}])"), JwtClaims{}, R::Ready},
      {"payload not JSON", jwt_with("exp=1"), std::nullopt, R::Ready},
      {"payload not base64url", "a.b+c.d", std::nullopt, R::Ready},
      {"two parts", "a.b", std::nullopt, R::Ready},
      {"empty parts decode", "..", std::nullopt, R::Ready},
      {"deeply nested payload", jwt_with(std::string(100000, '[') + std::string(100000, ']')),
       JwtClaims{}, R::Ready},
      {"padding anywhere, leftover bits dropped",
       "h." + b64url(R"({"exp":1})").insert(2, "==") + "A.s", JwtClaims{{}, {}, 1}, R::KeyExpired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_jwt_claims(c.key), c.claims) << c.what;
    CloudConfig config{"https://relay.example", c.key, std::nullopt};
    EXPECT_EQ(cloud_readiness(config, now).kind, c.readiness) << c.what;
  }

  // The stored config: a refusal code decides first, then the endpoint, then the key.
  const std::string fresh = exp_at(now);
  // After the refusal code and the endpoint comes the key. An endpoint counts as blank after
  // trimming, even with an ideographic space. A missing key answers NoKey before the
  // insecure-endpoint check.
  const std::pair<CloudConfig, Readiness> configs[] = {
      {{"", std::nullopt, "KEY_MALFORMED"}, {R::Rejected, "KEY_MALFORMED"}},
      {{"https://x", fresh, "auth:expired"}, {R::Rejected, "auth:expired"}},
      {{" \t\u3000", fresh, std::nullopt}, {R::NoEndpoint, ""}},
      {{"https://x", std::nullopt, std::nullopt}, {R::NoKey, ""}},
      {{"", std::nullopt, std::nullopt}, {R::NoEndpoint, ""}},
      {{"http://127.0.0.1:4000", fresh, std::nullopt}, {R::Ready, ""}},
      {{" http://relay.example ", fresh, std::nullopt}, {R::Rejected, std::string(kInsecureEndpointCode)}},
      {{"ws://10.0.0.2", fresh, std::nullopt}, {R::Rejected, std::string(kInsecureEndpointCode)}},
      {{"relay.example", fresh, std::nullopt}, {R::Rejected, std::string(kInsecureEndpointCode)}},
      {{"http://relay.example", std::nullopt, std::nullopt}, {R::NoKey, ""}},
  };
  for (const auto& [config, want] : configs) {
    EXPECT_EQ(cloud_readiness(config, now), want) << config.endpoint;
  }
  EXPECT_EQ(readiness_text(R::KeyExpired), "key_expired");
  EXPECT_EQ(readiness_text(R::NoEndpoint), "no_endpoint");
}

TEST(KeyHead, CountsCharactersNotBytes) {
  // The head is the first six characters.
  EXPECT_EQ(key_head("eyJhbGciOi"), "eyJhbG");
  // Characters are counted as UTF-8 code points, so six two-byte letters give twelve bytes.
  EXPECT_EQ(key_head("äöüßéèx"), "äöüßéè");
  // Shorter keys come back whole, and an empty key gives an empty head.
  EXPECT_EQ(key_head("abc"), "abc");
  EXPECT_EQ(key_head(""), "");
}

}  // namespace
}  // namespace sorvane::cloud
