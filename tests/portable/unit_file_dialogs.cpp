// The export panel's file dialogs over the simulated shell: what the dialog is asked, the ".zip"
// appended to a bare saved name (and the second question when a file of that longer name is
// there), cancel and failure, and the list of dialog-chosen paths the archive commands consult.
#include <gtest/gtest.h>

#include "portable/file_dialogs.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"

namespace sorvane::portable {
namespace {

using platform::FileDialogAnswer;
using platform::FileDialogKind;

TEST(ZipExtension, IsAddedOnlyToANameWithoutOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/export", "/d/export.zip"},
      {"/d/export.zip", "/d/export.zip"},
      {"/d/export.ZIP", "/d/export.ZIP"},
      {"/d/export.tar", "/d/export.tar"},
      {"/d/.hidden", "/d/.hidden.zip"},  // a leading full stop is no extension
      {"/d/export.", "/d/export.zip"},
      {"/d.old/export", "/d.old/export.zip"},  // a full stop in a folder name does not count
      {"export", "export.zip"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(with_zip_extension(in), want) << in;
}

struct Dialogs : ::testing::Test {
  testing::SimShell sim;
  std::shared_ptr<testing::SimApp> app;
  testing::TempDir tmp;
  ChosenPaths paths;

  void SetUp() override {
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
    ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
    app = sim.app();
  }
  std::optional<std::string> save(const std::string& suggested = "sorvane-export.zip") {
    return pick_zip_file(app.get(), FileDialogKind::Save, "Export records", "ZIP archive", suggested, paths);
  }
  std::string at(const std::string& name) const { return (tmp / name).string(); }
};

TEST_F(Dialogs, SaveAsksTheMainWindowsDialogAndAppendsZipToABareName) {
  app->answer_file_dialogs({FileDialogAnswer{at("records"), std::nullopt}});
  testing::ForensicCapture log;
  EXPECT_EQ(save(), at("records.zip"));

  auto shown = app->file_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.kind, FileDialogKind::Save);
  EXPECT_EQ(shown[0].request.title, "Export records");
  EXPECT_EQ(shown[0].request.filter_label, "ZIP archive");
  EXPECT_EQ(shown[0].request.suggested, "sorvane-export.zip");
  EXPECT_TRUE(shown[0].owned_by_main);
  // Only the answered name may be written, and only for saving.
  EXPECT_TRUE(paths.chosen(FileDialogKind::Save, at("records.zip")));
  EXPECT_FALSE(paths.chosen(FileDialogKind::Save, at("records")));
  EXPECT_FALSE(paths.chosen(FileDialogKind::Open, at("records.zip")));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Dialogs, AnExistingFileOfTheLongerNameIsAskedAboutAgain) {
  testing::write_all(tmp / "records.zip", "keep me");
  // First the bare name; the dialog comes back proposing the longer one, and is cancelled.
  app->answer_file_dialogs({FileDialogAnswer{at("records"), std::nullopt}, FileDialogAnswer{}});
  EXPECT_EQ(save(), std::nullopt);
  auto shown = app->file_dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].request.folder, tmp.path().string());
  EXPECT_EQ(shown[1].request.suggested, "records.zip");
  EXPECT_EQ(shown[1].request.title, "Export records");
  EXPECT_FALSE(paths.chosen(FileDialogKind::Save, at("records.zip")));
  EXPECT_EQ(testing::read_all(tmp / "records.zip"), "keep me");

  // Confirmed in the dialog (it asked about that very name): now it is the answer.
  app->answer_file_dialogs({FileDialogAnswer{at("records"), std::nullopt},
                            FileDialogAnswer{at("records.zip"), std::nullopt}});
  EXPECT_EQ(save(), at("records.zip"));
  EXPECT_TRUE(paths.chosen(FileDialogKind::Save, at("records.zip")));
}

TEST_F(Dialogs, CancelIsSilentAndAFailureIsLogged) {
  testing::ForensicCapture log;
  app->answer_file_dialogs({FileDialogAnswer{}});
  EXPECT_EQ(save(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());

  app->answer_file_dialogs({FileDialogAnswer{std::nullopt, std::string("no display")}});
  EXPECT_EQ(save(), std::nullopt);
  EXPECT_EQ(log.matching("file dialog failed, no display").size(), 1u);

  EXPECT_EQ(pick_zip_file(nullptr, FileDialogKind::Open, "Import records", "ZIP archive", "", paths),
            std::nullopt);
  EXPECT_TRUE(log.contains("file dialog failed, "));
}

TEST_F(Dialogs, OpenProposesNoNameAndTakesThePathAsChosen) {
  app->answer_file_dialogs({FileDialogAnswer{at("old-export"), std::nullopt}});
  EXPECT_EQ(pick_zip_file(app.get(), FileDialogKind::Open, "Import records", "ZIP archive", "ignored", paths),
            at("old-export"));
  auto shown = app->file_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.kind, FileDialogKind::Open);
  EXPECT_EQ(shown[0].request.suggested, "");
  EXPECT_TRUE(paths.chosen(FileDialogKind::Open, at("old-export")));
  EXPECT_FALSE(paths.chosen(FileDialogKind::Save, at("old-export")));
}

TEST(GuardedArchiveCommands, RefuseAPathNoDialogReturnedInTheirOwnAnswerShape) {
  testing::TempDir tmp;
  ChosenPaths paths;
  const std::string target = (tmp / "x.zip").string();
  testing::ForensicCapture log;

  auto exported = guarded_export(paths, target, {"{}"}, "readme", {});
  EXPECT_EQ(exported.dump(), util::OrderedJson({{"ok", false}, {"value", nullptr}, {"error", "io"},
                                                {"detail", not_chosen_detail(target)}})
                                 .dump());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  EXPECT_TRUE(log.contains("export FAILED — io " + not_chosen_detail(target)));

  // Chosen for saving: written; still not readable, that needs an open dialog's answer.
  paths.remember(FileDialogKind::Save, target);
  EXPECT_EQ(guarded_export(paths, target, {"{}"}, "readme", {})["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(target));
  auto read = guarded_read_archive(paths, target);
  EXPECT_EQ(read["ok"], false);
  EXPECT_EQ(read["detail"], not_chosen_detail(target));
  EXPECT_TRUE(log.contains("import read FAILED — io " + not_chosen_detail(target)));
  auto restored = guarded_restore_pictures(paths, target, {{"att/a.png", "r1"}, {"att/b.png", "r2"}});
  EXPECT_EQ(restored.dump(), R"({"landed":0,"failed":2})");
  EXPECT_TRUE(log.contains("import: archive unreadable — " + not_chosen_detail(target)));

  paths.remember(FileDialogKind::Open, target);
  EXPECT_EQ(guarded_read_archive(paths, target)["ok"], true);
  // A path spelt differently is another path.
  EXPECT_EQ(guarded_read_archive(paths, (tmp.path() / "." / "x.zip").string())["ok"], false);
}

}  // namespace
}  // namespace sorvane::portable
