// The planner (versions, forms, the locale passes of the artifact choice), the preflight probe,
// and the download's file steps: the sweep, the digest, the closing checks, the name rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"
#include "update/check.hpp"
#include "update/download.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using testing::ForensicCapture;
using testing::read_all;
using testing::TempDir;
using testing::write_all;
using K = InstallForm::Kind;

// Every artifact that art builds carries this 64-character digest. In the closing-check table it
// serves as a digest that does not match the body.
const std::string kDigest(64, 'a');

// Only kind, locale and filename vary between artifacts; URL, digest and size (10) are fixed.
UpdateArtifact art(std::string kind, std::optional<std::string> locale, std::string filename = "f") {
  return UpdateArtifact{std::move(kind), std::move(filename), "https://h/x", kDigest, std::move(locale), 10};
}

// The version is dereferenced without a check, so callers must pass text that parse_version
// accepts.
UpdateManifest manifest_with(std::string key, std::string version, std::vector<UpdateArtifact> artifacts) {
  UpdateManifest m;
  m.platforms[key] = ManifestPlatform{*parse_version(version), "https://notes", std::move(artifacts)};
  return m;
}

// The plan depends on the form, the version order and the kinds. The dev form is never checked,
// whatever the manifest holds. An equal or older manifest version is up to date. The msi form is
// served by "deb" but not by "portable-zip". The unknown form, or no fitting kind, is manual only.
// A missing platform key is an error that lists the keys the manifest has.
TEST(UpdatePlan, VersionsFormsAndKinds) {
  const InstallForm msi{K::msi, "/opt/sorvane"};
  const InstallForm portable{K::portable, {}};
  const auto deb = art("deb", std::nullopt, "sorvane.deb");
  const auto zip = art("portable-zip", std::nullopt, "sorvane.zip");
  struct Row {
    const char* why;
    UpdateManifest manifest;
    InstallForm form;
    std::string want;  // the plan's wire value, or the failure's display text
  };
  const std::vector<Row> rows = {
      {"dev", manifest_with("linux-x64", "9.0.0", {deb}), InstallForm{K::dev, {}}, "not_checked"},
      {"equal", manifest_with("linux-x64", "0.3.119", {deb}), msi, "up_to_date"},
      {"older", manifest_with("linux-x64", "0.3.118", {deb}), msi, "up_to_date"},
      {"newer msi", manifest_with("linux-x64", "0.3.120", {zip, deb}), msi, "available"},
      {"newer portable", manifest_with("linux-x64", "0.4.0", {deb, zip}), portable, "available"},
      {"unknown form", manifest_with("linux-x64", "0.3.120", {deb}), InstallForm{K::unknown, {}}, "manual_only"},
      {"no kind for msi", manifest_with("linux-x64", "0.3.120", {zip}), msi, "manual_only"},
      {"other platforms only",
       [&zip] {
         // The windows entry is copied under a second key. The expected text lists the keys as
         // darwin-arm64,windows-x64, not in insertion order.
         auto m = manifest_with("windows-x64", "0.3.120", {zip});
         m.platforms["darwin-arm64"] = m.platforms["windows-x64"];
         return m;
       }(),
       msi, "no_build_for_platform (linux-x64; manifest has darwin-arm64,windows-x64)"},
  };
  for (const auto& row : rows) {
    auto plan = plan_update(row.manifest, row.form, "en");
    std::string got = plan.is_ok() ? plan_wire(plan.value()) : display_update_error(plan.error());
    EXPECT_EQ(got, row.want) << row.why;
  }

  // zip comes first in the manifest, yet deb is picked for the msi form, so choice goes by kind,
  // not by position.
  auto chosen = plan_update(manifest_with("linux-x64", "0.3.120", {zip, deb}), msi, "en");
  const auto& a = std::get<PlanAvailable>(chosen.value());
  EXPECT_EQ(a.artifact, deb);
  EXPECT_EQ(a.target, msi);
  EXPECT_EQ(a.latest.text(), "0.3.120");
  // 0.3.119 is plan_update's own version when no fifth argument is given.
  EXPECT_EQ(a.current.text(), "0.3.119");

  // The offered list shows each kind once and sorted, although "portable-zip" appears twice and
  // first.
  auto manual = plan_update(manifest_with("linux-x64", "0.3.120", {zip, art("msi", "en"), zip}), msi, "en");
  const auto& m = std::get<PlanManualOnly>(manual.value());
  EXPECT_EQ(m.reason.debug(), "NoFetchableKind { offered: [\"msi\", \"portable-zip\"] }");
  EXPECT_EQ(m.notes_url, "https://notes");

  // The fifth argument replaces the own version; text it cannot parse, such as a "-dev" suffix, is
  // an error that names the text.
  auto unreadable = plan_update(manifest_with("linux-x64", "0.3.120", {deb}), msi, "en", "0.3.119-dev");
  EXPECT_EQ(display_update_error(unreadable.error()), "own_version_unreadable (0.3.119-dev)");
}

// The rows show the passes in order. An exact tag comes first. Next is the same language, compared
// without case, so "ZH" matches zh-CN. After that comes an artifact with no locale, and last the
// first artifact of the kind. "zho" counts as no language match. An artifact of another kind is
// never chosen.
TEST(UpdatePlan, LocalePassesOfTheArtifactChoice) {
  struct Row {
    const char* tag;
    std::vector<UpdateArtifact> artifacts;
    std::string want;  // the chosen filename, empty for none
  };
  const std::vector<Row> rows = {
      {"zh-TW", {art("deb", std::nullopt, "plain"), art("deb", "zh-CN", "cn")}, "cn"},
      {"zh-TW", {art("deb", "zh-CN", "cn"), art("deb", "zh-TW", "tw")}, "tw"},
      {"de", {art("deb", "en", "en"), art("deb", std::nullopt, "plain")}, "plain"},
      {"de", {art("deb", "en", "en")}, "en"},
      {"zh-CN", {art("deb", "en", "en"), art("deb", "ZH", "upper")}, "upper"},
      {"zh-CN", {art("deb", "zho", "zho"), art("deb", "fr", "fr")}, "zho"},  // pass 4: the first
      {"en", {art("portable-zip", std::nullopt, "zip")}, ""},
  };
  for (const auto& row : rows) {
    ManifestPlatform p{{0, 3, 120}, std::nullopt, row.artifacts};
    // Only artifacts whose kind is in the list are considered.
    auto got = pick_artifact(p, {"deb"}, row.tag);
    EXPECT_EQ(got ? got->filename : "", row.want) << row.tag << " → " << row.want;
  }
}

TEST(UpdateDownloadFiles, NamesThatStayInTheFolder) {
  // The length is given so that the embedded NUL is kept inside the string.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3), std::string("a\x1b[2Jb"),
                          std::string("a\x7f"), std::string("a\xc2\x85z")}) {
    // Empty and dot names, both kinds of separator, NUL and control bytes are all refused.
    EXPECT_FALSE(is_safe_package_name(bad)) << bad;
  }
  // Spaces, non-ASCII letters and a leading ".." in a longer name are all accepted.
  for (std::string good : {"sorvane_0.3.120_amd64.deb", "Sorvane portable.zip", "été.deb", "..deb"}) {
    EXPECT_TRUE(is_safe_package_name(good)) << good;
  }
}

TEST(UpdateDownloadFiles, SweepKeepsTheTargetItsPartialAndFolders) {
  TempDir dir;
  fs::path u = dir / "updates";
  // A folder that does not exist yet counts as nothing removed, not as a failure.
  EXPECT_EQ(sweep_updates_dir(u, "a.deb").removed, 0u);  // not there yet
  fs::create_directories(u / "mover");
  for (const char* name : {"a.deb", "a.deb.part", "old.deb", "old.deb.part", "A.DEB"}) write_all(u / name, "x");
  write_all(u / "mover" / "install-job.json", "{}");
  fs::create_directory_symlink(u / "mover", u / "link-to-folder");
  ForensicCapture log;
  // The target and its ".part" file stay. old.deb, old.deb.part and A.DEB are removed, since names
  // match with case counted. Subfolders, their contents and a symlink to a folder are left alone.
  SweepCounts c = sweep_updates_dir(u, "a.deb");
  EXPECT_EQ(c.removed, 3u);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_TRUE(fs::exists(u / "a.deb"));
  EXPECT_TRUE(fs::exists(u / "a.deb.part"));
  EXPECT_FALSE(fs::exists(u / "A.DEB"));
  EXPECT_TRUE(fs::exists(u / "mover" / "install-job.json"));
  EXPECT_TRUE(fs::is_symlink(u / "link-to-folder"));
  // A sweep without failures writes nothing to the log.
  EXPECT_TRUE(log.lines().empty());
}

TEST(UpdateDownloadFiles, DigestAndClosingChecks) {
  TempDir dir;
  write_all(dir / "abc", "abc");
  // These are the standard SHA-256 digests of "abc" and of empty input.
  EXPECT_EQ(sha256_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_all(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(sha256_file(dir / "missing").is_err());

  const UpdateArtifact abc{"deb", "p.deb", "https://h/p.deb",
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", std::nullopt, 3};
  struct Row {
    const char* why;
    std::string body;
    UpdateArtifact artifact;
    std::string want;  // "ok" or the failure's display text
  };
  UpdateArtifact longer = abc;
  longer.size = 4;
  UpdateArtifact other_digest = abc;
  other_digest.sha256 = kDigest;
  // The "short" row has a matching digest but a size of 4 and reports the size mismatch. The
  // "digest" row has the right size and reports the hash mismatch.
  const std::vector<Row> rows = {
      {"match", "abc", abc, "ok"},
      {"short", "abc", longer, "size_mismatch (expected 4, got 3)"},
      {"digest", "abc", other_digest,
       "hash_mismatch (expected " + kDigest + ", got ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad)"},
  };
  for (const auto& row : rows) {
    // An earlier package is written before each row. Success must replace it, and failure must
    // leave it intact.
    write_all(dir / "p.deb", "earlier package");
    write_all(dir / "p.deb.part", row.body);
    auto r = finish_part_file(dir / "p.deb.part", dir / "p.deb", row.artifact);
    // The part file is removed whether the checks pass or fail.
    EXPECT_FALSE(fs::exists(dir / "p.deb.part")) << row.why;
    if (row.want == "ok") {
      ASSERT_TRUE(r.is_ok()) << row.why;
      EXPECT_EQ(r.value().path, dir / "p.deb");
      EXPECT_EQ(r.value().size, 3u);
      EXPECT_EQ(read_all(dir / "p.deb"), "abc");
    } else {
      ASSERT_TRUE(r.is_err()) << row.why;
      EXPECT_EQ(display_update_error(r.error()), row.want) << row.why;
      EXPECT_EQ(read_all(dir / "p.deb"), "earlier package") << row.why;
    }
  }
  // A part file that does not exist fails at the stat step.
  auto gone = finish_part_file(dir / "none.part", dir / "none", abc);
  EXPECT_EQ(display_update_error(gone.error()), "cannot_hash (stat:entity not found)");
}

}  // namespace
}  // namespace sorvane::update
