// `update_apply`: the refusals by form and package kind, the answers that change nothing, the
// installer hand-off (its job file, the copied runner and its command line), and the portable
// road end to end through the program's router: a package where a finished download leaves it,
// staged beside a copy of the real executable, the real mover swapping the folders after the
// hand-off, and the new program started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge/router.hpp"
#include "lib.hpp"
#include "shell/exit_path.hpp"
#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"
#include "support/update_packages.hpp"
#include "support/x11_peers.hpp"
#include "update/apply.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/install_job.hpp"
#include "update/mover.hpp"
#include "update/profile.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

const AppVersion kLatest{0, 3, 120};

// A session whose plan offers `kLatest` and which holds a verified package of `kind`.
struct Fixture {
  TempDir dir;
  fs::path local = dir / "local";
  fs::path install = dir / "app";
  fs::path exe = install / "sorvane";
  InstallForm form;
  std::shared_ptr<UpdateSession> session;
  int ended = 0;

  Fixture(InstallForm::Kind form_kind, const std::string& kind, const fs::path& package_name) {
    fs::create_directories(local / "updates");
    fs::create_directories(install);
    form.kind = form_kind;
    UpdateEnv env;
    env.app_dir = [this] { return local; };
    env.form = [this] { return form; };
    env.exe_path = [this] { return std::optional<fs::path>(exe); };
    session = new_update_session(std::nullopt, env);
    auto s = session->lock();
    PlanAvailable plan;
    plan.artifact.kind = kind;
    plan.latest = kLatest;
    s->plan = plan;
    s->verified = VerifiedPackage{local / "updates" / package_name, kind, std::string(64, 'b'), 10};
  }
  UpdateState apply() {
    return update_apply_blocking(*session, [this] { ++ended; });
  }
};


// Waits until process `pid` runs `exe` (its exec is done): from then on the file is busy.
bool runs_from(pid_t pid, const fs::path& exe) {
  return testing::wait_until(
      [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::weakly_canonical(exe);
      },
      std::chrono::seconds(30));
}

TEST(Apply, RefusedPairingsAndUnchangedAnswers) {
  struct Row {
    InstallForm::Kind form;
    const char* kind;
    const char* detail;
  };
  const std::vector<Row> rows = {
      {InstallForm::Kind::dev, "portable-zip", "no installer path for form `dev` with kind `portable-zip`"},
      {InstallForm::Kind::msi, "portable-zip", "no installer path for form `msi` with kind `portable-zip`"},
      {InstallForm::Kind::portable, "deb", "no installer path for form `portable` with kind `deb`"},
      {InstallForm::Kind::unknown, "deb", "no installer path for form `unknown` with kind `deb`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.detail);
    Fixture f(r.form, r.kind, "pkg");
    write_all(f.local / kBreadcrumbFileName, "{}");
    ForensicCapture log;
    UpdateState state = f.apply();
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->tag, "staged_tree_incomplete");
    EXPECT_EQ(state.failure->detail, std::string("staged_tree_incomplete (missing ") + r.detail + ")");
    EXPECT_FALSE(fs::exists(f.local / kBreadcrumbFileName));
    EXPECT_EQ(f.ended, 0);
    EXPECT_TRUE(log.contains(std::string("[update] apply failed — staged_tree_incomplete (missing ") +
                             r.detail + ")"));
  }

  // Before any download, and after a later check found nothing newer: nothing happens.
  Fixture none(InstallForm::Kind::msi, "deb", "pkg");
  none.session->lock()->verified.reset();
  EXPECT_FALSE(none.apply().failure);
  Fixture stale(InstallForm::Kind::msi, "deb", "pkg");
  stale.session->lock()->plan = PlanUpToDate{kLatest};
  EXPECT_FALSE(stale.apply().failure);
  EXPECT_FALSE(fs::exists(mover_dir(stale.local)));
  EXPECT_EQ(none.ended + stale.ended, 0);
}

TEST(Apply, InstallerHandOffStartsTheRunnerWithItsJob) {
  Fixture f(InstallForm::Kind::msi, "deb", "sorvane_0.3.120_amd64.deb");
  const fs::path marker = f.dir / "marker";
  fixtures::write_stub(f.exe, "runner", marker);
  (void)shell::take_declared_exit_path();
  ForensicCapture log;
  UpdateState state = f.apply();
  EXPECT_FALSE(state.failure);
  EXPECT_EQ(f.ended, 1);
  EXPECT_EQ(shell::take_declared_exit_path(), shell::ExitPath::UpdateInstallHandoff);
  EXPECT_TRUE(log.contains("[update] installer runner started (pid "));
  EXPECT_TRUE(log.contains("[update] handing off to the installer and exiting normally"));

  const fs::path dir = mover_dir(f.local);
  const fs::path job_path = dir / kInstallJobFileName;
  auto job = read_install_job(job_path);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, (InstallJob{f.local / "updates" / "sorvane_0.3.120_amd64.deb", f.exe,
                              std::string(kRunningVersion), "0.3.120", std::string(64, 'b'), 10}));
  auto crumb = read_breadcrumb(f.local);
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->kind, PackageKind::msi);
  EXPECT_EQ(crumb->to, "0.3.120");
  const std::string ran = "runner --sorvane-run-installer " + job_path.string() + "\n";
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(marker) && read_all(marker) == ran; }, 60s))
      << (fs::exists(marker) ? read_all(marker) : "(no marker)");
  EXPECT_EQ(read_all(dir / kMoverExeName), read_all(f.exe));

  // While that copy runs, a second hand-off cannot replace it.
  fs::remove(dir / kMoverExeName);
  fs::copy_file("/bin/sleep", dir / kMoverExeName);
  pid_t busy = ::fork();
  if (busy == 0) {
    ::execl((dir / kMoverExeName).c_str(), "runner", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(runs_from(busy, dir / kMoverExeName));
  write_all(f.local / kBreadcrumbFileName, "{}");
  UpdateState again = f.apply();
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ASSERT_TRUE(again.failure);
  EXPECT_EQ(again.failure->detail, "installer_not_launched (copy:executable file busy)");
  EXPECT_FALSE(fs::exists(f.local / kBreadcrumbFileName));
  EXPECT_EQ(f.ended, 1);
}

platform::ReplyOutcome call(const std::shared_ptr<bridge::Router>& router,
                            const platform::AppHandle& app, const std::string& name) {
  auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
  auto future = promise->get_future();
  platform::Invocation inv{name, util::Json::object(), "main",
                           platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
  EXPECT_TRUE(router->invoke(app, inv)) << name;
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
  return future.get();
}

TEST(Apply, PortableRoadThroughTheRouterSwapsInTheNewCopy) {
  const std::string package_name = "Sorvane-portable-0.3.120-linux-x64.zip";
  Fixture f(InstallForm::Kind::portable, "portable-zip", package_name);
  // The running copy is the real executable: it is what the hand-off copies as mover.
  fs::copy_file(testing::sorvane_executable(), f.exe);
  const fs::path marker = f.dir / "marker";
  auto tree = fixtures::complete_tree();
  tree[0].data = "#!/bin/sh\necho \"new $*\" >> " + fixtures::quoted(marker) + "\n";
  const fs::path package = f.local / "updates" / package_name;
  fixtures::make_zip(package, tree);
  fixtures::write_installation_files(f.install);
  const std::string digest = sha256_file(package).value();
  f.session->lock()->verified = VerifiedPackage{package, "portable-zip", digest, fs::file_size(package)};

  // A package replaced on disk after it was verified is not installed: the apply fails with the
  // digest the file has now, and the program keeps running.
  const std::string verified_bytes = read_all(package);
  auto evil = tree;
  evil[0].data = "#!/bin/sh\necho evil\n";
  fixtures::make_zip(package, evil);
  UpdateState refused = f.apply();
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->tag, fs::file_size(package) == verified_bytes.size() ? "hash_mismatch" : "size_mismatch");
  EXPECT_EQ(f.ended, 0);
  EXPECT_FALSE(read_breadcrumb(f.local));
  write_all(package, verified_bytes);
  f.session->lock()->failure.reset();

  testing::SimShell sim;
  platform::Context context;
  context.identifier = "app.sorvane.test";
  context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
  ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
  auto app = sim.app();
  app->manage(f.session);

  ForensicCapture log;  // the mover writes into the same log
  testing::ScopedEnv data("XDG_DATA_HOME", f.dir.path().string());
  (void)shell::take_declared_exit_path();
  auto out = call(program_router(), app, "update_apply");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.value["failure"].is_null()) << out.json;
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(shell::take_declared_exit_path(), shell::ExitPath::UpdateInstallHandoff);
  EXPECT_TRUE(log.contains("[update] mover started (pid "));

  // The mover runs detached: the new program's start is the sign that it is done.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(marker) && read_all(marker) == "new \n"; }, 60s))
      << (fs::exists(marker) ? read_all(marker) : "(no marker)");
  EXPECT_TRUE(testing::wait_until([&] { return log.contains("mover cleanup"); }, 60s));
  EXPECT_TRUE(log.contains("[update] mover cleanup — backup removed: true, staging removed: true"));
  EXPECT_EQ(read_all(f.exe), tree[0].data);
  EXPECT_EQ(::access(f.exe.c_str(), X_OK), 0);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(f.dir.path())) beside.push_back(e.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"app", "local", "marker"}));
  // The installed tree is the package's, with none of the old copy's files left.
  EXPECT_FALSE(fs::exists(f.install / "ui"));
  auto crumb = read_breadcrumb(f.local);
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->kind, PackageKind::portable);
  EXPECT_FALSE(crumb->detail);
}

}  // namespace
}  // namespace sorvane::update
