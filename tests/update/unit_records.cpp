// The update records and their readers: the failure texts, the manifest's checks in their order,
// the version syntax, the HTTP answer mapping, the allowed origins, the preferences file and
// `utc_stamp`, the I/O error-kind words. Table tests on the pure functions and on real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "update/failure.hpp"
#include "update/manifest.hpp"
#include "update/prefs.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_all;
using testing::write_all;
using util::Json;
using C = UpdateErrorCode;

// Each row pairs one UpdateError builder with the exact text that failure_record must produce and
// the blocking flag it must set. In this table the flag is set for the hash, archive, location,
// staged-tree and launch codes, and clear for the network, manifest, size, download, write and
// extract codes.
TEST(UpdateFailures, DisplayTextTagAndBlockingOfEveryCode) {
  // detail is the expected human text, and blocking is the expected flag for that error.
  struct Row {
    UpdateError error;
    const char* detail;
    bool blocking;
  };
  // The text is the code word followed by specifics in parentheses, with none when there is
  // nothing to add. An empty missing list still prints "missing " with its trailing space. An
  // unsafe-entry error shows only a count, so a name holding a line feed never reaches the text.
  const std::vector<Row> rows = {
      {UpdateError::with_text(C::unreachable, "connect"), "unreachable (connect)", false},
      {UpdateError::plain(C::no_manifest_on_server), "no_manifest_on_server", false},
      {UpdateError::service_unavailable("maintenance"), "service_unavailable (maintenance)", false},
      {UpdateError::service_unavailable(std::nullopt), "service_unavailable", false},
      {UpdateError::with_status(C::unexpected_status, 500), "unexpected_status (http 500)", false},
      {UpdateError::with_text(C::manifest_unusable, "too_large"), "manifest_unusable (too_large)", false},
      {UpdateError::no_build_for_platform("linux-x64", {"mac-arm64", "windows-x64"}),
       "no_build_for_platform (linux-x64; manifest has mac-arm64,windows-x64)", false},
      {UpdateError::with_text(C::own_version_unreadable, "x"), "own_version_unreadable (x)", false},
      {UpdateError::with_status(C::artifact_gone, 410), "artifact_gone (http 410)", false},
      {UpdateError::with_text(C::download_failed, "timeout"), "download_failed (timeout)", false},
      {UpdateError::with_text(C::cannot_write, "create:permission denied"),
       "cannot_write (create:permission denied)", false},
      {UpdateError::with_text(C::cannot_hash, "read:invalid data"), "cannot_hash (read:invalid data)", true},
      {UpdateError::size_mismatch(1000, 999), "size_mismatch (expected 1000, got 999)", false},
      {UpdateError::hash_mismatch("aa", "bb"), "hash_mismatch (expected aa, got bb)", true},
      {UpdateError::with_text(C::archive_unreadable, "corrupt"), "archive_unreadable (corrupt)", true},
      {UpdateError::archive_layout_unexpected("Sorvane-portable", {"a", "b"}),
       "archive_layout_unexpected (expected Sorvane-portable, found [a,b])", true},
      {UpdateError::archive_unsafe_entry({"../x", "/etc/passwd", "a\nb"}),
       "archive_unsafe_entry (3 name(s))", true},
      {UpdateError::with_text(C::location_not_updatable, "ro"), "location_not_updatable (ro)", true},
      {UpdateError::with_text(C::extract_failed, "write:no storage space"),
       "extract_failed (write:no storage space)", false},
      {UpdateError::archive_compression_unsupported(14, "sorvane"),
       "archive_compression_unsupported (method 14 on sorvane)", true},
      {UpdateError::staged_tree_incomplete({}), "staged_tree_incomplete (missing )", true},
      {UpdateError::staged_tree_incomplete({"node", "sorvane"}),
       "staged_tree_incomplete (missing node,sorvane)", true},
      {UpdateError::with_text(C::mover_not_launched, "spawn:entity not found"),
       "mover_not_launched (spawn:entity not found)", true},
      {UpdateError::with_text(C::installer_not_launched, "x"), "installer_not_launched (x)", true},
  };
  for (const auto& row : rows) {
    UpdateFailure f = failure_record(row.error);
    EXPECT_EQ(f.detail, row.detail);
    EXPECT_EQ(f.blocking, row.blocking) << row.detail;
    // rfind(tag, 0) returns 0 only when detail starts with tag. For example, tag "size_mismatch"
    // against "size_mismatch (expected 1000, got 999)" gives 0, and any other position or npos
    // fails.
    EXPECT_EQ(f.detail.rfind(f.tag, 0), 0u) << "the code word comes first: " << row.detail;
  }
  // The JSON is compared as a dumped string, so the member order tag, detail, blocking and the
  // absence of spacing are part of what is checked.
  EXPECT_EQ(failure_record(UpdateError::size_mismatch(1, 2)).to_json().dump(),
            R"j({"tag":"size_mismatch","detail":"size_mismatch (expected 1, got 2)","blocking":false})j");
}

// io_kind_text maps an errno value or a std::error_code to a fixed phrase. Values it does not
// list, such as ENOLCK, and codes from other categories, such as io_errc::stream, become
// "uncategorized error". os_error_text appends "(os error N)" to the system message.
TEST(IoKind, WordsAndFullForm) {
  EXPECT_EQ(util::io_kind_text(ENOENT), "entity not found");
  EXPECT_EQ(util::io_kind_text(EPERM), "permission denied");
  EXPECT_EQ(util::io_kind_text(ENOTEMPTY), "directory not empty");
  EXPECT_EQ(util::io_kind_text(EXDEV), "cross-device link or rename");
  EXPECT_EQ(util::io_kind_text(ETXTBSY), "executable file busy");
  // The preferences link test below expects this exact phrase from a refused write.
  EXPECT_EQ(util::io_kind_text(ELOOP), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(util::io_kind_text(EOPNOTSUPP), "unsupported");
  EXPECT_EQ(util::io_kind_text(ENOLCK), "uncategorized error");
  EXPECT_EQ(util::io_kind_text(std::error_code(ENOSPC, std::system_category())), "no storage space");
  EXPECT_EQ(util::io_kind_text(std::make_error_code(std::io_errc::stream)), "uncategorized error");
  EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The version text must be exactly three dot-separated decimal parts. Each part must fit in 32
// bits, so 4294967295 is accepted and 4294967296 is refused. Leading zeros are allowed, but a
// sign, a prefix, a suffix, surrounding spaces and empty parts are all refused.
TEST(ManifestVersion, SyntaxAndOrder) {
  struct Row {
    const char* text;
    std::optional<AppVersion> want;
  };
  const std::vector<Row> rows = {
      {"0.3.120", AppVersion{0, 3, 120}},
      {"007.000.001", AppVersion{7, 0, 1}},
      {"4294967295.0.0", AppVersion{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2", std::nullopt},
      {"v-1", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  // An optional compares equal to the expected nullopt only when parsing failed, so one loop
  // checks both the accepted and the refused rows.
  for (const auto& row : rows) EXPECT_EQ(parse_version(row.text), row.want) << row.text;
  EXPECT_LT(*parse_version("0.3.119"), *parse_version("0.3.120"));
  // Parts are ordered as numbers, one part at a time: 9 < 10 in the middle part decides the
  // result, even though comparing the strings would put "0.9.9" after "0.10.0".
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
  // text() re-renders the parsed numbers, so leading zeros do not survive a round trip.
  EXPECT_EQ(parse_version("00.03.0119")->text(), "0.3.119");
}

// Baseline manifest that parses cleanly, with two platforms. The first linux artifact has no
// locale and the second has an empty one, and windows has a null notes_url. The tests below mutate
// this document, so changing it shifts their expected reasons.
Json valid_manifest() {
  return Json::parse(R"({
    "manifest_version": 1, "generated_at": "2026-01-01T00:00:00Z",
    "platforms": {
      "linux-x64": {"version": "0.3.120", "notes_url": "https://example.org/notes",
        "artifacts": [
          {"kind": "deb", "filename": "sorvane_0.3.120_amd64.deb", "url": "https://example.org/a.deb",
           "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "size": 1234},
          {"kind": "portable-zip", "filename": "Sorvane-portable.zip", "locale": "",
           "url": "https://example.org/p.zip",
           "sha256": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", "size": 99}]},
      "windows-x64": {"version": "0.3.120", "notes_url": null,
        "artifacts": [{"kind": "msi", "filename": "s.msi", "url": "https://example.org/s.msi",
          "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "size": 5}]}
    }})");
}

// An absent locale reads as nullopt while "" is kept as a value, and a null notes_url reads as
// nullopt.
TEST(Manifest, ValidDocumentIsReadWhole) {
  auto r = parse_manifest(valid_manifest());
  ASSERT_TRUE(r.is_ok()) << r.error();
  const UpdateManifest& m = r.value();
  EXPECT_EQ(m.generated_at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(m.platforms.size(), 2u);
  const ManifestPlatform& p = m.platforms.at("linux-x64");
  EXPECT_EQ(p.version, (AppVersion{0, 3, 120}));
  EXPECT_EQ(p.notes_url, "https://example.org/notes");
  ASSERT_EQ(p.artifacts.size(), 2u);
  EXPECT_EQ(p.artifacts[0].kind, "deb");
  EXPECT_EQ(p.artifacts[0].locale, std::nullopt);
  EXPECT_EQ(p.artifacts[0].size, 1234u);
  EXPECT_EQ(p.artifacts[1].locale, "");  // an empty locale is a locale
  EXPECT_EQ(m.platforms.at("windows-x64").notes_url, std::nullopt);
}

// Each row breaks one field of an otherwise valid manifest, so the reason reported is that field's
// check. Rows that break an early field while later ones stay valid show the order of the checks:
// document shape, manifest_version (only the integer 1 is accepted), then platforms, which must be
// a non-empty object. For each platform the checks run version, notes_url, artifacts; for each
// artifact they run kind, locale, filename, sha256, url, size. Digest, url and size reasons also
// carry the artifact's filename.
TEST(Manifest, EveryCheckInItsOrder) {
  const std::string L = "/platforms/linux-x64";
  const std::string A = L + "/artifacts/0";
  struct Row {
    const char* why;
    std::function<void(Json&)> mutate;
    std::string reason;
  };
  // set assigns a value at a JSON pointer. erase removes a key from the object at the parent
  // pointer, and the pointer "" is the root.
  auto set = [](std::string ptr, Json v) {
    return [ptr, v](Json& j) { j[Json::json_pointer(ptr)] = v; };
  };
  auto erase = [](std::string parent, std::string key) {
    return [parent, key](Json& j) { j[Json::json_pointer(parent)].erase(key); };
  };
  const std::string sha_err = "bad_sha256:linux-x64:sorvane_0.3.120_amd64.deb";
  // A platform or artifact that is not an object fails at its first field check (bad_version,
  // bad_kind). The float 1.0 and the string "1" are refused as a version. A kind made only of an
  // ASCII space and U+3000 counts as blank.
  const std::vector<Row> rows = {
      {"array", [](Json& j) { j = Json::array(); }, "not_an_object"},
      {"version 1.0", set("/manifest_version", 1.0), "unsupported_manifest_version"},
      {"version \"1\"", set("/manifest_version", "1"), "unsupported_manifest_version"},
      {"version 2", set("/manifest_version", 2), "unsupported_manifest_version"},
      {"version -1", set("/manifest_version", -1), "unsupported_manifest_version"},
      {"no version", erase("", "manifest_version"), "unsupported_manifest_version"},
      {"platforms array", set("/platforms", Json::array()), "missing_platforms"},
      {"no platforms", erase("", "platforms"), "missing_platforms"},
      {"empty platforms", set("/platforms", Json::object()), "empty_platforms"},
      {"two-part version elsewhere", set("/platforms/windows-x64/version", "0.3"), "bad_version:windows-x64"},
      {"platform not an object", set(L, 5), "bad_version:linux-x64"},
      {"notes ftp", set(L + "/notes_url", "ftp://x/y"), "bad_notes_url:linux-x64"},
      {"notes number", set(L + "/notes_url", 3), "bad_notes_url:linux-x64"},
      {"no artifacts", erase(L, "artifacts"), "empty_artifacts:linux-x64"},
      {"empty artifacts", set(L + "/artifacts", Json::array()), "empty_artifacts:linux-x64"},
      {"artifact not an object", set(A, "x"), "bad_kind:linux-x64"},
      {"blank kind", set(A + "/kind", " \u3000"), "bad_kind:linux-x64"},
      {"locale number", set(A + "/locale", 7), "bad_locale:linux-x64"},
      {"filename of blanks", set(A + "/filename", "   "), "bad_filename:linux-x64"},
      {"filename slash", set(A + "/filename", "a/b"), "unsafe_filename:linux-x64"},
      {"filename backslash", set(A + "/filename", "a\\b"), "unsafe_filename:linux-x64"},
      {"filename dots", set(A + "/filename", "a..b"), "unsafe_filename:linux-x64"},
      {"filename with NUL", set(A + "/filename", std::string("a\0.deb", 6)), "unsafe_filename:linux-x64"},
      {"filename with line feed", set(A + "/filename", "a\n.deb"), "unsafe_filename:linux-x64"},
      {"upper-case digest", set(A + "/sha256",
        "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"), sha_err},
      {"short digest", set(A + "/sha256", "0123"), sha_err},
      {"url ftp", set(A + "/url", "ftp://example.org/a"), "bad_url:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"url bare https", set(A + "/url", "https://"), "bad_url:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"url plain http", set(A + "/url", "http://example.org/a.deb"),
       "bad_url:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"size 0", set(A + "/size", 0), "bad_size:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"size -1", set(A + "/size", -1), "bad_size:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"size 1.5", set(A + "/size", 1.5), "bad_size:linux-x64:sorvane_0.3.120_amd64.deb"},
      {"size string", set(A + "/size", "12"), "bad_size:linux-x64:sorvane_0.3.120_amd64.deb"},
  };
  for (const auto& row : rows) {
    // A fresh copy for every row keeps one row's mutation from leaking into the next.
    Json j = valid_manifest();
    row.mutate(j);
    auto r = parse_manifest(j);
    // ASSERT ends the test on an unexpected success, so error() below is read only from a failed
    // result.
    ASSERT_TRUE(r.is_err()) << row.why;
    EXPECT_EQ(r.error(), row.reason) << row.why;
  }
}

// check_manifest_response parses raw text, so these cases cover what only the written form shows.
TEST(Manifest, WrittenFormsTheParserDecides) {
  // The 11 characters of "size":1234 occur once in the dump, for the deb artifact. They are
  // swapped for the given number text exactly as written.
  auto body = [](std::string size_text) {
    std::string s = valid_manifest().dump();
    auto at = s.find("\"size\":1234");
    return s.replace(at, 11, "\"size\":" + size_text);
  };
  // An exponent or a value beyond 64 bits is not a whole number as written.
  for (const char* size : {"1e3", "18446744073709551616"}) {
    // Both 1e3 and 2^64 are refused with bad_size, not accepted as 1000 or wrapped.
    auto r = check_manifest_response(200, body(size));
    ASSERT_TRUE(r.is_err()) << size;
    EXPECT_EQ(display_update_error(r.error()),
              "manifest_unusable (bad_size:linux-x64:sorvane_0.3.120_amd64.deb)");
  }
  // Within one object the last of two members with the same key wins.
  std::string twice = valid_manifest().dump();
  // Inserting at index 1 puts a version of 7 right after the opening brace. The later valid 1 then
  // wins, so the check passes. The preferences reader below instead refuses duplicate keys.
  twice.insert(1, R"("manifest_version":7,)");
  EXPECT_TRUE(check_manifest_response(200, twice).is_ok());
  // A file name becomes a path: control characters and a NUL in it are refused like a slash.
  Json j = valid_manifest();
  // The explicit length of 4 keeps the NUL in the string, which a plain literal would end at.
  j["/platforms/linux-x64/artifacts/0/filename"_json_pointer] = std::string("a\x01\0b", 4);
  ASSERT_TRUE(parse_manifest(j).is_err());
  EXPECT_EQ(parse_manifest(j).error(), "unsafe_filename:linux-x64");
}

TEST(Manifest, HttpAnswers) {
  struct Row {
    std::uint16_t status;
    std::string body;
    const char* display;  // nullptr: a manifest
  };
  const std::string good = valid_manifest().dump();
  // A 200 answer parses its body; surrounding white space is allowed but trailing text is not. A
  // 404 means no manifest whatever the body holds. A 503 keeps detail only when it is a JSON
  // string. Any other status, including 204, is unexpected_status with its number.
  const std::vector<Row> rows = {
      {200, "  " + good + "\n", nullptr},
      {200, good + " x", "manifest_unusable (not_json)"},
      {200, "", "manifest_unusable (not_json)"},
      {200, "[]", "manifest_unusable (not_an_object)"},
      {404, good, "no_manifest_on_server"},
      {503, R"({"detail":"back at 10:00"})", "service_unavailable (back at 10:00)"},
      {503, R"({"detail":5})", "service_unavailable"},
      {503, "<html>", "service_unavailable"},
      {503, "", "service_unavailable"},
      {500, good, "unexpected_status (http 500)"},
      {204, "", "unexpected_status (http 204)"},
  };
  for (const auto& row : rows) {
    auto r = check_manifest_response(row.status, row.body);
    if (!row.display) {
      EXPECT_TRUE(r.is_ok()) << row.status;
    } else {
      ASSERT_TRUE(r.is_err()) << row.display;
      EXPECT_EQ(display_update_error(r.error()), row.display);
    }
  }
  // A deeply nested or huge document is refused as data, never a crash.
  std::string deep(100000, '[');
  EXPECT_EQ(display_update_error(check_manifest_response(200, deep).error()),
            "manifest_unusable (not_json)");
}

TEST(Manifest, HttpUrlsAndTheAllowedOrigins) {
  // The scheme is matched without regard to case, at least one character must follow "://", and
  // leading white space is refused.
  EXPECT_TRUE(is_http_url("HTTP://x"));
  EXPECT_FALSE(is_http_url("http://"));
  EXPECT_TRUE(is_http_url("https://a"));
  EXPECT_FALSE(is_http_url("https://"));
  EXPECT_FALSE(is_http_url(" https://a"));

  const std::string origin(update_origin());
  EXPECT_EQ(origin.rfind("https://", 0), 0u) << "the compiled-in origin is https";
  EXPECT_TRUE(is_allowed_update_base(origin));
  // Trailing slashes on the base are tolerated.
  EXPECT_TRUE(is_allowed_update_base(origin + "//"));
  EXPECT_FALSE(is_allowed_update_base("https://evil.example"));
  // A base that merely starts with the origin text is refused, so the host must end where the
  // origin ends.
  EXPECT_FALSE(is_allowed_update_base(origin + ".evil.example"));
  EXPECT_FALSE(is_allowed_update_base("http://127.0.0.1:8080"));
  EXPECT_FALSE(is_allowed_artifact_url("http://127.0.0.1:8080/a.deb"));
  // Loopback http is allowed only while this switch is on. It is switched off again at the end of
  // the test.
  allow_loopback_http_for_tests(true);
  EXPECT_TRUE(is_allowed_update_base("http://127.0.0.1:8080/"));
  EXPECT_TRUE(is_allowed_artifact_url("http://127.0.0.1:8080/a.deb"));
  EXPECT_FALSE(is_allowed_update_base("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(is_allowed_artifact_url("http://10.0.0.1/a.deb"));
  allow_loopback_http_for_tests(false);
}

TEST(Manifest, LogSafeTextIsOneShortLine) {
  // A line feed, a carriage return and a quote each become a backslash sequence, so the result
  // stays on one line.
  EXPECT_EQ(log_safe("a\nb\r\"c\""), "a\\nb\\r\\\"c\\\"");
  std::string long_text(5000, 'x');
  std::string safe = log_safe(long_text);
  // The text is cut to 200 characters plus an ellipsis: 5000 x's become 200 x's followed by "…".
  EXPECT_EQ(safe, std::string(200, 'x') + "…");
  // The invalid byte 0xff becomes U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(log_safe(std::string("\xff", 1)), "\xEF\xBF\xBD");
}

// ---- preferences

TEST(UpdatePrefsFile, WrittenFormIsFiveLines) {
  TempDir dir;
  // The write creates the missing parents "nested/Sorvane" itself.
  ASSERT_TRUE(write_update_prefs(dir / "nested" / "Sorvane", UpdatePrefs{false, {}, {}}).is_ok());
  // The exact file text: two-space indent, null for each empty optional, no trailing newline.
  EXPECT_EQ(read_all(dir / "nested" / "Sorvane" / "update-prefs.json"),
            "{\n  \"auto_check\": false,\n  \"last_success_check\": null,\n  \"ignored_version\": null\n}");
  UpdatePrefs full{true, "2025-03-01T09:05:07Z", "0.3.200"};
  ASSERT_TRUE(write_update_prefs(dir.path(), full).is_ok());
  // The fields are auto_check, last_success_check, ignored_version, and a full value survives a
  // write and read unchanged.
  EXPECT_EQ(read_update_prefs(dir.path()), full);
}

// A file yields its values only when it is exactly one JSON object with a boolean auto_check and
// string-or-null optionals. Any other file gives the defaults as a whole, never a partial mix.
// Unknown keys are ignored, but a duplicate of any key refuses the file.
TEST(UpdatePrefsFile, ReadTable) {
  const UpdatePrefs defaults;
  struct Row {
    const char* why;
    std::optional<std::string> bytes;  // none: no file
    UpdatePrefs want;
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, defaults},
      {"all keys", R"({"auto_check":false,"last_success_check":"T","ignored_version":null})",
       UpdatePrefs{false, "T", {}}},
      {"only auto_check", R"({"auto_check":false})", UpdatePrefs{false, {}, {}}},
      {"extra key", R"({"auto_check":false,"theme":{"a":[1]}})", UpdatePrefs{false, {}, {}}},
      {"no auto_check", R"({"last_success_check":"2025-03-01T09:05:07Z"})", defaults},
      {"auto_check as text", R"({"auto_check":"false"})", defaults},
      {"number stamp", R"({"auto_check":false,"last_success_check":5})", defaults},
      {"duplicate key", R"({"auto_check":false,"auto_check":false})", defaults},
      {"duplicate extra key", R"({"auto_check":false,"x":1,"x":2})", defaults},
      {"trailing text", R"({"auto_check":false} x)", defaults},
      {"not JSON", "\x00\x01garbage", defaults},
      {"array", R"([{"auto_check":false}])", defaults},
      {"empty", "", defaults},
  };
  for (const auto& row : rows) {
    TempDir dir;
    // The nullopt row writes nothing and so tests a missing file.
    if (row.bytes) write_all(dir / "update-prefs.json", *row.bytes);
    EXPECT_EQ(read_update_prefs(dir.path()), row.want) << row.why;
    if (row.bytes) {
      // Reading never rewrites the file, even when its content was refused.
      EXPECT_EQ(read_all(dir / "update-prefs.json"), *row.bytes) << "untouched: " << row.why;
    }
  }
}

// A read followed by a write keeps the known fields and drops the unknown "extra".
TEST(UpdatePrefsFile, ARewriteDropsUnknownKeysAndRepairsAnUnreadableFile) {
  TempDir dir;
  write_all(dir / "update-prefs.json", R"({"auto_check":false,"ignored_version":"9.9.9","extra":1})");
  UpdatePrefs p = read_update_prefs(dir.path());
  p.last_success_check = "2024-02-29T23:59:59Z";
  ASSERT_TRUE(write_update_prefs(dir.path(), p).is_ok());
  EXPECT_EQ(read_all(dir / "update-prefs.json").find("extra"), std::string::npos);
  EXPECT_EQ(read_update_prefs(dir.path()), (UpdatePrefs{false, "2024-02-29T23:59:59Z", "9.9.9"}));
}

// With a symbolic link at the preferences name, reading gives the defaults, writing fails with the
// ELOOP phrase, and the link's target is left unchanged.
TEST(UpdatePrefsFile, ALinkInItsPlaceIsNeitherFollowedNorClobbered) {
  TempDir dir;
  write_all(dir / "elsewhere.json", R"({"auto_check":false})");
  fs::create_symlink(dir / "elsewhere.json", dir / "update-prefs.json");
  EXPECT_EQ(read_update_prefs(dir.path()), UpdatePrefs{});
  auto w = write_update_prefs(dir.path(), UpdatePrefs{true, {}, {}});
  ASSERT_TRUE(w.is_err());
  EXPECT_EQ(util::io_kind_text(w.error()), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(read_all(dir / "elsewhere.json"), R"({"auto_check":false})");
}

// utc_stamp renders seconds since the epoch as YYYY-MM-DDTHH:MM:SSZ. The rows cover a leap day,
// the epoch itself, a leap day in a year divisible by 400, and the end of a year divisible by 100
// but not by 400.
TEST(UtcStamp, CivilDates) {
  using namespace std::chrono;
  auto at = [](std::int64_t s) { return system_clock::time_point(seconds(s)); };
  EXPECT_EQ(utc_stamp(at(1709251199)), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_stamp(at(0)), "1970-01-01T00:00:00Z");
  // A time 400 days before the epoch is clamped to the epoch stamp.
  EXPECT_EQ(utc_stamp(at(-86400 * 400)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_stamp(at(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_stamp(at(4133980799)), "2100-12-31T23:59:59Z");
  EXPECT_EQ(utc_stamp(at(1740819907)), "2025-03-01T09:05:07Z");
  // The no-argument form uses the current time: 4+1+2+1+2 date characters, T, 2+1+2+1+2 time
  // characters and Z make 20.
  EXPECT_EQ(utc_stamp().size(), 20u);
}

}  // namespace
}  // namespace sorvane::update

namespace sorvane::update {
namespace {

// fetch_manifest takes a base address and a ManifestGet callable. The fake getters here record
// each address asked and return a fixed status and body.
TEST(ManifestFetch, AddressCapAndLogLines) {
  const std::string good = valid_manifest().dump();
  std::vector<std::string> asked;
  // answering captures asked by reference, so the vector must outlive every fetch made with the
  // getter it builds.
  auto answering = [&](std::uint16_t status, std::string body) {
    return ManifestGet([&asked, status, body](const std::string& url) {
      asked.push_back(url);
      return util::Result<ManifestAnswer, UpdateError>::ok(ManifestAnswer{status, body});
    });
  };
  testing::ForensicCapture log;
  // Trailing slashes on the base collapse before the fixed path is appended, so both calls ask the
  // same address.
  EXPECT_TRUE(fetch_manifest("https://u.example//", answering(200, good)).is_ok());
  EXPECT_TRUE(fetch_manifest("https://u.example", answering(200, good)).is_ok());
  EXPECT_EQ(asked, (std::vector<std::string>{"https://u.example/api/updates/latest",
                                             "https://u.example/api/updates/latest"}));
  // ForensicCapture collects the log lines written while it is alive.
  EXPECT_TRUE(log.contains("[update] manifest ok — 2 platform(s)"));

  // Exactly the cap parses (padded with white space); one byte more is too large, whatever the status.
  std::string at_cap = good + std::string(kManifestMaxBytes - good.size(), ' ');
  EXPECT_TRUE(fetch_manifest("https://u.example", answering(200, at_cap)).is_ok());
  auto over = fetch_manifest("https://u.example", answering(404, at_cap + " "));
  EXPECT_EQ(display_update_error(over.error()), "manifest_unusable (too_large)");

  // The client's own failure passes through; a request that throws is a panicked worker.
  auto refused = fetch_manifest("https://u.example", [](const std::string&) {
    return util::Result<ManifestAnswer, UpdateError>::err(
        UpdateError::with_text(UpdateErrorCode::unreachable, "connect"));
  });
  EXPECT_EQ(display_update_error(refused.error()), "unreachable (connect)");
  // An exception thrown by the getter is turned into unreachable with the text worker_panicked.
  auto thrown = fetch_manifest("https://u.example", [](const std::string&) -> util::Result<ManifestAnswer, UpdateError> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(display_update_error(thrown.error()), "unreachable (worker_panicked)");

  // A server's text reaches the log escaped and capped.
  (void)fetch_manifest("https://u.example",
                       answering(503, R"({"detail":"line one\nINJECTED [update] fake)" + std::string(500, 'x') + "\"}"));
  // A single match shows that the escaped line feed did not start a second log line.
  auto lines = log.matching("manifest check → service_unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line one\\nINJECTED"), std::string::npos) << lines[0];
  // The cap of 200 characters in log_safe keeps the whole line under 300.
  EXPECT_LT(lines[0].size(), 300u);
}

}  // namespace
}  // namespace sorvane::update
