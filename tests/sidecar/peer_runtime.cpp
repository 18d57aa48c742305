// The runtime search over given places with fake runtimes (shell scripts that print a version),
// the bounded version query, the too-old explanation, and the script search.
#include <gtest/gtest.h>

#include <fstream>

#include "sidecar/runtime.hpp"
#include "sidecar_peers.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::TempDir;

// Writes an executable /bin/sh script at dir/name that runs body, and returns its path; owner_all
// replaces the permission bits, so only the owner can read, write and run it.
std::string script_runtime(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before its permissions change or anything runs it.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// Keeps only the runtime-search lines, so other sidecar lines in the capture cannot upset the
// equality checks below.
std::vector<std::string> node_lines(const ForensicCapture& log) { return log.matching("[sidecar] node:"); }

TEST(RuntimeSearch, PicksTheFirstRecentEnoughAfterLoggingTheOldOnes) {
  TempDir dir;
  std::string old = script_runtime(dir.path(), "old", "echo 20.11.0");
  std::string broken = script_runtime(dir.path(), "broken", "echo 30.0.0; exit 1");
  std::string silent = script_runtime(dir.path(), "silent", "exit 0");
  std::string good = script_runtime(dir.path(), "good", "echo ' v22.14.0 '");
  std::string later = script_runtime(dir.path(), "later", "echo 24.1.0");
  ForensicCapture log;
  // In order: a too-old runtime, a missing path, one that prints 30.0.0 but exits 1, a silent one,
  // then good. Good wins even though later is newer, so the first acceptable candidate is taken,
  // and the failed exit rules out broken despite its version.
  EXPECT_EQ(find_node_runtime_among(std::nullopt, {old, "/nonexistent/node", broken, silent, good, later}),
            good);
  // The missing, failing and silent candidates get no line. The double v shows that good's output
  // loses its spaces but keeps its own v, and the message adds another.
  EXPECT_EQ(node_lines(log),
            (std::vector<std::string>{"[sidecar] node: " + old + " is v20.11.0 — too old (needs ≥ 22.13)",
                                      "[sidecar] node: picked " + good + " (vv22.14.0)"}));
}

TEST(RuntimeSearch, FallsBackToTheFirstTooOldOne) {
  TempDir dir;
  std::string a = script_runtime(dir.path(), "a", "echo 20.1.0");
  std::string b = script_runtime(dir.path(), "b", "echo 18.19.0");
  ForensicCapture log;
  // With only 20.1.0 and 18.19.0 on offer, the fallback is the first too-old candidate in list
  // order, not the newest.
  EXPECT_EQ(find_node_runtime_among(std::nullopt, {a, b}), a);
  auto lines = node_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[sidecar] node: NO usable runtime; falling back to " + a + " (v20.1.0)");
}

TEST(RuntimeSearch, NothingAnywhereIsTheBareNameWithoutALine) {
  ForensicCapture log;
  // Neither candidate exists, so the search returns the bare name node and writes nothing.
  EXPECT_EQ(find_node_runtime_among(std::nullopt, {"/nonexistent/a", "sorvane-no-such-node"}), "node");
  EXPECT_TRUE(node_lines(log).empty());
}

TEST(RuntimeSearch, ABundledRuntimeIsTakenWithoutAsking) {
  TempDir dir;
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "node");  // a folder of that name does not count
  // Would fail the test if asked: it marks that it ran.
  std::string bundled = script_runtime(dir / "runtime", "node", "touch " + (dir / "asked").string() + "; echo 18.0.0");
  // Only the regular file runtime/node counts; the directory dir/node is passed over.
  auto found = adjacent_node_candidates(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->string(), bundled);
  std::string good = script_runtime(dir.path(), "good", "echo 24.0.0");
  ForensicCapture log;
  // The bundled path beats good without being asked its version; running it would have created
  // asked and reported a too-old 18.0.0.
  EXPECT_EQ(find_node_runtime_among(found, {good}), bundled);
  EXPECT_EQ(node_lines(log), (std::vector<std::string>{"[sidecar] node: bundled runtime at " + bundled}));
  EXPECT_FALSE(fs::exists(dir / "asked"));
  fs::create_directories(dir / "bare" / "resources" / "node");  // folders only
  // Directories named resources/node do not count either.
  EXPECT_EQ(adjacent_node_candidates(dir / "bare"), std::nullopt);
}

TEST(RuntimeSearch, MachineCandidatesStartWithTheBareNameAndHoldNoRepeats) {
  auto c = machine_node_candidates();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front(), "node");
  // Only neighbouring entries are compared, so this catches consecutive repeats.
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_NE(c[i], c[i - 1]);
}

TEST(RuntimeSearch, AHangingRuntimeIsKilledAtTheLimit) {
  TempDir dir;
  std::string hang = script_runtime(dir.path(), "hang", "echo 24.0.0; exec sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  // The script prints a recent version and then, through exec, becomes a 60 s sleep in the same
  // process. The query still gives nothing at its 500 ms limit, so output printed before a timeout
  // is not accepted.
  EXPECT_EQ(node_version_of(hang, 500ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the runtime would hang for 60 s
}

TEST(RuntimeSearch, TheInstalledNodeAnswersItsVersion) {
  auto v = node_version_of("node");
  // Needs a real node on PATH; its answer is only checked for a dot.
  ASSERT_TRUE(v) << "node is installed for the tests";
  EXPECT_NE(v->find('.'), std::string::npos);
}

TEST(TooOld, ExplainsOnlyForAnOldRuntime) {
  TempDir dir;
  auto old = peers::fake_runtime(dir.path(), "old-node", "20.11.0").string();
  auto fresh = peers::fake_runtime(dir.path(), "fresh-node", "22.14.0").string();
  EXPECT_EQ(node_too_old_message(old, "line a | line b"),
            "host Node v20.11.0 at `" + old +
                "` is too old — the local service needs Node ≥ 22.13 (node:sqlite), or use the portable "
                "bundle which carries its own. Child said: line a | line b");
  // A recent runtime, and on the next line one that cannot be run, get the child's words back
  // unchanged.
  EXPECT_EQ(node_too_old_message(fresh, "line a"), "line a");
  EXPECT_EQ(node_too_old_message("/nonexistent/node", "<none>"), "<none>");
}

TEST(ScriptSearch, EarlierFolderWinsAndAFolderNamedLikeTheScriptIsSkipped) {
  TempDir dir;
  fs::create_directories(dir / "a" / "server.js");  // a folder, not the script
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  std::ofstream(dir / "b" / "server.js") << "// b";
  std::ofstream(dir / "c" / "server.js") << "// c";
  ForensicCapture log;
  // The candidates are a missing folder, one where server.js is a directory, then b and c, which
  // both hold the file. B is taken because it comes first, and the result is canonical.
  auto found = resolve_server_js({dir / "missing", dir / "a", dir / "b", dir / "c"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(dir / "b" / "server.js"));
  EXPECT_TRUE(log.contains("[sidecar] resolved server.js at " + found->string()));

  EXPECT_EQ(resolve_server_js({dir / "missing", dir / "a"}), std::nullopt);
  // The count includes the missing folder.
  EXPECT_TRUE(log.contains("[sidecar] resolve FAILED — no server.js in 2 candidate dir(s)"));
}

TEST(ScriptSearch, ALinkedFolderResolvesToTheRealScript) {
  TempDir dir;
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "server.js") << "//";
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The search follows the symlinked folder and returns the path inside real, not one through
  // link.
  EXPECT_EQ(resolve_server_js({dir / "link"}), fs::canonical(dir / "real" / "server.js"));
}

TEST(ScriptSearch, DevelopmentFoldersAreThisTree) {
  auto folders = server_js_candidates();
  // Outside a development build there are no such folders. Inside one there are two, and only the
  // first is checked.
  if (!development_build()) {
    EXPECT_TRUE(folders.empty());
    return;
  }
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], testing::source_dir() / "resources");
}

}  // namespace
}  // namespace sorvane::sidecar
